#include "cli/unit_job.h"

#include "app/log.h"
#include "cli/exit_codes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <chrono>
#include <memory>

namespace Cli
{

bool StopState::pause(int ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !told_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping(); });
}

void StopState::tell() const
{
    {
        // Taken so that a pause that has just looked at the flags is waiting when woken.
        const std::lock_guard<std::mutex> lock(mutex_);
    }
    told_.notify_all();
}

// Verifies a unit this program has taken already (see claim_unit).
Outcome verify_taken_unit(const Job &job);

namespace
{

// How often a unit is looked for while one is awaited.
constexpr int poll_ms = 250;

// A job without a StopState cannot be interrupted.
bool stopping(const Job &job)
{
    return job.stop && job.stop->stopping();
}

void report(const Job &job, const char *event, const QString &message,
            const DFU::DeviceInfo *info = nullptr)
{
    if (!job.report)
        return;
    // With `info` the event also carries product and revision. The serial is set from the job
    // afterwards, so that all reports of a job name the same unit.
    Event e = info ? unit_event(*info) : Event();
    e.event = QString::fromLatin1(event);
    e.serial = job.session.serial;
    e.message = message;
    job.report(e);
}

DFU::ProgressSink progress_of(const Job &job)
{
    ProgressLine *line = job.progress;
    const QString serial = job.session.serial;
    if (!job.progress_events)
        return line ? DFU::ProgressSink([line, serial](const DFU::Progress &progress) {
            line->update(serial, progress);
        })
                    : DFU::ProgressSink();
    // For scripts: one event a second at most, however often dfu-util reports.
    const auto report = job.report;
    const std::shared_ptr<QElapsedTimer> sent = job.progress_sent;
    return [line, serial, report, sent](const DFU::Progress &progress) {
        if (line)
            line->update(serial, progress);
        if (!progress.valid())
            return;
        if (sent->isValid() && sent->elapsed() < 1000)
            return;
        sent->start();
        if (report)
            report(progress_event(serial, progress));
    };
}

void end_progress(const Job &job)
{
    if (job.progress)
        job.progress->forget(job.session.serial);
}

// Reads the unit into session->info; the outcome is set only when it could not be read.
bool read(const Job &job, Upgrade::Session *session, Outcome *failed)
{
    QDir().mkpath(job.dir);
    const Upgrade::Step step = Upgrade::read_records(session);
    if (step.ok())
        return true;
    *failed = stopping(job) ? interrupted_outcome(QCoreApplication::translate(
                                  "cli", "interrupted while reading the unit"))
                            : read_failure(step);
    return false;
}

// The outcome of a verification that did not match.
Outcome check_outcome(const Job &job, const Upgrade::Step &step)
{
    if (stopping(job))
        return interrupted_outcome(
            QCoreApplication::translate("cli", "interrupted while reading the unit back"));
    if (step.outcome == Upgrade::Outcome::check_failed)
        return outcome(Result::check_failed,
                       QCoreApplication::translate(
                           "cli", "the unit could not be checked: the read-back failed (%1). "
                                  "Its flash is not known to differ, and nothing is written "
                                  "for it; reconnect the unit while holding the left knob "
                                  "and check it again. A unit that cannot be read back "
                                  "again and again may be faulty: contact service.")
                           .arg(step.reason));
    return outcome(Result::differs, step.reason);
}

Upgrade::Step check(const Job &job, Upgrade::Session *session)
{
    report(job, "verifying", QCoreApplication::translate("cli", "reading the whole image back"),
           &session->info);
    const Upgrade::Step step = Upgrade::verify(session, progress_of(job));
    end_progress(job);
    return step;
}

// After the write: waits for the unit, reads it again and verifies it.
Outcome await_and_verify(const Job &job, Upgrade::Session session)
{
    if (stopping(job))
        return interrupted_outcome(QCoreApplication::translate(
            "cli", "interrupted after the write; the unit is not verified"));
    report(job, "waiting", written_message(), &session.info);
    if (job.return_timeout_ms < 0) {
        Outcome waiting = outcome(Result::not_verified, written_message());
        waiting.awaiting_return = true;
        return waiting;
    }
    const Upgrade::Step back =
        Upgrade::wait_for_return(session, job.return_timeout_ms, [&job] { return stopping(job); });
    if (back.outcome == Upgrade::Outcome::stopped)
        return interrupted_outcome(back.reason);
    if (!back.ok())
        return outcome(Result::not_verified, back.reason);
    return verify_taken_unit(job);
}

} // namespace

Outcome read_failure(const Upgrade::Step &step)
{
    if (step.outcome == Upgrade::Outcome::read_protected)
        return outcome(Result::read_protected,
                       QCoreApplication::translate(
                           "cli", "the unit is read-protected and cannot be upgraded with "
                                  "this tool: contact service"));
    return outcome(Result::unreadable, unreadable_message(step.reason));
}

