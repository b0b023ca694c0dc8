/*
 * Carries out one command and reports it as events, printed as JSON lines or as text, with an exit
 * code at the end. List, info, upgrade and verify work on the calling thread; watch keeps listing
 * the bus there and gives each unit it takes a thread of its own. A unit's work is described by a
 * job, whose report prints each event and keeps the last "unit" event for the closing result line.
 * Session threads share the context with its printer and stop state, while the bench and the list
 * of sessions stay with the watching thread.
 */
#include "cli/commands.h"

#include "app/log.h"
#include "cli/exit_codes.h"
#include "cli/session_log.h"
#include "control/bench_scheduler.h"
#include "control/session_history.h"
#include "control/unit_session.h"

#include <QCoreApplication>
#include <QDir>

#include <QDebug>
#include <QElapsedTimer>

#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace Cli
{

namespace
{

// One folder per serial keeps units served side by side from overwriting each other's files:
// work_dir "/tmp/w" and serial "12AB" give "/tmp/w/unit-12AB".
QString unit_dir(const Context &context, const QString &serial)
{
    // Serials are hexadecimal digits (the listing parser takes nothing else).
    return context.work_dir + QStringLiteral("/unit-") + serial;
}

// The session of one unit, its own folder made.
Upgrade::Session unit_session(const Context &context, const QString &serial)
{
    Upgrade::Session session;
    session.runner = context.runner;
    session.serial = serial;
    session.target = context.target;
    session.history = context.history;
    // The same condition as the recorder's `records` switch in main; the two have to change
    // together.
    session.record_steps = !context.options.dry_run && context.options.command != Command::list &&
                           context.options.command != Command::info;
    const QString dir = unit_dir(context, serial);
    QDir().mkpath(dir);
    session.files = Upgrade::files_in(dir);
    return session;
}

// For prompts and notices: they go to standard error, so that standard output keeps to the results
// a script may parse.
void print_text_err(const Context &context, const QString &text)
{
    context.progress->print(stderr, text + QLatin1Char('\n'));
}

// Asks on the terminal; false for anything but yes, for an interrupt, or without a terminal.
bool ask(const Context &context, const QString &question)
{
    // Checked before anything is asked, so that a script run without --yes gets an explanation and
    // a no at once instead of waiting for an answer.
    if (!isatty(STDIN_FILENO)) {
        print_text_err(context, QCoreApplication::translate(
                                    "cli", "kelvora-updater-cli: standard input is not a "
                                           "terminal; give --yes to write without asking"));
        return false;
    }
    context.progress->print(stderr, question + QStringLiteral(" [y/N] "));
    QByteArray answer;
    for (;;) {
        if (context.stop->stopping())
            return false;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // Short waits, so that an interrupt is not held up by the question.
        const int ready = ::poll(&input, 1, 100);
        // SA_RESTART does not restart poll, so a signal taken in this thread ends up here and
        // counts as a no.
        if (ready < 0)
            return false;
        if (ready == 0)
            continue;
        char c = 0;
        // End of input before a newline is a no, even when a y has already been typed.
        if (::read(STDIN_FILENO, &c, 1) != 1)
            return false;
        if (c == '\n')
            break;
        answer += c;
    }
    // Spaces and case do not matter: " YES " is accepted, while Enter alone leaves an empty word
    // and means no.
    const QString word = QString::fromLocal8Bit(answer).trimmed().toLower();
    return word == QLatin1String("y") || word == QLatin1String("yes");
}

// The identity comes from the unit's event, the ending from the outcome. An event that holds only
// a serial gives a result without product and revision, which is how units that could not be read
// are reported.
Event result_event(const Outcome &outcome, const Event &unit)
{
    Event event;
    event.event = QStringLiteral("result");
    event.serial = unit.serial;
    event.product = unit.product;
    event.revision = unit.revision;
    event.result = outcome.result;
    event.message = outcome.message;
    if (outcome.result == QLatin1String("write_failed"))
        event.more.insert(QStringLiteral("bytes"), outcome.bytes);
    return event;
}

// One unit's run: the job and the last "unit" event it reported, for its result line.
struct UnitRun {
    // Filled by make_job, whose report function keeps a pointer to this object: it has to stay at
    // its address for as long as the job can report.
    Job job;
    // Guards last_unit only: the job's report writes it, and last_unit() copies it out.
    std::mutex mutex;
    Event last_unit;
};

// Sets run->last_unit itself but returns the job for the caller to store. The report function
// holds `context` by reference and `run` by pointer, so both must outlive the job.
Job make_job(const Context &context, const QString &serial, UnitRun *run)
{
    Job job;
    job.dir = unit_dir(context, serial);
    job.session = unit_session(context, serial);
    job.progress_events = context.options.json;
    if (context.pace)
        job.progress_sent = context.pace->of(serial);
    job.force_write = context.options.force_write;
    job.dry_run = context.options.dry_run;
    job.return_timeout_ms = context.options.return_timeout_s * 1000;
    // -1 tells "no timeout given" apart from a given 0; a given 30 s becomes 30000 ms.
    job.earlier_write_timeout_ms =
        context.options.timeout_given ? context.options.timeout_s * 1000 : -1;
    job.stop = context.stop;
    job.progress = context.progress;
    job.report = [&context, run](const Event &event) {
        // Other kinds of event are printed but not kept, so a later progress event cannot displace
        // the product and revision needed for the result line. The lock is released before
        // printing, which may be slow.
        if (event.event == QLatin1String("unit")) {
            std::lock_guard<std::mutex> lock(run->mutex);
            run->last_unit = event;
        }
        print_event(context, event);
    };
    // A job that ends before it reports its unit still gets a result line with the serial in it.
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

// The common ending of the commands that handle one unit or none: one result event, then its exit
// code. The default `unit` is for endings before a unit is known, and gives a result without a
// serial.
int finish(const Context &context, const Outcome &outcome, const Event &unit = Event())
{
    print_event(context, result_event(outcome, unit));
    return outcome.exit_code;
}

// One listing, read as every command reads it; a listing that could not open a unit is
// settled by the next one.
DFU::BusVerdict look_at_bus(const DFU::Runner &runner, const StopState *stop)
{
    // Handed to both listings, so that the second one can be judged against what the first one
    // saw.
    DFU::ScanResult before;
    const DFU::BusVerdict verdict = DFU::list_bus(runner, &before);
    // Only an unsettled verdict is worth a second listing, 250 ms later. A stop during that pause
    // leaves the unsettled verdict as the answer, so an interrupt is not held up by another run.
    if (verdict.bus != DFU::Bus::unsettled ||
        !(stop ? stop->pause(250) : Upgrade::pause_unless_stopped(250, nullptr)))
        return verdict;
    return DFU::list_bus(runner, &before);
}

// Records are read only when the verdict is one_unit. With several units each gets an event with
// its serial alone, and no unit is opened.
int run_list(const Context &context)
{
    const DFU::BusVerdict bus =
        narrowed(look_at_bus(*context.runner, context.stop), context.options.serial);
    // The two failed runs end the command even if units were listed, because such a listing cannot
    // be counted on.
    if (bus.units.empty() || bus.bus == DFU::Bus::helper_cannot_run ||
        bus.bus == DFU::Bus::run_hung)
        return finish(context, bus_outcome(bus));
    for (const DFU::DeviceItem &unit : bus.units) {
        Event event;
        event.event = QStringLiteral("unit");
        event.serial = unit.serial;
        if (!unit.bootloader) {
            event.message = QCoreApplication::translate("cli", "not the units' bootloader");
        } else if (bus.bus == DFU::Bus::one_unit) {
            // Its records are read only when no other program has the unit.
            const DFU::UnitLock lock(unit.serial);
            // `lock` lives to the end of this branch and so covers the whole read below; another
            // program using the same lock cannot take the unit halfway through.
            const Upgrade::Access held = Upgrade::unit_access(unit.serial, lock);
            if (held != Upgrade::Access::free) {
                event.message = held == Upgrade::Access::earlier_write
                                    ? Upgrade::earlier_write_text(unit.serial)
                                    : Upgrade::other_program_text(unit.serial);
                print_event(context, event);
                continue;
            }
            Upgrade::Session session = unit_session(context, unit.serial);
            const Upgrade::Step read = Upgrade::read_records(&session);
            // A successful read replaces the event as a whole. The failure branches only add a
            // message, so the serial from the listing stays in place.
            if (read.ok())
                event = unit_event(session.info);
            else if (read.outcome == Upgrade::Outcome::read_protected)
                event.message = read_failure(read).message;
            else
                event.message = QCoreApplication::translate(
                    "cli", "unit unreadable: reconnect it while holding the "
                           "left knob");
        }
        print_event(context, event);
    }
    // Busy and unreadable units count too: the command answers what is connected, and trouble with
    // one unit does not change its result.
    const int n = int(bus.units.size());
    return finish(context,
                  outcome(Result::listed,
                          (n == 1 ? QCoreApplication::translate("cli", "%1 unit in DFU mode")
                                  : QCoreApplication::translate("cli", "%1 units in DFU mode"))
                              .arg(n)));
}

// Says what the records show and what an upgrade would do about it. The switch has no default, so
// that a compiler warning can point out a newly added verdict; no_verdict leads to the last line.
QString verdict_text(Upgrade::Verdict verdict)
{
    switch (verdict) {
    case Upgrade::blank_record:
        return QCoreApplication::translate("cli", "blank product record: not written");
    case Upgrade::other_product:
        return QCoreApplication::translate("cli", "another product: not written");
    case Upgrade::other_revision:
        return QCoreApplication::translate("cli", "another revision: upgrade possible");
    case Upgrade::desired_revision:
        return QCoreApplication::translate("cli", "runs the carried revision: verify only");
    case Upgrade::no_verdict:
        break;
    }
    return QCoreApplication::translate("cli", "cannot be judged");
}

// Waits for one unit, claims it, reads its records and judges them without writing. The details
// come out as a table or as three JSON events, and both forms end with the same result event.
int run_info(const Context &context)
{
    const Found found = wait_for_single_unit(*context.runner, context.options.timeout_s * 1000,
                                             context.stop, context.options.serial);
    if (found.serial.isEmpty())
        return finish(context, found.outcome);
    UnitRun run;
    run.job = make_job(context, found.serial, &run);
    // Declared out here so that the claim outlasts the call that makes it and still holds while
    // the records are read.
    std::shared_ptr<DFU::UnitLock> lock;
    Outcome not_now;
    if (!claim_unit(run.job, &lock, &not_now)) {
        Event unit;
        unit.serial = found.serial;
        return finish(context, not_now, unit);
    }
    // A copy: read_records fills this one, and run.job.session stays as make_job left it.
    // Everything below has to use `session`.
    Upgrade::Session session = run.job.session;
    const Upgrade::Step read = Upgrade::read_records(&session);
    if (!read.ok()) {
        Event unit;
        unit.serial = found.serial;
        return finish(context, read_failure(read), unit);
    }
    const DFU::DeviceInfo &info = session.info;
    // A record id of 0 means that no earlier record of this unit was found.
    const QString last = session.last_record.id > 0 ? Upgrade::record_text(session.last_record)
                                                    : QStringLiteral("none");
    if (!context.options.json) {
        // For a person: one labelled line each, in the order a bench reads them.
        const QString revision = info.FW_revision.isEmpty()
                                     ? QCoreApplication::translate("cli", "(none readable)")
                                     : printable(info.FW_revision);
        const std::pair<const char *, QString> lines[] = {
            {"serial", printable(info.serial)},
            {"product", printable(info.OTP_info.product_name())},
            {"firmware revision", revision},
            {"product record", printable(QString(info.OTP_info).simplified())},
            {"firmware block", printable(QString(info.FW_info).simplified())},
            {"carried image", context.target.name + QLatin1Char(' ') + context.target.revision},
            {"last record here", printable(last)},
        };
        QString text;
        // Labels are padded to 18 characters, the length of "firmware revision:", and a space
        // follows, so all values start in the same column. The value is filled in last, so a
        // percent sign in text read from the unit is not taken for a place marker.
        for (const auto &[label, value] : lines)
            text += QStringLiteral("%1 %2\n")
                        .arg(QString::fromLatin1(label) + QLatin1Char(':'), -18)
                        .arg(value);
        context.progress->print(stdout, text);
    } else {
        Event unit = unit_event(info);
        // Both texts go into one arg call, which replaces the markers in a single pass; a "%2"
        // inside the first text would otherwise be replaced by the second.
        unit.message =
            QCoreApplication::translate("cli", "product record: %1; firmware block: %2")
                .arg(QString(info.OTP_info).simplified(), QString(info.FW_info).simplified());
        print_event(context, unit);

        Event image;
        image.event = QStringLiteral("image");
        image.product = context.target.name;
        image.revision = context.target.revision;
        image.message = QCoreApplication::translate("cli", "the firmware this program writes");
        print_event(context, image);

        // Starts from the unit's event so that the record can be matched to its unit; only the
        // kind and the message differ.
        Event record = unit_event(info);
        record.event = QStringLiteral("history");
        record.message = last;
        print_event(context, record);
    }

    // The verdict is only the message here. Another product or a blank record still ends with
    // Result::info, since the question was answered.
    return finish(context, outcome(Result::info, verdict_text(Upgrade::judge(session))),
                  unit_event(info));
}

// Upgrade and verify differ only in the function that gets the job; finding the unit, the
// question, the log and the result line are shared.
int run_single(const Context &context, bool write)
{
    const Found found = wait_for_single_unit(*context.runner, context.options.timeout_s * 1000,
                                             context.stop, context.options.serial);
    if (found.serial.isEmpty())
        return finish(context, found.outcome);
    UnitRun run;
    run.job = make_job(context, found.serial, &run);
    // Left unset with --yes and --dry-run. Otherwise the job calls it with the records it has
    // read, so that the question can name the revision about to be replaced.
    if (!context.options.yes && !context.options.dry_run)
        run.job.confirm = [&context](const DFU::DeviceInfo &info) {
            return ask(context,
                       QCoreApplication::translate("cli", "Write %1 %2 into unit %3 (now %4)?")
                           .arg(context.target.name, context.target.revision, info.serial,
                                info.FW_revision.isEmpty()
                                    ? QCoreApplication::translate("cli", "no revision")
                                    : info.FW_revision));
        };
    // Made once the serial is known, and before the job runs. The job keeps a pointer to the log's
    // runner, so the log has to live until the job has returned.
    const SessionLog log(context.options.log_dir, found.serial, *context.runner);
    run.job.session.runner = &log.runner();
    const Outcome outcome = write ? upgrade_unit(run.job) : verify_unit_only(run.job);
    return finish(context, outcome, last_unit(&run));
}

// A unit's session in a thread of its own, and how it ended.
struct WatchedSession {
    UnitRun run;
    std::thread thread;
    // Tells collect that a join will not hold it up. The outcome itself is read only after the
    // join.
    std::atomic<bool> finished{false};
    Outcome outcome;
};

// One run of watch: the bench decides, this holds the sessions it started.
struct Watch {
    const Context &context;
    // The bench, the list and the map below are used by the watching thread only and need no lock;
    // a session's thread works on its own WatchedSession.
    Upgrade::Bench bench;
    // Held by pointer because each thread keeps the address of its session while others are added
    // and removed.
    std::list<std::unique_ptr<WatchedSession>> sessions;
    // Each unit written and not verified yet: its last "unit" event, for its result line.
    std::map<QString, Event> written;
};

// Translates an ending into the bench's terms. Exit codes other than done, refused and
// not_verified count as failed; a failed read-back and a unit taken by another program are told by
// the result word, which is finer than the exit code.
Upgrade::SessionEnd bench_end(const Outcome &outcome)
{
    Upgrade::SessionEnd end;
    end.exit_code = outcome.exit_code;
    end.standing = outcome.exit_code == done           ? Upgrade::Standing::done
                   : outcome.exit_code == refused      ? Upgrade::Standing::refused
                   : outcome.exit_code == not_verified ? Upgrade::Standing::waiting
                                                       : Upgrade::Standing::failed;
    end.read_back_failed = outcome.result == result_word(Result::check_failed);
    end.awaiting_return = outcome.awaiting_return;
    end.taken_meanwhile = outcome.result == result_word(Result::unit_busy);
    return end;
}

// Says how a unit's turn ended, and tells the bench.
void tell_end(Watch *watch, const QString &serial, Outcome outcome, const Event &unit)
{
    // The bench is told first, because its answer decides whether a result line is due now.
    const Upgrade::EndTold told = Upgrade::session_ended(&watch->bench, serial, bench_end(outcome));
    // A written unit that has yet to come back keeps its event here. Its result line follows after
    // the later check, or from end_watch if it is not listed again.
    if (outcome.awaiting_return)
        watch->written[serial] = unit;
    if (!told.result)
        return;
    // Settled: without this, end_watch would report the unit a second time as not verified.
    watch->written.erase(serial);
    if (told.may_be_faulty)
        outcome.message += QStringLiteral(" It could not be read back %1 times in a row: the "
                                          "unit may be faulty; contact service.")
                               .arg(told.failed_reads);
    print_event(watch->context, result_event(outcome, unit));
}

// The sessions that have ended (with `wait`, all of them once they have).
void collect(Watch *watch, bool wait)
{
    // erase gives the next position, so only the skipped sessions advance the iterator themselves.
    // With `wait` the joins block in the order in which the sessions were started.
    for (auto it = watch->sessions.begin(); it != watch->sessions.end();) {
        WatchedSession &s = **it;
        if (!wait && !s.finished.load()) {
            ++it;
            continue;
        }
        s.thread.join();
        tell_end(watch, s.run.job.session.serial, s.outcome, last_unit(&s.run));
        it = watch->sessions.erase(it);
    }
}

// Left alone while another program has it, or an ended one's write still runs; else the
// lock goes on to the unit's session.
Upgrade::Access take(Watch *watch, const Upgrade::BenchStart &start)
{
    // Shared so that it can move into the job: the unit stays locked at least until collect
    // removes the session. When the unit is not free, the lock goes as this function returns.
    auto lock = std::make_shared<DFU::UnitLock>(start.serial, start.patience_ms);
    const Upgrade::Access held = Upgrade::unit_access(start.serial, *lock);
    if (held != Upgrade::Access::free)
        return held;
    // Put in the list before make_job, because the job's report needs the final address of the
    // run.
    watch->sessions.push_back(std::make_unique<WatchedSession>());
    WatchedSession *s = watch->sessions.back().get();
    s->run.job = make_job(watch->context, start.serial, &s->run);
    // The session is not to wait for its unit's return, which would keep its place on the bench
    // occupied. A later start with `returned` set does the check instead.
    s->run.job.return_timeout_ms = -1;
    s->run.job.lock = std::move(lock);
    // `returned` and `dir` are copied, since `start` may be gone before the thread reads it. The
    // session behind `s` stays until collect has joined the thread.
    s->thread = std::thread([s, returned = start.returned, dir = watch->context.options.log_dir] {
        const SessionLog log(dir, s->run.job.session.serial, *s->run.job.session.runner);
        // Works on a copy, so that the pointer to this thread's log runner does not remain in
        // s->run.job after the log is gone.
        Job job = s->run.job;
        job.session.runner = &log.runner();
        s->outcome = returned ? verify_returned_unit(job) : upgrade_unit(job);
        // Set last, once the outcome is complete: collect may join as soon as it sees this.
        s->finished = true;
    });
    return held;
}

// What the bench made of a listing, said.
void tell_turn(Watch *watch, const DFU::BusVerdict &bus, const Upgrade::BenchTurn &turn)
{
    const Context &context = watch->context;
    if (bus.bus == DFU::Bus::helper_cannot_run)
        qCWarning(Log::cli).noquote() << "The unit listing failed:" << bus.detail;
    else if (bus.bus == DFU::Bus::run_hung)
        qCWarning(Log::cli).noquote() << "The unit does not answer:" << bus.detail
                                      << "- reconnect it while holding the left knob";
    if (!turn.no_access.isEmpty())
        qCWarning(Log::cli).noquote() << no_access_message(turn.no_access);
    if (turn.several_units)
        print_text_err(context, QCoreApplication::translate(
                                    "cli", "kelvora-updater-cli: %1 units are connected; "
                                           "connect one only (or use --parallel)")
                                    .arg(bus.units.size()));
    // A device that is not the units' bootloader has no session. It goes through tell_end all the
    // same, so that the bench counts it and decides whether a line is due.
    for (const QString &serial : turn.refused) {
        Event device;
        device.serial = serial;
        tell_end(watch, serial,
                 outcome(Result::refused,
                         QCoreApplication::translate("cli", "not the units' bootloader")),
                 device);
    }
    // Busy is a state, not an ending: the event is "waiting", and the bench is given no session
    // end for it.
    for (const auto &[serial, held] : turn.busy) {
        Event busy;
        busy.event = QStringLiteral("waiting");
        busy.serial = serial;
        const bool earlier = held == Upgrade::Access::earlier_write;
        busy.result = result_word(earlier ? Result::earlier_write : Result::unit_busy);
        busy.message =
            earlier ? Upgrade::earlier_write_text(serial) : Upgrade::other_program_text(serial);
        qCWarning(Log::cli).noquote() << busy.message;
        print_event(context, busy);
    }
}

// The units written and not listed again, and the summary; the exit code.
int end_watch(Watch *watch)
{
    // A copy, because tell_end erases from watch->written while this loop runs.
    const std::map<QString, Event> written = watch->written;
    for (const auto &[serial, unit] : written)
        tell_end(watch, serial,
                 outcome(Result::not_verified,
                         QCoreApplication::translate(
                             "cli", "written, not verified: the unit was not listed again. ") +
                             Upgrade::reconnect_text()),
                 unit);

    // Counted after the loop above, so that the units it has just settled are in the figures.
    const Upgrade::BenchSummary counted = Upgrade::summary(watch->bench);
    Event summary;
    summary.event = QStringLiteral("summary");
    summary.result = QStringLiteral("stopped");
    summary.message = QCoreApplication::translate("cli", "%1 done, %2 refused, %3 failed")
                          .arg(counted.done)
                          .arg(counted.refused)
                          .arg(counted.failed);
    // The text mentions waiting units only when there are some, as in "3 done, 0 refused, 1
    // failed". The JSON fields below carry all four counts, zeros included.
    if (counted.waiting > 0)
        summary.message +=
            QCoreApplication::translate("cli", ", %1 written and waiting to be reconnected")
                .arg(counted.waiting);
    summary.more = QJsonObject{{QStringLiteral("done"), counted.done},
                               {QStringLiteral("refused"), counted.refused},
                               {QStringLiteral("failed"), counted.failed},
                               {QStringLiteral("waiting"), counted.waiting}};
    print_event(watch->context, summary);
    return counted.exit_code;
}

// watch: one unit after another, or up to --parallel units at once. A written unit is
// verified whenever it is listed again, by its serial, while other units are served.
int run_watch(const Context &context)
{
    const Options &options = context.options;
    // Asked once for the whole run: the jobs that take makes have no confirm function, so no
    // question comes up per unit.
    if (!options.yes && !options.dry_run &&
        !ask(context,
             QCoreApplication::translate("cli", "Upgrade every unit connected from now on?")))
        return finish(
            context, outcome(Result::declined,
                             QCoreApplication::translate("cli", "not confirmed; nothing written")));

    Watch watch{context, {}, {}, {}};
    watch.bench.parallel = options.parallel;
    if (!options.json)
        print_text_err(context, QCoreApplication::translate(
                                    "cli", "Waiting for units; interrupt (Ctrl+C) to stop."));
    // Kept across the rounds, so that each listing is judged against the one before it.
    DFU::ScanResult before;
    while (!context.stop->stopping()) {
        // Done before the new listing is served, so that the bench knows which sessions have ended
        // when it decides what to start.
        collect(&watch, false);
        const DFU::BusVerdict bus =
            narrowed(DFU::list_bus(*context.runner, &before), options.serial);
        // A stop may arrive while the listing runs. Its units must not be started then, so the
        // verdict is dropped.
        if (context.stop->stopping())
            break;
        const Upgrade::BenchTurn turn =
            Upgrade::serve(&watch.bench, bus, [&watch](const Upgrade::BenchStart &start) {
                return take(&watch, start);
            });
        tell_turn(&watch, bus, turn);
        context.stop->pause(Upgrade::bench_pace_ms);
    }
    // Units in progress finish what cannot be cut short (a write) and report.
    collect(&watch, true);
    // Comes after the last sessions are collected: one of them may have written its unit and left
    // it in `written`.
    return end_watch(&watch);
}

} // namespace

// In JSON every event becomes a line. As text some events have nothing to say, and an empty text
// prints nothing rather than a blank line.
void print_event(const Context &context, const Event &event)
{
    if (context.options.json) {
        context.progress->print(stdout, json_line(event) + QLatin1Char('\n'));
        return;
    }
    const QString text = text_line(event);
    if (!text.isEmpty())
        context.progress->print(stdout, text + QLatin1Char('\n'));
}

// Blocks until the command is over, so main calls it from a worker thread and leaves the event
// loop free to deliver signals.
int run_command(const Context &context)
{
    switch (context.options.command) {
    case Command::list:
        return run_list(context);
    case Command::info:
        return run_info(context);
    case Command::upgrade:
        return run_single(context, true);
    case Command::verify:
        return run_single(context, false);
    case Command::watch:
        return run_watch(context);
    case Command::history:
        break; // served before any unit is looked for
    }
    return usage;
}

} // namespace Cli
