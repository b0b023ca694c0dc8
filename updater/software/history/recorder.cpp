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

#include <algorithm>
#include <chrono>
#include <memory>

#include <sys/socket.h>

namespace History
{

namespace
{

// Records of an earlier run's outbox taken into memory at a time.
constexpr int outbox_batch = 500;
// How soon a step that could not be written is tried again when no other step comes.
constexpr int write_retry_ms = 1000;
// How long one statement may wait for the server's answer before its connection is cut: a
// server that stops answering (its backend stopped, a network gone quiet) holds nobody up.
constexpr auto send_limit = std::chrono::milliseconds(statement_limit_ms + 3000);
// How long the end of the program waits for the sender's last try.
constexpr auto last_try_limit = std::chrono::milliseconds(1500);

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
    setup.image_path = image;
    setup.shared_url = shared_url.isEmpty() ? configured_shared_url() : shared_url;
    // Virtual units are no bench's record: their own file, and nothing shared.
    if (front_end.endsWith(QLatin1String("-simulator"))) {
        setup.local_path = simulator_local_path();
        if (!setup.shared_url.isEmpty())
            qCInfo(Log::history).noquote()
                << "Simulator mode: the shared history is not used; the records "
                   "stay in"
                << setup.local_path;
        setup.shared_url.clear();
        return setup;
    }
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

struct Recorder::Writer {
    // Made at the file's first use: a start that records nothing and finds no file loads no
    // SQL driver. Declared first, so that it goes after the handle.
    std::unique_ptr<Connection> connection;
    QSqlDatabase db;
    bool open = false;
};

Recorder::Recorder(const Setup &setup) : setup_(setup), host_(QSysInfo::machineHostName())
{
    if (setup_.local_path.isEmpty())
        setup_.local_path = default_local_path();
    if (!setup_.records)
        setup_.shared_url.clear();
    outbox_read_ = setup_.shared_url.isEmpty();
    writer_ = std::thread([this] { write_loop(); });
    {
        // The file's first use is made before any step, so problem() says something at once.
        std::unique_lock<std::mutex> lock(mutex_);
        tried_.wait(lock, [this] { return open_; });
    }
    if (!setup_.shared_url.isEmpty()) {
        sender_ = std::thread([this] { send_loop(); });
        watchdog_ = std::thread([this] { watch_sender(); });
    }
}

Recorder::~Recorder()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_sender_ = true;
        stop_deadline_ = std::chrono::steady_clock::now() + last_try_limit;
    }
    wake_sender_.notify_all();
    if (sender_.joinable())
        sender_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sender_done_ = true;
    }
    wake_watchdog_.notify_all();
    if (watchdog_.joinable())
        watchdog_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_writer_ = true;
    }
    wake_writer_.notify_all();
    writer_.join();
}

QString Recorder::problem() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

int Recorder::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return int(waiting_.size());
}

void Recorder::note_problem(const QString &why)
{
    QString text = why;
    // SQLite names a write that found no room a mere I/O error.
    const QStorageInfo storage(QFileInfo(setup_.local_path).absolutePath());
    if (storage.isValid() && storage.bytesAvailable() >= 0 &&
        storage.bytesAvailable() < 64 * 1024 && !why.contains(QLatin1String("full")))
        text += QStringLiteral(" (its file system is full)");
    std::lock_guard<std::mutex> lock(mutex_);
    problem_ = text;
    if (warned_ == text)
        return;
    warned_ = text;
    qCWarning(Log::history).noquote()
        << QStringLiteral("Steps wait to be recorded in the history %1: %2; they "
                          "are written with a later step, or at the end")
               .arg(setup_.local_path.isEmpty() ? QStringLiteral("file") : setup_.local_path, text);
}

bool Recorder::open_file(Writer *writer)
{
    if (!setup_.records && !QFileInfo::exists(setup_.local_path))
        return false;
    if (!writer->connection) {
        writer->connection = std::make_unique<Connection>(QStringLiteral("QSQLITE"));
        writer->db = writer->connection->db();
    }
    QString origin;
    QString why = open_local(writer->db, setup_.local_path, &origin);
    if (is_damaged(why)) {
        writer->db.close();
        const QString aside = set_aside(setup_.local_path);
        if (!aside.isEmpty()) {
            qCWarning(Log::history).noquote()
                << QStringLiteral("The history %1 is damaged (%2): it is kept as %3, and a new "
                                  "file is started")
                       .arg(setup_.local_path, why, aside);
            why = open_local(writer->db, setup_.local_path, &origin);
        }
    }
    if (!why.isEmpty()) {
        writer->db.close();
        note_problem(why);
        return false;
    }
    writer->open = true;
    std::lock_guard<std::mutex> lock(mutex_);
    origin_ = origin;
    return true;
}