QString unreadable_message(const QString &why)
{
    return QCoreApplication::translate(
               "cli", "unit unreadable: reconnect it while holding the left knob (%1)")
        .arg(why);
}

QString not_answering_message(const QString &why)
{
    return QCoreApplication::translate(
               "cli", "the unit does not answer: the listing of the bus did not finish and "
                      "was stopped (%1). Reconnect the unit while holding the left knob.")
        .arg(why);
}

QString write_failed_message(const Upgrade::Step &step)
{
    return QCoreApplication::translate(
               "cli", "the write did not complete (%1; %2): the unit holds no complete "
                      "firmware and must be written again. If it has left the bus, reconnect "
                      "it while holding the left knob.")
        .arg(step.reason, Upgrade::how_far_text(step));
}

QString written_message()
{
    return QCoreApplication::translate("cli", "The firmware is written. ") +
           Upgrade::reconnect_text();
}

QString no_access_message(const QString &dfu_util_words)
{
    return QCoreApplication::translate(
               "cli", "%1: this user may not open the unit. Install the udev rule "
                      "70-kelvora-updater.rules (the package does; man kelvora-updater-cli "
                      "says how), then unplug the unit "
                      "and plug it in again. A login without a local seat (over SSH, for "
                      "example) needs membership in the group plugdev.")
        .arg(dfu_util_words.isEmpty()
                 ? QCoreApplication::translate("cli", "dfu-util cannot open the unit")
                 : dfu_util_words);
}

Outcome outcome(Result result, const QString &message)
{
    return Outcome{exit_code_of(result), result_word(result), message};
}

Outcome interrupted_outcome(const QString &message)
{
    return outcome(Result::interrupted, message);
}

Event unit_event(const DFU::DeviceInfo &info)
{
    Event event;
    event.event = QStringLiteral("unit");
    event.serial = info.serial;
    event.product = info.OTP_info.product_name();
    event.revision = info.FW_revision;
    return event;
}

Outcome bus_outcome(const DFU::BusVerdict &verdict)
{
    switch (verdict.bus) {
    case DFU::Bus::helper_cannot_run:
        return outcome(Result::helper_failed,
                       QCoreApplication::translate("cli", "the unit listing failed: ") +
                           verdict.detail);
    case DFU::Bus::run_hung:
        return outcome(Result::not_answering, not_answering_message(verdict.detail));
    case DFU::Bus::several_units:
        return outcome(Result::several_units, QCoreApplication::translate(
                                                  "cli", "%1 units are connected; connect one only")
                                                  .arg(verdict.units.size()));
    case DFU::Bus::not_this_bootloader:
        return outcome(
            Result::refused,
            QCoreApplication::translate("cli", "a DFU device that is not the units' bootloader is "
                                               "connected"));
    case DFU::Bus::no_access:
        return outcome(Result::no_access, no_access_message(verdict.detail));
    case DFU::Bus::no_unit:
    case DFU::Bus::unsettled:
        return outcome(Result::no_unit,
                       QCoreApplication::translate("cli", "no unit in DFU mode is connected"));
    case DFU::Bus::one_unit:
        break;
    }
    return Outcome();
}

DFU::BusVerdict narrowed(const DFU::BusVerdict &verdict, const QString &serial)
{
    if (serial.isEmpty())
        return verdict;
    switch (verdict.bus) {
    case DFU::Bus::no_access:
    case DFU::Bus::helper_cannot_run:
    case DFU::Bus::run_hung:
    case DFU::Bus::unsettled:
        return verdict;
    default:
        break;
    }
    DFU::BusVerdict only = verdict;
    only.units.clear();
    for (const DFU::DeviceItem &unit : verdict.units)
        if (unit.serial == serial)
            only.units.push_back(unit);
    if (only.units.empty())
        only.bus = DFU::Bus::no_unit;
    else if (only.units.size() > 1)
        only.bus = DFU::Bus::several_units;
    else
        only.bus =
            only.units.front().bootloader ? DFU::Bus::one_unit : DFU::Bus::not_this_bootloader;
    return only;
}

