#include "history/recorder.h"

#include "app/log.h"
#include "history/connection.h"
#include "history/local_store.h"
#include "history/shared_store.h"

#include <QDebug>
#include <QFileInfo>
#include <QSettings>
#include <QStorageInfo>
#include <QSysInfo>

#include <chrono>

namespace History
{

namespace
{

// Records sent in one go before the sender looks whether it is asked to stop.
constexpr int send_batch = 50;

} // namespace

QString configured_shared_url()
{
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                             QStringLiteral("kelvora-updater"), QStringLiteral("kelvora-updater"));
    return settings.value(QStringLiteral("history/url")).toString().trimmed();
}

Setup front_end_setup(const QString &front_end, const QString &shared_url, const QString &image)
{
    Setup setup;
    setup.front_end = front_end;
    setup.version = QStringLiteral(UPDATER_VERSION);
    setup.image_sha256 = sha256_of_file(image);
    setup.shared_url = shared_url.isEmpty() ? configured_shared_url() : shared_url;
    if (const QString why = shared_url_problem(setup.shared_url);
        !setup.shared_url.isEmpty() && !why.isEmpty()) {
        qCWarning(Log::history).noquote() << QStringLiteral("The shared history %1 is not used: %2")
                                                 .arg(masked_url(setup.shared_url), why);
        setup.shared_url.clear();
    }
    if (!setup.shared_url.isEmpty())
        qCInfo(Log::history).noquote()
            << "The history is shared with" << masked_url(setup.shared_url);
    return setup;
}

Recorder::Recorder(const Setup &setup) : setup_(setup), host_(QSysInfo::machineHostName())
{
    if (setup_.local_path.isEmpty())
        setup_.local_path = default_local_path();
    QString why;
    {
        Connection local(QStringLiteral("QSQLITE"));
        QSqlDatabase db = local.db();
        why = open_local(db, setup_.local_path, &origin_);
    }
    if (!why.isEmpty()) {
        give_up(why);
        return;
    }
    if (!setup_.shared_url.isEmpty())
        sender_ = std::thread([this] { send_loop(); });
}

Recorder::~Recorder()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_sender_.notify_all();
    if (sender_.joinable())
        sender_.join();
}

QString Recorder::problem() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

void Recorder::give_up(const QString &why)
{
    // Called with mutex_ held or before the sender runs.
    if (!problem_.isEmpty())
        return;
    problem_ = why;
    // SQLite names a write that found no room a mere I/O error.
    const QStorageInfo storage(QFileInfo(setup_.local_path).absolutePath());
    if (storage.isValid() && storage.bytesAvailable() >= 0 &&
        storage.bytesAvailable() < 64 * 1024 && !why.contains(QLatin1String("full")))
        problem_ += QStringLiteral(" (its file system is full)");
    qCWarning(Log::history).noquote()
        << QStringLiteral("Nothing is recorded in the history %1: %2")
               .arg(setup_.local_path.isEmpty() ? QStringLiteral("file") : setup_.local_path,
                    problem_);
}

void Recorder::record(Record record)
{
    record.host = host_;
    record.front_end = setup_.front_end;
    record.version = setup_.version;
    if (record.image_sha256.isEmpty() && (record.step == QLatin1String(Step::write) ||
                                          record.step == QLatin1String(Step::verification)))
        record.image_sha256 = setup_.image_sha256;
    if (!record.ended.isValid())
        record.ended = QDateTime::currentDateTimeUtc();
    if (!record.started.isValid())
        record.started = record.ended;

    std::lock_guard<std::mutex> lock(mutex_);
    if (!problem_.isEmpty())
        return;
    QString why;
    {
        Connection local(QStringLiteral("QSQLITE"));
        QSqlDatabase db = local.db();
        why = open_local(db, setup_.local_path);
        if (why.isEmpty())
            why = add_local(db, &record, !setup_.shared_url.isEmpty());
    }
    if (!why.isEmpty()) {
        give_up(why);
        return;
    }
    wake_ = true;
    wake_sender_.notify_all();
}

bool Recorder::last_record(const QString &serial, Record *record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!problem_.isEmpty())
        return false;
    Connection local(QStringLiteral("QSQLITE"));
    QSqlDatabase db = local.db();
    QString why = open_local(db, setup_.local_path);
    if (!why.isEmpty())
        return false;
    Filter filter;
    filter.serial = serial;
    filter.limit = 1;
    filter.newest_first = true;
    const std::vector<Record> found = read_local(db, filter, &why);
    if (found.empty())
        return false;
    *record = found.front();
    return true;
}

void Recorder::send_loop()
{
    const QString shown_url = masked_url(setup_.shared_url);
    Connection local(QStringLiteral("QSQLITE"));
    QSqlDatabase local_db = local.db();
    Connection shared(QStringLiteral("QPSQL"));
    QSqlDatabase shared_db = shared.db();
    bool local_open = false;
    bool shared_open = false;
    bool unreachable = false; // the last try failed
    QString last_failure;

    // One pass: sends what waits, oldest first, until nothing waits or a send fails.
    const auto send_waiting = [&]() -> bool {
        if (!local_open) {
            const QString why = open_local(local_db, setup_.local_path);
            if (!why.isEmpty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                give_up(why);
                return false;
            }
            local_open = true;
        }
        int sent = 0;
        for (;;) {
            QString why;
            const std::vector<Record> waiting = waiting_to_share(local_db, send_batch, &why);
            if (!why.isEmpty() || waiting.empty())
                break;
            if (!shared_open) {
                why = open_shared(shared_db, setup_.shared_url);
                shared_open = why.isEmpty();
                if (!shared_open)
                    shared_db.close();
            }
            for (const Record &record : waiting) {
                if (why.isEmpty())
                    why = send_shared(shared_db, origin_, record);
                if (why.isEmpty())
                    why = mark_shared(local_db, record.id);
                if (!why.isEmpty())
                    break;
                ++sent;
            }
            if (!why.isEmpty()) {
                shared_db.close();
                shared_open = false;
                if (!unreachable || why != last_failure)
                    qCWarning(Log::history).noquote()
                        << QStringLiteral("The shared history %1 cannot be reached: %2; records "
                                          "wait in %3 and are sent when it can be")
                               .arg(shown_url, why, setup_.local_path);
                unreachable = true;
                last_failure = why;
                return false;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
        }
        if (unreachable && sent > 0)
            qCInfo(Log::history).noquote()
                << QStringLiteral("The shared history %1 is reached again").arg(shown_url);
        unreachable = false;
        return true;
    };

    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool last = stopping_;
        wake_ = false;
        lock.unlock();
        // At the end, a server that could not be reached is not waited for again: the
        // records wait for the next run.
        if (!(last && unreachable))
            send_waiting();
        lock.lock();
        if (last)
            break;
        wake_sender_.wait_for(lock, std::chrono::milliseconds(setup_.retry_ms),
                              [this] { return stopping_ || wake_; });
    }
}

} // namespace History