// The outbox is read afresh from the file, which another program on this bench may fill
// too: whoever sends, sends the oldest record first, so the shared database gets each
// bench's records in order.
void Recorder::load_outbox(Writer *writer)
{
    QString why;
    const std::vector<Record> batch = waiting_to_share(writer->db, outbox_batch, &why);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!why.isEmpty()) {
        // Left for the next run: nothing here can mend it.
        qCWarning(Log::history).noquote() << "The records waiting in" << setup_.local_path
                                          << "for the shared history cannot be read:" << why;
        outbox_read_ = true;
        return;
    }
    for (const Record &record : batch)
        if (std::find(sent_.begin(), sent_.end(), record.id) == sent_.end())
            to_send_.push_back(record);
    outbox_read_ = int(batch.size()) < outbox_batch;
    sender_wake_ = true;
    wake_sender_.notify_all();
}

void Recorder::write_waiting(Writer *writer)
{
    if (!writer->open && !open_file(writer))
        return;
    const bool to_share = !setup_.shared_url.isEmpty();
    for (;;) {
        Record record;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_.empty())
                break;
            record = waiting_.front();
        }
        QString why = add_local(writer->db, &record, to_share);
        if (is_damaged(why)) {
            writer->db.close();
            writer->open = false;
            if (open_file(writer))
                why = add_local(writer->db, &record, to_share);
        }
        if (!why.isEmpty()) {
            note_problem(why);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.pop_front();
        if (!problem_.isEmpty()) {
            qCInfo(Log::history).noquote()
                << "The history" << setup_.local_path << "takes steps again";
            problem_.clear();
            warned_.clear();
        }
        if (to_share)
            outbox_read_ = false;
    }
}

void Recorder::write_loop()
{
    Writer writer;
    open_file(&writer);
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = true;
    tried_.notify_all();
    for (;;) {
        const bool last = stop_writer_;
        const quint64 asked = asked_;
        while (!tasks_.empty()) {
            const std::function<void(Writer *)> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task(&writer);
            lock.lock();
        }
        if (!waiting_.empty()) {
            lock.unlock();
            write_waiting(&writer);
            lock.lock();
        }
        if (!sent_.empty() && writer.open) {
            std::deque<qint64> sent;
            sent.swap(sent_);
            lock.unlock();
            while (!sent.empty() && mark_shared(writer.db, sent.front()).isEmpty())
                sent.pop_front();
            lock.lock();
            // Tried again later; one marked twice does no harm, one sent twice is kept once.
            sent_.insert(sent_.begin(), sent.begin(), sent.end());
        }
        if (!outbox_read_ && to_send_.empty() && writer.open && !stop_sender_) {
            lock.unlock();
            load_outbox(&writer);
            lock.lock();
        }
        attempted_ = asked;
        tried_.notify_all();
        if (last)
            break;
        // What could not be written or marked now is tried again a little later, not at once.
        const size_t unmarked = sent_.size();
        const auto work = [&] {
            return stop_writer_ || !tasks_.empty() || asked_ != asked || sent_.size() > unmarked ||
                   (!outbox_read_ && to_send_.empty() && writer.open && !stop_sender_);
        };
        if (waiting_.empty() && sent_.empty())
            wake_writer_.wait(lock, work);
        else
            wake_writer_.wait_for(lock, std::chrono::milliseconds(write_retry_ms), work);
    }
    if (!waiting_.empty())
        qCWarning(Log::history).noquote()
            << QStringLiteral("%1 step(s) could not be recorded in the history "
                              "%2: %3")
                   .arg(waiting_.size())
                   .arg(setup_.local_path, problem_);
}