Found wait_for_single_unit(const DFU::Runner &runner, int timeout_ms, const StopState *stop,
                           const QString &serial)
{
    QElapsedTimer waited;
    waited.start();
    DFU::ScanResult before;
    for (;;) {
        const DFU::BusVerdict verdict = narrowed(DFU::list_bus(runner, &before), serial);
        if (verdict.bus == DFU::Bus::one_unit)
            return Found{verdict.serial(), Outcome()};
        const bool settled = verdict.bus != DFU::Bus::no_unit && verdict.bus != DFU::Bus::unsettled;
        if (settled)
            return Found{QString(), bus_outcome(verdict)};
        // A listing that could not open a unit is settled by the next one, also at the end.
        if (waited.elapsed() >= timeout_ms && verdict.bus == DFU::Bus::no_unit)
            return Found{QString(), bus_outcome(verdict)};
        const bool paused =
            stop ? stop->pause(poll_ms) : Upgrade::pause_unless_stopped(poll_ms, nullptr);
        if (!paused)
            return Found{QString(), interrupted_outcome(QCoreApplication::translate(
                                        "cli", "interrupted while waiting for a unit"))};
    }
}

bool claim_unit(const Job &job, std::shared_ptr<DFU::UnitLock> *lock, Outcome *not_now)
{
    const QString &serial = job.session.serial;
    // Taken once and kept: a lock let go and taken again can be found held by the copy that
    // a child started by another thread has of it until that child runs its program.
    *lock = job.lock ? job.lock : std::make_shared<DFU::UnitLock>(serial);
    QElapsedTimer waited;
    waited.start();
    bool waited_for_write = false;
    for (;;) {
        const Upgrade::Access access = Upgrade::unit_access(serial, **lock);
        if (access == Upgrade::Access::other_program) {
            lock->reset();
            *not_now = outcome(Result::unit_busy, Upgrade::other_program_text(serial));
            return false;
        }
        if (access == Upgrade::Access::free)
            break;
        if (!waited_for_write) {
            waited_for_write = true;
            qCWarning(Log::cli).noquote() << Upgrade::earlier_write_text(serial);
            Event event;
            event.event = QStringLiteral("waiting");
            event.serial = serial;
            event.result = result_word(Result::earlier_write);
            event.message = Upgrade::earlier_write_text(serial);
            if (job.report)
                job.report(event);
        }
        if (job.earlier_write_timeout_ms >= 0 && waited.elapsed() >= job.earlier_write_timeout_ms) {
            lock->reset();
            *not_now =
                outcome(Result::earlier_write,
                        Upgrade::earlier_write_text(serial) +
                            QCoreApplication::translate("cli", " Gave up waiting after %1 s.")
                                .arg(job.earlier_write_timeout_ms / 1000));
            return false;
        }
        const bool paused =
            job.stop ? job.stop->pause(poll_ms) : Upgrade::pause_unless_stopped(poll_ms, nullptr);
        if (!paused) {
            lock->reset();
            *not_now = interrupted_outcome(QCoreApplication::translate(
                "cli", "interrupted while an earlier write ran on the unit"));
            return false;
        }
    }
    if (!waited_for_write)
        return true;
    // That write ends by sending the unit to its new firmware: it is checked once it is back.
    qCInfo(Log::cli).noquote() << "The earlier write on unit" << serial << "has ended";
    // Back at once (the write did not send it to its firmware): it is checked now.
    report(job, "waiting", Upgrade::earlier_write_ended_text(serial));
    const Upgrade::Step back = Upgrade::wait_for_return(job.session, job.return_timeout_ms,
                                                        [&job] { return stopping(job); });
    if (back.ok())
        return true;
    lock->reset();
    *not_now = back.outcome == Upgrade::Outcome::stopped
                   ? interrupted_outcome(back.reason)
                   : outcome(Result::not_verified,
                             QCoreApplication::translate(
                                 "cli", "the write an earlier program started on unit %1 has "
                                        "ended; the unit is not verified: it did not come "
                                        "back within %2 s. ")
                                     .arg(serial)
                                     .arg(job.return_timeout_ms / 1000) +
                                 Upgrade::reconnect_text());
    return false;
}

Outcome verify_unit_only(const Job &job)
{
    std::shared_ptr<DFU::UnitLock> lock;
    Outcome not_now;
    if (!claim_unit(job, &lock, &not_now))
        return not_now;
    Upgrade::Session session = job.session;
    Outcome failed;
    if (!read(job, &session, &failed))
        return failed;
    report(job, "unit", QString(), &session.info);
    const Upgrade::Step refusal = Upgrade::refusal(session);
    if (!refusal.ok())
        return outcome(Result::refused, refusal.reason);
    // Its information block names another revision, so its flash cannot hold the carried
    // image: it needs the upgrade, which is not a flash that is corrupt.
    if (Upgrade::judge(session) == Upgrade::other_revision)
        return outcome(
            Result::other_revision,
            QCoreApplication::translate("cli", "runs %1, not the carried %2: it needs the upgrade; "
                                               "nothing read back")
                .arg(session.info.FW_revision.isEmpty()
                         ? QCoreApplication::translate("cli", "no readable revision")
                         : session.info.FW_revision,
                     session.target.revision));
    const Upgrade::Step step = check(job, &session);
    if (step.ok())
        return outcome(Result::verified, QCoreApplication::translate(
                                             "cli", "the unit's flash holds the carried image"));
    return check_outcome(job, step);
}

