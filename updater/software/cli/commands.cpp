#include "cli/commands.h"

#include "cli/exit_codes.h"
#include "control/upgrade_rules.h"

#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace Cli
{

namespace
{

// How often watch looks at the bus.
constexpr int watch_poll_ms = 250;

QString unit_dir(const Session &session, const QString &serial)
{
    // Serials are hexadecimal digits (the listing parser takes nothing else).
    return session.work_dir + QStringLiteral("/unit-") + serial;
}

void print_text_err(const Session &session, const QString &text)
{
    session.progress->print(stderr, text + QLatin1Char('\n'));
}

// Asks on the terminal; false for anything but yes, for an interrupt, or without a terminal.
bool ask(const Session &session, const QString &question)
{
    if (!isatty(STDIN_FILENO)) {
        print_text_err(session, QStringLiteral("kelvora-updater-cli: standard input is not a "
                                               "terminal; give --yes to write without asking"));
        return false;
    }
    session.progress->print(stderr, question + QStringLiteral(" [y/N] "));
    QByteArray answer;
    for (;;) {
        if (session.stop->stopping())
            return false;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // Short waits, so that an interrupt is not held up by the question.
        const int ready = ::poll(&input, 1, 100);
        if (ready < 0)
            return false;
        if (ready == 0)
            continue;
        char c = 0;
        if (::read(STDIN_FILENO, &c, 1) != 1)
            return false;
        if (c == '\n')
            break;
        answer += c;
    }
    const QString word = QString::fromLocal8Bit(answer).trimmed().toLower();
    return word == QLatin1String("y") || word == QLatin1String("yes");
}

Event result_event(const Outcome &outcome, const Event &unit)
{
    Event event;
    event.event = QStringLiteral("result");
    event.serial = unit.serial;
    event.product = unit.product;
    event.revision = unit.revision;
    event.result = outcome.result;
    event.message = outcome.message;
    return event;
}

// One unit's run: the job and the last "unit" event it reported, for its result line.
struct UnitRun {
    Job job;
    std::mutex mutex;
    Event last_unit;
};

Job make_job(const Session &session, const QString &serial, UnitRun *run)
{
    Job job;
    job.serial = serial;
    job.dir = unit_dir(session, serial);
    job.target = session.target;
    job.force_write = session.options.force_write;
    job.timeout_ms = session.options.timeout_s * 1000;
    job.stop = session.stop;
    job.progress = session.progress;
    job.report = [&session, run, serial](const Event &event) {
        if (event.event == QLatin1String("unit")) {
            std::lock_guard<std::mutex> lock(run->mutex);
            run->last_unit = event;
        }
        print_event(session, event);
    };
    Event first;
    first.serial = serial;
    run->last_unit = first;
    return job;
}

Event last_unit(UnitRun *run)
{
    std::lock_guard<std::mutex> lock(run->mutex);
    return run->last_unit;
}

int finish(const Session &session, const Outcome &outcome, const Event &unit = Event())
{
    print_event(session, result_event(outcome, unit));
    return outcome.exit_code;
}

int run_list(const Session &session)
{
    const Listing listing = look_for_units();
    if (!listing.ran)
        return finish(session,
                      Outcome{no_access, QStringLiteral("helper_failed"),
                              QStringLiteral("the unit listing failed: ") + listing.failure});
    if (listing.serials.empty()) {
        if (!listing.access_denied.isEmpty())
            return finish(session, Outcome{no_access, QStringLiteral("no_access"),
                                           no_access_message(listing.access_denied)});
        return finish(session, Outcome{no_unit, QStringLiteral("no_unit"),
                                       QStringLiteral("no unit in DFU mode is connected")});
    }
    for (const QString &serial : listing.serials) {
        Event event;
        event.event = QStringLiteral("unit");
        event.serial = serial;
        if (listing.serials.size() == 1 && listing.one_unit) {
            DFU::DeviceInfo info;
            if (read_unit(serial, unit_dir(session, serial), &info).exit_code == 0)
                event = unit_event(info, session.target);
            else
                event.message = QStringLiteral("its records cannot be read");
        } else if (listing.serials.size() == 1) {
            event.message = QStringLiteral("not the units' bootloader");
        }
        print_event(session, event);
    }
    const int n = int(listing.serials.size());
    return finish(session, Outcome{done, QStringLiteral("listed"),
                                   QStringLiteral("%1 unit%2 in DFU mode")
                                       .arg(n)
                                       .arg(n == 1 ? QString() : QStringLiteral("s"))});
}

QString verdict_text(Upgrade::Verdict verdict)
{
    switch (verdict) {
    case Upgrade::blank_record:
        return QStringLiteral("blank product record: not written");
    case Upgrade::other_product:
        return QStringLiteral("another product: not written");
    case Upgrade::other_revision:
        return QStringLiteral("another revision: upgrade possible");
    case Upgrade::desired_revision:
        return QStringLiteral("runs the carried revision: verify only");
    case Upgrade::no_verdict:
        break;
    }
    return QStringLiteral("cannot be judged");
}

int run_info(const Session &session)
{
    const Found found = wait_for_single_unit(session.options.timeout_s * 1000, session.stop);
    if (found.serial.isEmpty())
        return finish(session, found.outcome);
    DFU::DeviceInfo info;
    const DFU::CommandResult read = read_unit(found.serial, unit_dir(session, found.serial), &info);
    if (read.exit_code != 0) {
        Event unit;
        unit.serial = found.serial;
        return finish(session,
                      Outcome{no_access, QStringLiteral("unreadable"),
                              QStringLiteral("the unit's records cannot be read: ") +
                                  DFU::failure_reason(read)},
                      unit);
    }
    Event unit = unit_event(info, session.target);
    unit.message =
        QStringLiteral("product record: %1; firmware block: %2")
            .arg(QString(info.OTP_info).simplified(), QString(info.FW_info).simplified());
    print_event(session, unit);

    Event image;
    image.event = QStringLiteral("image");
    image.product = session.target.name;
    image.revision = session.target.revision;
    image.message = QStringLiteral("the firmware this program writes");
    print_event(session, image);

    const Upgrade::Verdict verdict =
        Upgrade::judge(info, session.target.type, session.target.revision);
    return finish(session, Outcome{done, QStringLiteral("info"), verdict_text(verdict)},
                  unit_event(info, session.target));
}

int run_single(const Session &session, bool write)
{
    const Found found = wait_for_single_unit(session.options.timeout_s * 1000, session.stop);
    if (found.serial.isEmpty())
        return finish(session, found.outcome);
    UnitRun run;
    run.job = make_job(session, found.serial, &run);
    if (!session.options.yes)
        run.job.confirm = [&session](const DFU::DeviceInfo &info) {
            return ask(session, QStringLiteral("Write %1 %2 into unit %3 (now %4)?")
                                    .arg(session.target.name, session.target.revision, info.serial,
                                         info.FW_revision.isEmpty() ? QStringLiteral("no revision")
                                                                    : info.FW_revision));
        };
    const Outcome outcome = write ? upgrade_unit(run.job) : verify_unit_only(run.job);
    return finish(session, outcome, last_unit(&run));
}

// watch: one unit after another, or up to --parallel units at once.
int run_watch(const Session &session)
{
    const Options &options = session.options;
    if (!options.yes && !ask(session, QStringLiteral("Upgrade every unit connected from now on?")))
        return finish(session, Outcome{usage, QStringLiteral("declined"),
                                       QStringLiteral("not confirmed; nothing written")});

    struct Running {
        UnitRun run;
        std::thread thread;
        std::atomic<bool> finished{false};
        Outcome outcome;
    };
    std::list<std::unique_ptr<Running>> running;
    std::set<QString> served; // served and still listed: not served again until unplugged
    int count_done = 0, count_refused = 0, count_failed = 0;
    int exit_code = done;
    bool warned_several = false;
    QString warned_access;

    const auto collect = [&](bool wait) {
        for (auto it = running.begin(); it != running.end();) {
            Running &r = **it;
            if (!wait && !r.finished.load()) {
                ++it;
                continue;
            }
            r.thread.join();
            print_event(session, result_event(r.outcome, last_unit(&r.run)));
            const int code = r.outcome.exit_code;
            if (code == done)
                ++count_done;
            else if (code == refused)
                ++count_refused;
            else
                ++count_failed;
            if (code != done)
                exit_code = code;
            served.insert(r.run.job.serial);
            it = running.erase(it);
        }
    };
    const auto is_running = [&](const QString &serial) {
        return std::any_of(running.begin(), running.end(),
                           [&](const auto &r) { return r->run.job.serial == serial; });
    };

    if (!options.json)
        print_text_err(session, QStringLiteral("Waiting for units; interrupt (Ctrl+C) to stop."));
    while (!session.stop->stopping()) {
        collect(false);
        const Listing listing = look_for_units();
        if (session.stop->stopping())
            break;
        if (!listing.ran)
            qWarning().noquote() << "The unit listing failed:" << listing.failure;
        if (listing.access_denied != warned_access) {
            warned_access = listing.access_denied;
            if (!warned_access.isEmpty())
                qWarning().noquote() << no_access_message(warned_access);
        }
        const std::vector<QString> &present = listing.serials;
        // A unit served before counts as new once it has been unplugged.
        for (auto it = served.begin(); it != served.end();)
            it = std::find(present.begin(), present.end(), *it) == present.end() ? served.erase(it)
                                                                                 : std::next(it);

        std::vector<QString> waiting;
        for (const QString &serial : present)
            if (!served.count(serial) && !is_running(serial))
                waiting.push_back(serial);

        const bool one_at_a_time = options.parallel == 0;
        if (one_at_a_time && present.size() > 1) {
            if (!warned_several)
                print_text_err(session,
                               QStringLiteral("kelvora-updater-cli: %1 units are connected; "
                                              "connect one only (or use --parallel)")
                                   .arg(present.size()));
            warned_several = true;
            waiting.clear();
        } else {
            warned_several = false;
        }
        if (one_at_a_time && present.size() == 1 && !listing.one_unit && !waiting.empty()) {
            Event unit;
            unit.serial = waiting.front();
            print_event(session, result_event(Outcome{refused, QStringLiteral("refused"),
                                                      QStringLiteral("not the units' bootloader")},
                                              unit));
            ++count_refused;
            exit_code = refused;
            served.insert(waiting.front());
            waiting.clear();
        }

        const size_t limit = one_at_a_time ? 1 : size_t(options.parallel);
        for (const QString &serial : waiting) {
            if (running.size() >= limit)
                break;
            running.push_back(std::make_unique<Running>());
            Running *r = running.back().get();
            r->run.job = make_job(session, serial, &r->run);
            r->thread = std::thread([r] {
                r->outcome = upgrade_unit(r->run.job);
                r->finished = true;
            });
        }
        pause_unless_stopped(watch_poll_ms, session.stop);
    }
    // Units in progress finish what cannot be cut short (a write) and report.
    collect(true);

    Event summary;
    summary.event = QStringLiteral("summary");
    summary.result = QStringLiteral("stopped");
    summary.message = QStringLiteral("%1 done, %2 refused, %3 failed")
                          .arg(count_done)
                          .arg(count_refused)
                          .arg(count_failed);
    print_event(session, summary);
    return exit_code;
}

} // namespace

void print_event(const Session &session, const Event &event)
{
    if (session.options.json) {
        session.progress->print(stdout, json_line(event) + QLatin1Char('\n'));
        return;
    }
    const QString text = text_line(event);
    if (!text.isEmpty())
        session.progress->print(stdout, text + QLatin1Char('\n'));
}

int run_session(const Session &session)
{
    switch (session.options.command) {
    case Command::list:
        return run_list(session);
    case Command::info:
        return run_info(session);
    case Command::upgrade:
        return run_single(session, true);
    case Command::verify:
        return run_single(session, false);
    case Command::watch:
        return run_watch(session);
    }
    return usage;
}

} // namespace Cli