void Recorder::record(Record record)
{
    record.host = host_;
    record.front_end = setup_.front_end;
    record.version = setup_.version;
    if (record.image_sha256.isEmpty() && (record.step == QLatin1String(Step::write) ||
                                          record.step == QLatin1String(Step::verification))) {
        std::call_once(image_hashed_, [this] {
            if (setup_.image_sha256.isEmpty() && !setup_.image_path.isEmpty())
                setup_.image_sha256 = sha256_of_file(setup_.image_path);
        });
        record.image_sha256 = setup_.image_sha256;
    }
    if (!record.ended.isValid())
        record.ended = QDateTime::currentDateTimeUtc();
    if (!record.started.isValid())
        record.started = record.ended;

    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(record);
    const quint64 mine = ++asked_;
    wake_writer_.notify_all();
    tried_.wait(lock, [&] { return attempted_ >= mine; });
}

bool Recorder::last_record(const QString &serial, Record *record)
{
    bool done = false;
    bool found = false;
    std::unique_lock<std::mutex> lock(mutex_);
    tasks_.push_back([&](Writer *writer) {
        bool got = false;
        if (writer->open || open_file(writer)) {
            Filter filter;
            filter.serial = serial;
            filter.limit = 1;
            filter.newest_first = true;
            QString why;
            const std::vector<Record> records = read_local(writer->db, filter, &why);
            if (!records.empty()) {
                *record = records.front();
                got = true;
            }
        }
        std::lock_guard<std::mutex> guard(mutex_);
        found = got;
        done = true;
        tried_.notify_all();
    });
    wake_writer_.notify_all();
    tried_.wait(lock, [&] { return done; });
    return found;
}

void Recorder::send_loop()
{
    const QString shown_url = masked_url(setup_.shared_url);
    Connection shared(QStringLiteral("QPSQL"));
    QSqlDatabase shared_db = shared.db();
    bool shared_open = false;
    bool unreachable = false; // the last try failed
    QString last_failure;

    // One pass: sends what waits, oldest first, until nothing waits, a send fails or a stop
    // is asked for (the last pass goes on to the end).
    const auto send_waiting = [&](bool last) {
        int sent = 0;
        for (;;) {
            Record record;
            QString origin;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (to_send_.empty() || (stop_sender_ && !last) ||
                    (last && std::chrono::steady_clock::now() > stop_deadline_))
                    break;
                record = to_send_.front();
                origin = origin_;
                sending_ = true;
                cut_ = false;
                sending_since_ = std::chrono::steady_clock::now();
            }
            QString why;
            if (!shared_open) {
                why = open_shared(shared_db, setup_.shared_url);
                shared_open = why.isEmpty();
                std::lock_guard<std::mutex> lock(mutex_);
                sending_socket_ = shared_open ? shared_socket(shared_db) : -1;
            }
            if (why.isEmpty())
                why = send_shared(shared_db, origin, record);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sending_ = false;
                if (cut_)
                    why = QStringLiteral("the server gave no answer in time");
                if (!why.isEmpty())
                    sending_socket_ = -1;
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
                return;
            }
            ++sent;
            std::lock_guard<std::mutex> lock(mutex_);
            to_send_.pop_front();
            sent_.push_back(record.id);
            wake_writer_.notify_all();
        }
        if (unreachable && sent > 0)
            qCInfo(Log::history).noquote()
                << QStringLiteral("The shared history %1 is reached again").arg(shown_url);
        if (sent > 0)
            unreachable = false;
    };

    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool last = stop_sender_;
        sender_wake_ = false;
        lock.unlock();
        // At the end, a server that could not be reached is not waited for again: the
        // records wait for the next run.
        if (!(last && unreachable))
            send_waiting(last);
        lock.lock();
        if (last)
            break;
        wake_sender_.wait_for(lock, std::chrono::milliseconds(setup_.retry_ms),
                              [this] { return stop_sender_ || sender_wake_; });
    }
}

// Cuts the sender's connection when the server has not answered in time, or when the end of
// the program will not wait any longer: libpq then returns at once, and the records wait.
void Recorder::watch_sender()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!sender_done_) {
        wake_watchdog_.wait_for(lock, std::chrono::milliseconds(100));
        const auto now = std::chrono::steady_clock::now();
        const bool late =
            now - sending_since_ > send_limit || (stop_sender_ && now > stop_deadline_);
        if (sending_ && late && !cut_ && sending_socket_ >= 0) {
            ::shutdown(sending_socket_, SHUT_RDWR);
            cut_ = true;
        }
    }
}

} // namespace History