Outcome verify_returned_unit(const Job &job)
{
    std::shared_ptr<DFU::UnitLock> lock;
    Outcome not_now;
    if (!claim_unit(job, &lock, &not_now))
        return not_now;
    return verify_taken_unit(job);
}

Outcome verify_taken_unit(const Job &job)
{
    Upgrade::Session session = job.session;
    Outcome failed;
    if (!read(job, &session, &failed))
        return failed.exit_code == interrupted
                   ? failed
                   : outcome(Result::not_verified,
                             QCoreApplication::translate(
                                 "cli", "written, not verified: the unit cannot be read "
                                        "again. ") +
                                 Upgrade::reconnect_text());
    report(job, "unit", QString(), &session.info);
    const Upgrade::Step step = check(job, &session);
    if (step.ok())
        return outcome(Result::upgraded,
                       QCoreApplication::translate("cli", "upgraded to %1 and verified")
                           .arg(session.target.revision));
    return check_outcome(job, step);
}

Outcome upgrade_unit(const Job &job)
{
    std::shared_ptr<DFU::UnitLock> lock;
    Outcome not_now;
    if (!claim_unit(job, &lock, &not_now))
        return not_now;
    Upgrade::Session session = job.session;
    Outcome failed;
    if (!read(job, &session, &failed))
        return failed;
    report(job, "unit", QString(), &session.info);

    switch (Upgrade::next_step(Upgrade::judge(session), job.force_write)) {
    case Upgrade::Next::refuse:
        return outcome(Result::refused, Upgrade::refusal(session).reason);
    case Upgrade::Next::verify: {
        if (job.dry_run)
            return outcome(Result::would_verify,
                           QCoreApplication::translate(
                               "cli", "runs %1: it would be verified, and written only if its "
                                      "flash differs; nothing done (dry run)")
                               .arg(session.target.revision));
        const Upgrade::Step step = check(job, &session);
        if (step.ok())
            return outcome(Result::verified,
                           QCoreApplication::translate(
                               "cli", "already runs %1; the flash holds the carried image")
                               .arg(session.target.revision));
        // The right product whose flash differs needs the write, whatever its revision says:
        // a write that broke off leaves the new information block in front of old code. A
        // read-back that failed tells nothing against the flash: nothing is written for it.
        if (stopping(job) || step.outcome != Upgrade::Outcome::differs)
            return check_outcome(job, step);
        report(job, "verifying",
               step.reason + QCoreApplication::translate("cli", "; it needs the write"),
               &session.info);
        break;
    }
    case Upgrade::Next::offer_write:
        break;
    }

    const Upgrade::Step allowed = Upgrade::may_write(session);
    if (!allowed.ok())
        return outcome(Result::refused, allowed.reason);
    if (job.dry_run)
        return outcome(Result::would_upgrade,
                       QCoreApplication::translate(
                           "cli", "%1 would be written over %2, then verified; nothing "
                                  "written (dry run)")
                           .arg(session.target.revision,
                                session.info.FW_revision.isEmpty()
                                    ? QCoreApplication::translate("cli", "no revision")
                                    : session.info.FW_revision));
    if (job.confirm && !job.confirm(session.info))
        return outcome(Result::declined,
                       QCoreApplication::translate("cli", "not confirmed; nothing written"));
    if (stopping(job))
        return interrupted_outcome(
            QCoreApplication::translate("cli", "interrupted; nothing written"));
    const Upgrade::Step confirmed = Upgrade::confirm_record(session);
    if (!confirmed.ok())
        return outcome(Result::unit_changed, confirmed.reason);

    report(job, "writing",
           QCoreApplication::translate("cli", "writing %1").arg(session.target.revision),
           &session.info);
    if (job.stop)
        ++job.stop->writes;
    const Upgrade::Step written = Upgrade::write(&session, progress_of(job));
    if (job.stop)
        --job.stop->writes;
    end_progress(job);
    if (written.outcome == Upgrade::Outcome::stopped)
        return interrupted_outcome(QCoreApplication::translate(
            "cli", "the write was cancelled; the unit stays in its bootloader and must be written "
                   "again"));
    if (written.outcome == Upgrade::Outcome::unit_changed)
        return outcome(Result::unit_changed,
                       written.reason + QCoreApplication::translate(
                                            "cli", " (%1); the unit written before it holds "
                                                   "no complete firmware")
                                            .arg(Upgrade::how_far_text(written)));
    if (!written.ok()) {
        Outcome failed = outcome(Result::write_failed, write_failed_message(written));
        failed.bytes = written.sent;
        return failed;
    }
    return await_and_verify(job, session);
}

} // namespace Cli
