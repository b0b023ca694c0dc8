#include "cli/unit_job.h"

#include "cli/exit_codes.h"
#include "control/upgrade_rules.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace Cli
{

namespace
{

// How often a unit is looked for while one is awaited.
constexpr int poll_ms = 250;

Outcome outcome(int exit_code, const char *result, const QString &message)
{
    return Outcome{exit_code, QString::fromLatin1(result), message};
}

void report(const Job &job, const char *event, const QString &message,
            const DFU::DeviceInfo *info = nullptr)
{
    if (!job.report)
        return;
    Event e = info ? unit_event(*info, job.target) : Event();
    e.event = QString::fromLatin1(event);
    e.serial = job.serial;
    e.message = message;
    job.report(e);
}

ProgressSink progress_of(const Job &job)
{
    if (!job.progress)
        return ProgressSink();
    ProgressLine *line = job.progress;
    const QString serial = job.serial;
    return [line, serial](const DFU::Progress &progress) { line->update(serial, progress); };
}

// Reads the unit; the outcome is set only when it could not be read.
bool read(const Job &job, DFU::DeviceInfo *info, Outcome *failed)
{
    QDir().mkpath(job.dir);
    *info = DFU::DeviceInfo();
    const DFU::CommandResult run = read_unit(job.serial, job.dir, info);
    if (run.exit_code == 0)
        return true;
    *failed = job.stop && job.stop->stopping()
                  ? interrupted_outcome(QStringLiteral("interrupted while reading the unit"))
                  : outcome(no_access, "unreadable",
                            QStringLiteral("the unit's records cannot be read: ") +
                                DFU::failure_reason(run));
    return false;
}

// The refusal for a unit that must not be written, or no outcome for one that may be.
bool refuse(const Job &job, const DFU::DeviceInfo &info, Upgrade::Verdict verdict, Outcome *refused)
{
    switch (verdict) {
    case Upgrade::blank_record:
        *refused = outcome(Cli::refused, "refused",
                           QStringLiteral("the unit's product record is blank; it is not written"));
        return true;
    case Upgrade::other_product: {
        const QString product = info.OTP_info.product_name();
        *refused = outcome(
            Cli::refused, "refused",
            QStringLiteral("the unit is another product (%1); the carried firmware is "
                           "for %2")
                .arg(product.isEmpty() ? QStringLiteral("type %1").arg(int(info.device_type))
                                       : product,
                     job.target.name));
        return true;
    }
    case Upgrade::no_verdict:
        *refused =
            outcome(Cli::refused, "refused", QStringLiteral("the unit's records cannot be judged"));
        return true;
    case Upgrade::other_revision:
    case Upgrade::desired_revision:
        return false;
    }
    return false;
}

Outcome check(const Job &job, const DFU::DeviceInfo &info, const char *done_result,
              const QString &done_message)
{
    report(job, "verifying", QStringLiteral("reading the whole image back"), &info);
    const Check result = verify_unit(job.serial, job.target.image, job.dir, progress_of(job));
    if (job.progress)
        job.progress->forget(job.serial);
    if (result.matches)
        return outcome(done, done_result, done_message);
    if (job.stop && job.stop->stopping())
        return interrupted_outcome(QStringLiteral("interrupted while reading the unit back"));
    if (result.read_failed)
        return outcome(check_failed, "check_failed",
                       QStringLiteral("the read-back failed: ") + result.reason);
    return outcome(check_failed, "differs",
                   QStringLiteral("the unit's flash differs from the carried image"));
}

// Waits until the unit `serial` is listed again after its write.
bool wait_for_return(const Job &job)
{
    QElapsedTimer waited;
    waited.start();
    // dfu-util also says it cannot open a unit pulled out while it lists the bus: only a
    // second listing in a row that says so is a unit this user may not open.
    int access_denied_in_a_row = 0;
    for (;;) {
        const Listing listing = look_for_units();
        access_denied_in_a_row = listing.access_denied.isEmpty() ? 0 : access_denied_in_a_row + 1;
        if (std::find(listing.serials.begin(), listing.serials.end(), job.serial) !=
            listing.serials.end())
            return true;
        if (waited.elapsed() >= job.timeout_ms)
            return false;
        if (!pause_unless_stopped(poll_ms, job.stop))
            return false;
    }
}

} // namespace

QString no_access_message(const QString &dfu_util_words)
{
    return QStringLiteral("%1: this user may not open the unit. Install the udev rule "
                          "70-kelvora-updater.rules (the package does), then unplug the unit "
                          "and plug it in again.")
        .arg(dfu_util_words.isEmpty() ? QStringLiteral("dfu-util cannot open the unit")
                                      : dfu_util_words);
}

Outcome interrupted_outcome(const QString &message)
{
    return outcome(interrupted, "interrupted", message);
}

bool pause_unless_stopped(int ms, const StopState *stop)
{
    QElapsedTimer clock;
    clock.start();
    while (!(stop && stop->stopping())) {
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return true;
        QThread::msleep(ulong(std::min<qint64>(left, 50)));
    }
    return false;
}

Event unit_event(const DFU::DeviceInfo &info, const Target &target)
{
    (void)target;
    Event event;
    event.event = QStringLiteral("unit");
    event.serial = info.serial;
    event.product = info.OTP_info.product_name();
    event.revision = info.FW_revision;
    return event;
}

Found wait_for_single_unit(int timeout_ms, const StopState *stop)
{
    QElapsedTimer waited;
    waited.start();
    // dfu-util also says it cannot open a unit pulled out while it lists the bus: only a
    // second listing in a row that says so is a unit this user may not open.
    int access_denied_in_a_row = 0;
    for (;;) {
        const Listing listing = look_for_units();
        access_denied_in_a_row = listing.access_denied.isEmpty() ? 0 : access_denied_in_a_row + 1;
        if (!listing.ran)
            return Found{QString(),
                         outcome(no_access, "helper_failed",
                                 QStringLiteral("the unit listing failed: ") + listing.failure)};
        if (listing.serials.size() > 1)
            return Found{QString(),
                         outcome(several_units, "several_units",
                                 QStringLiteral("%1 units are connected; connect one only")
                                     .arg(listing.serials.size()))};
        if (listing.serials.size() == 1 && listing.one_unit)
            return Found{listing.serials.front(), Outcome()};
        if (listing.serials.size() == 1)
            return Found{QString(), outcome(refused, "refused",
                                            QStringLiteral("a DFU device that is not the units' "
                                                           "bootloader is connected"))};
        if (access_denied_in_a_row >= 2 ||
            (access_denied_in_a_row == 1 && waited.elapsed() >= timeout_ms))
            return Found{QString(),
                         outcome(no_access, "no_access", no_access_message(listing.access_denied))};
        if (waited.elapsed() >= timeout_ms)
            return Found{QString(), outcome(no_unit, "no_unit",
                                            QStringLiteral("no unit in DFU mode is connected"))};
        if (!pause_unless_stopped(poll_ms, stop))
            return Found{QString(), interrupted_outcome(
                                        QStringLiteral("interrupted while waiting for a unit"))};
    }
}

// Reads the unit and judges it; false with *failed set when it cannot be served.
bool read_and_judge(const Job &job, DFU::DeviceInfo *info, Upgrade::Verdict *verdict,
                    Outcome *failed)
{
    if (!read(job, info, failed))
        return false;
    report(job, "unit", QString(), info);
    *verdict = Upgrade::judge(*info, job.target.type, job.target.revision);
    return !refuse(job, *info, *verdict, failed);
}

Outcome verify_unit_only(const Job &job)
{
    DFU::DeviceInfo info;
    Upgrade::Verdict verdict = Upgrade::no_verdict;
    Outcome failed;
    if (!read_and_judge(job, &info, &verdict, &failed))
        return failed;
    return check(job, info, "verified", QStringLiteral("the unit's flash holds the carried image"));
}

Outcome upgrade_unit(const Job &job)
{
    DFU::DeviceInfo info;
    Upgrade::Verdict verdict = Upgrade::no_verdict;
    Outcome failed;
    if (!read_and_judge(job, &info, &verdict, &failed))
        return failed;
    if (verdict == Upgrade::desired_revision && !job.force_write)
        return check(job, info, "verified",
                     QStringLiteral("already runs %1; the flash holds the carried image")
                         .arg(job.target.revision));

    if (job.confirm && !job.confirm(info))
        return outcome(usage, "declined", QStringLiteral("not confirmed; nothing written"));
    if (job.stop && job.stop->stopping())
        return interrupted_outcome(QStringLiteral("interrupted; nothing written"));
    if (!same_unit_still_there(job.serial, info, job.dir))
        return outcome(no_unit, "unit_changed",
                       QStringLiteral("the unit is no longer the one judged; nothing written"));

    report(job, "writing", QStringLiteral("writing %1").arg(job.target.revision), &info);
    DFU::CommandResult written;
    if (job.stop)
        ++job.stop->writes;
    written = write_unit(job.serial, job.target.image, progress_of(job));
    if (job.stop)
        --job.stop->writes;
    if (job.progress)
        job.progress->forget(job.serial);
    if (written.exit_code != 0 && job.stop && job.stop->requests.load() > 1)
        return interrupted_outcome(QStringLiteral(
            "the write was cancelled; the unit stays in its bootloader and must be written "
            "again"));
    if (written.exit_code != 0)
        return outcome(write_failed, "write_failed",
                       QStringLiteral("the write failed: ") + DFU::failure_reason(written));
    if (job.stop && job.stop->stopping())
        return interrupted_outcome(
            QStringLiteral("interrupted after the write; the unit is not verified"));

    report(job, "waiting", QStringLiteral("waiting for the unit to come back"), &info);
    if (!wait_for_return(job))
        return job.stop && job.stop->stopping()
                   ? interrupted_outcome(
                         QStringLiteral("interrupted after the write; the unit is not verified"))
                   : outcome(check_failed, "not_verified",
                             QStringLiteral("written, but the unit did not come back within "
                                            "%1 s; it is not verified")
                                 .arg(job.timeout_ms / 1000));

    DFU::DeviceInfo after;
    if (!read(job, &after, &failed))
        return failed.exit_code == interrupted
                   ? failed
                   : outcome(check_failed, "not_verified",
                             QStringLiteral("written, but the unit cannot be read again: ") +
                                 failed.message);
    report(job, "unit", QString(), &after);
    return check(job, after, "upgraded",
                 QStringLiteral("upgraded to %1 and verified").arg(job.target.revision));
}

} // namespace Cli
