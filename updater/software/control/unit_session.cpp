/*
 * Takes one unit through its upgrade by way of a shared Session. read_records fills session->info,
 * which the judging, permission and confirmation steps then read without asking the unit for its
 * firmware block again. A verification leaves flash_differs behind and a repair cut short leaves
 * repair_left; the next write turns either into sector runs and otherwise sends the whole image.
 * Steps that can fail hand back a Step whose outcome the caller must look at before going on,
 * since no step here starts the next one. A write that ends well still needs wait_for_return and
 * then verify before the unit counts as checked.
 */
#include "control/unit_session.h"

#include "app/files.h"
#include "app/log.h"
#include "control/session_history.h"
#include "control/time_left.h"
#include "device/fw_info.h"
#include "dfu/device_scan.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace Upgrade
{

namespace
{

// How often a unit that left is looked for.
constexpr int return_poll_ms = 250;

// Sets just the outcome and the reason. sent and size stay at -1 and hung at false, so a caller
// that knows more of the failed run has to add it afterwards.
Step failed(Outcome outcome, const QString &reason)
{
    Step step;
    step.outcome = outcome;
    step.reason = reason;
    return step;
}

// A type without a name in the product table is shown by its number, so that a refusal still says
// which product was found.
QString product_of(const DFU::DeviceInfo &info)
{
    const QString name = info.OTP_info.product_name();
    return name.isEmpty() ? QStringLiteral("type %1").arg(int(info.device_type)) : name;
}

} // namespace

// Asks `stopped` before the first sleep and again after each piece, so a stop that comes during
// the last piece still gives false. With ms = 120 the pieces are about 50, 50 and 20. An empty
// `stopped` never stops the pause, and ms = 0 returns true at once unless a stop is already
// wanted.
bool pause_unless_stopped(int ms, const std::function<bool()> &stopped)
{
    QElapsedTimer clock;
    clock.start();
    while (!(stopped && stopped())) {
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return true;
        // In short pieces, so that a stop is not held up.
        QThread::msleep(ulong(std::min<qint64>(left, 50)));
    }
    return false;
}

// The name comes from a ProductInfo that holds nothing but the type, which is enough for the table
// lookup. The name inside the information block stands in when the table gives none.
Target carried_target(const QString &image)
{
    const Device::FW_Info &carried = DFU::desired_FW_Info();
    Device::ProductInfo product;
    product.type = carried.product.type;
    Target target;
    target.type = carried.product.type;
    target.revision = carried.revision;
    target.name = product.product_name();
    if (target.name.isEmpty())
        target.name = carried.name;
    target.image = image;
    return target;
}

UnitFiles files_in(const QString &dir)
{
    const QString prefix = dir + QLatin1Char('/');
    return UnitFiles{prefix + Files::uploaded_OTP_fileName_bin,
                     prefix + Files::uploaded_FW_info_fileName_bin,
                     prefix + Files::uploaded_FW_fileName_bin};
}

Step read_records(Session *session)
{
    // Taken before the dfu-util runs, so the history gets the time the step began. The judgement
    // and a refusal that follows from it share this time.
    const QDateTime started = QDateTime::currentDateTimeUtc();
    // Has to come before the record_step calls below; after them, the unit's last record could be
    // the one made by this very call.
    recall_last_record(session);
    // Emptied first so that a failed read cannot leave the records of an earlier read behind for
    // judge or may_write.
    session->info = DFU::DeviceInfo();
    const DFU::DeviceItem item{session->serial};
    const DFU::CommandResult run = DFU::read_device_info(
        *session->runner, &item, &session->info, session->files.otp, session->files.fw_info);
    session->info.serial = session->serial;
    // A readable unit gives ok even when its verdict is a refusal. The refusal is recorded here,
    // but the caller learns of it by asking next_step and refusal itself.
    if (run.exit_code == 0) {
        const Verdict verdict = judge(*session);
        record_step(*session, History::Step::judged, verdict_word(verdict), QString(), started);
        if (next_step(verdict) == Next::refuse)
            record_step(*session, History::Step::refusal, QStringLiteral("refused"),
                        refusal(*session).reason, started);
        return Step();
    }
    // Tested ahead of the general failure, because the run failed in both cases and only this flag
    // tells a protected unit from one that could not be read for another reason.
    if (session->info.read_protected) {
        const QString why =
            QCoreApplication::translate("unit_session", "the unit is read-protected (") +
            DFU::failure_reason(run) + QLatin1Char(')');
        record_step(*session, History::Step::judged, QStringLiteral("read_protected"), why,
                    started);
        return failed(Outcome::read_protected, why);
    }
    record_step(*session, History::Step::judged, QStringLiteral("unreadable"),
                DFU::failure_reason(run), started);
    Step step = failed(Outcome::unreadable, DFU::failure_reason(run));
    step.hung = run.hung;
    step.output = run.output;
    return step;
}

Verdict judge(const Session &session)
{
    return Upgrade::judge(session.info, session.target.type, session.target.revision);
}

// Goes by the verdict alone and does not ask next_step. A blank record is therefore refused here
// in a service build too, although verdict_rules offers the write there, so ask for the reason
// only after next_step has given refuse.
Step refusal(const Session &session)
{
    switch (judge(session)) {
    case blank_record:
        return failed(Outcome::refused,
                      QCoreApplication::translate(
                          "unit_session", "the unit's product record is blank; it is not written"));
    case other_product:
        return failed(
            Outcome::refused,
            QCoreApplication::translate("unit_session",
                                        "the unit is another product (%1); the carried firmware is "
                                        "for %2")
                .arg(product_of(session.info), session.target.name));
    case no_verdict:
        return failed(Outcome::refused, QCoreApplication::translate(
                                            "unit_session", "the unit's records cannot be judged"));
    case other_revision:
    case Verdict::desired_revision:
        break;
    }
    return Step();
}

// A second gate beside the verdict: it looks at whether the records were read and whether the
// product record is blank, not at the product. Passing it does not replace judge.
Step may_write(const Session &session)
{
    if (write_allowed(session.info))
        return Step();
    const Step refused = failed(
        Outcome::refused,
        session.info.OTP_info.blank
            ? QCoreApplication::translate("unit_session",
                                          "this build does not write a unit with a blank record")
            : QCoreApplication::translate("unit_session", "the unit's records were not read"));
    record_step(session, History::Step::refusal, QStringLiteral("refused"), refused.reason,
                QDateTime::currentDateTimeUtc());
    return refused;
}

// A missing serial, a failed read and a differing record all end as unit_changed; the log tells
// them apart. For a whole image, write does not repeat this check, so it belongs directly before
// that call. A repair makes the same check itself before its runs.
Step confirm_record(const Session &session)
{
    if (confirm_unit_before_write(*session.runner, session.serial, session.info, session.files.otp))
        return Step();
    return failed(Outcome::unit_changed,
                  QCoreApplication::translate(
                      "unit_session", "the unit is no longer the one judged; nothing written"));
}

namespace
{

// A file that cannot be opened gives the same empty array as an empty file, so callers cannot tell
// the two apart.
QByteArray read_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The runs of a repair, when the session calls for one and it can be planned; none for a
// write of the whole image.
std::vector<DFU::SectorRun> repair_runs(const Session &session, const QByteArray &image)
{
    // Runs left over from a repair cut short come first and are taken as they are, without a new
    // plan. verify_once drops them when a newer read-back shows a difference, and then the plan
    // below is made from that read-back.
    if (!session.repair_left.empty())
        return session.repair_left;
    if (!session.flash_differs)
        return {};
    // The plan rests on the read-back file of the last verification, so that file must still be
    // the one that set flash_differs. An empty plan is not an error: write_once then takes the
    // whole-image way.
    const std::vector<DFU::SectorRun> plan = DFU::repair_plan(
        image, read_bytes(session.files.read_back),
        DFU::read_flash_layout(*session.runner, session.serial), Device::block_offset(image));
    if (plan.empty())
        qCInfo(Log::control).noquote()
            << "No sector plan for unit" << session.serial << ": the whole image is written";
    return plan;
}

// Chooses between one whole-image run and a repair, then turns the result of the last run into a
// Step. Recording is left to write, so the returns in here need no history calls of their own.
Step write_once(Session *session, const DFU::ProgressSink &progress)
{
    const QByteArray image = read_bytes(session->target.image);
    // Must come before the two resets below, since repair_runs decides by flash_differs and
    // repair_left. It returns its own copy of the runs, which clearing the session's list does not
    // touch.
    const std::vector<DFU::SectorRun> repair = repair_runs(*session, image);
    // What was read back no longer tells what the flash holds once anything is written.
    session->flash_differs = false;
    session->repair_left.clear();
    DFU::CommandResult written;
    // The run that ended the write, and what came before it.
    qint64 run_size = image.size();
    bool run_leaves = true;
    qint64 before = 0;
    qint64 size = image.size();
    bool changed = false;
    if (repair.empty()) {
        written = write_firmware(*session->runner, session->serial, session->target.image,
                                 with_time_left(progress, write_time(image.size())));
    } else {
        qCInfo(Log::control).noquote()
            << "Repairing unit" << session->serial << ":" << repair.size() - 1
            << "differing sectors, then the one with the information block";
        // Counts the completed runs, which also makes it the index of the first run not completed.
        int done = 0;
        // Each run names only the serial: the unit written must be the unit judged, so its
        // product record is read again before every run, as before the first.
        const DFU::RunGate same_unit = [session, &changed] {
            // Kept outside the gate because the result of write_sectors alone would not show
            // whether a run failed or the gate refused it. The check after the write needs that
            // difference.
            changed = !confirm_unit_before_write(*session->runner, session->serial, session->info,
                                                 session->files.otp);
            return !changed;
        };
        written = DFU::write_sectors(*session->runner, image, repair,
                                     QFileInfo(session->files.read_back).absolutePath() +
                                         QLatin1Char('/') + Files::repair_sector_fileName_bin,
                                     session->serial, with_time_left(progress, repair_time(repair)),
                                     &done, same_unit);
        // Take runs of 2048, 2048 and 1000 bytes, so size is 5096. If the second run fails, done
        // is 1, before is 2048 and run_size is 2048; with 512 bytes reported sent, the step says
        // 2560 of 5096.
        size = 0;
        for (const DFU::SectorRun &run : repair)
            size += run.length;
        // After a complete repair done equals the number of runs, one past the end; the limit
        // keeps the index on the last run. The list is not empty in this branch, so the
        // subtraction cannot wrap.
        const size_t last = std::min(size_t(done), repair.size() - 1);
        for (size_t i = 0; i < last; ++i)
            before += repair[i].length;
        run_size = repair[last].length;
        run_leaves = repair[last].leave;
        // The run that failed is at index done, so it is kept together with those after it. In the
        // example above, the second and third runs are left for the next write.
        if (written.exit_code != 0 || written.hung)
            session->repair_left.assign(repair.begin() + done, repair.end());
    }
    // Judged by the size of the ending run, not of the whole operation, because dfu-util's account
    // is of one run.
    const WriteEnding ending = write_ending(written, run_size, run_leaves);
    const DFU::DownloadReport report = DFU::read_download_report(written.output);
    Step step;
    step.size = size;
    // A missing report is -1 and would take a byte off the sum: 2048 bytes of earlier runs must
    // stay 2048, not become 2047. The -1 is given back just below when no earlier run completed
    // either.
    step.sent = before + std::max<qint64>(report.sent, 0);
    if (report.sent < 0 && before == 0)
        step.sent = -1;
    if (ending == WriteEnding::written) {
        session->repair_left.clear();
        step.sent = size;
        return step;
    }
    // Set before the status_lost case, whose outcome stays ok but whose reason write puts into the
    // history.
    step.reason = DFU::failure_reason(written);
    if (ending == WriteEnding::status_lost) {
        qCWarning(Log::control).noquote()
            << "dfu-util sent the whole image to unit" << session->serial
            << "but lost its answer to the final status request:" << step.reason
            << "- it is verified when it comes back";
        // The failed exit code has put the last run back on the list above. It is taken off again,
        // so that the unit is not rewritten before its read-back has told what it holds.
        session->repair_left.clear();
        step.status_lost = true;
        return step;
    }
    // The general failure comes first and the cases below replace it. Their order matters: a
    // changed unit is looked at last and so wins over a stop by the user.
    step.outcome = Outcome::write_failed;
    step.hung = written.hung;
    step.output = written.output;
    // Only an explicit request of the user cuts a write short: it did not crash.
    if (written.cancelled) {
        step.outcome = Outcome::stopped;
        step.reason = QCoreApplication::translate(
            "unit_session", "stopped by the user; the unit must be written again");
    }
    if (changed) {
        // The runs left were planned for the unit that has gone.
        session->repair_left.clear();
        step.outcome = Outcome::unit_changed;
        step.reason = QCoreApplication::translate(
            "unit_session", "the unit is no longer the one judged; nothing more written");
    }
    return step;
}

} // namespace

// Doubt falls on the side of incomplete. status_lost needs a leaving run, a full count, the
// expected size and dfu-util's exact words; a report of 251904 of 627548 bytes, or any other error
// text, stays incomplete.
WriteEnding write_ending(const DFU::CommandResult &run, qint64 size, bool leave)
{
    if (run.exit_code == 0 && !run.hung)
        return WriteEnding::written;
    // Only dfu-util's own failure after its own account of a whole image: a crash, a kill or
    // a run that never started says nothing of what the unit took.
    if (!leave || run.hung || run.exit_code <= 0)
        return WriteEnding::incomplete;
    const DFU::DownloadReport report = DFU::read_download_report(run.output);
    if (report.sent_all() && report.size == size &&
        DFU::failure_reason(run) == QLatin1String("Error during download get_status"))
        return WriteEnding::status_lost;
    return WriteEnding::incomplete;
}

// Counts on the size that write_once sets. In a Step made by failed both numbers are still -1.
QString how_far_text(const Step &step)
{
    if (step.sent < 0)
        return QCoreApplication::translate("unit_session",
                                           "dfu-util reported no progress of %1 bytes")
            .arg(step.size);
    return QCoreApplication::translate("unit_session", "dfu-util reported %1 of %2 bytes sent")
        .arg(step.sent)
        .arg(step.size);
}

// Makes one history record for each write, whichever way write_once ended. A lost final status is
// recorded as written, with dfu-util's words as the detail, because its outcome is ok.
Step write(Session *session, const DFU::ProgressSink &progress)
{
    const QDateTime started = QDateTime::currentDateTimeUtc();
    const Step step = write_once(session, progress);
    if (step.ok())
        record_step(*session, History::Step::write, QStringLiteral("written"),
                    step.status_lost
                        ? QCoreApplication::translate("unit_session",
                                                      "the whole image was sent, then dfu-util "
                                                      "said: ") +
                              step.reason
                        : QString(),
                    started);
    else
        record_step(*session, History::Step::write,
                    step.outcome == Outcome::unit_changed ? QStringLiteral("unit_changed")
                    : step.outcome == Outcome::stopped    ? QStringLiteral("stopped")
                                                          : QStringLiteral("write_failed"),
                    step.reason + QStringLiteral("; ") + how_far_text(step), started);
    return step;
}

// Lists the bus before looking at the time, so even a timeout of 0 gives the unit one chance. The
// limit is tested between listings, and the wait can outlast it by the length of a listing and a
// pause.
Step wait_for_return(const Session &session, int timeout_ms, const std::function<bool()> &stopped)
{
    QElapsedTimer waited;
    waited.start();
    DFU::ScanResult before;
    for (;;) {
        if (DFU::list_bus(*session.runner, &before).lists(session.serial))
            return Step();
        // The write itself has ended well by now, so the outcome says that the check is missing,
        // not that the write failed. The seconds shown are rounded down: 1500 ms reads as 1 s.
        if (waited.elapsed() >= timeout_ms)
            return failed(Outcome::not_returned,
                          QCoreApplication::translate(
                              "unit_session", "written, not verified: the unit did not come back "
                                              "within %1 s. ")
                                  .arg(timeout_ms / 1000) +
                              reconnect_text());
        if (!pause_unless_stopped(return_poll_ms, stopped))
            return failed(
                Outcome::stopped,
                QCoreApplication::translate(
                    "unit_session", "interrupted after the write; the unit is not verified"));
    }
}

namespace
{

// Leaves the read-back in session->files.read_back, where repair_runs looks for it when the next
// write plans its sectors.
Step verify_once(Session *session, const DFU::ProgressSink &progress)
{
    const DFU::CheckResult check = verify_firmware(
        *session->runner, session->serial, session->target.image, session->files.read_back,
        with_time_left(progress, read_back_time(QFileInfo(session->target.image).size())));
    // A failed read-back does not count as a difference, since its file is no basis for a sector
    // plan. It also resets the flag of an earlier verification, whose file this run was told to
    // write over.
    session->flash_differs = !check.matches && !check.read_failed;
    // The read-back tells better than the plan of a repair cut short what is left to write.
    if (session->flash_differs)
        session->repair_left.clear();
    if (check.matches)
        return Step();
    Step step =
        check.read_failed
            ? failed(Outcome::check_failed, check.reason)
            : failed(Outcome::differs,
                     QCoreApplication::translate(
                         "unit_session", "the unit's flash differs from the carried image"));
    step.hung = check.hung;
    return step;
}

} // namespace

// The reason is recorded for check_failed alone; for the other two results the word itself says
// what happened.
Step verify(Session *session, const DFU::ProgressSink &progress)
{
    const QDateTime started = QDateTime::currentDateTimeUtc();
    const Step step = verify_once(session, progress);
    record_step(*session, History::Step::verification,
                step.ok() ? QStringLiteral("verified")
                          : (step.outcome == Outcome::differs ? QStringLiteral("differs")
                                                              : QStringLiteral("check_failed")),
                step.outcome == Outcome::check_failed ? step.reason : QString(), started);
    return step;
}

// Also appended to the messages of wait_for_return and earlier_write_ended_text, which therefore
// end their own part with a space.
QString reconnect_text()
{
    return QCoreApplication::translate(
        "unit_session", "To check it, disconnect the unit and reconnect it while holding the "
                        "left knob.");
}

// The lock is looked at first: while another program holds it, whether an earlier write still runs
// is not asked. Holding the lock is not enough by itself, because a write can outlive the program
// that started it.
Access unit_access(const QString &serial, const DFU::UnitLock &lock)
{
    if (!lock.held())
        return Access::other_program;
    return DFU::earlier_write(serial) ? Access::earlier_write : Access::free;
}

QString earlier_write_text(const QString &serial)
{
    return QCoreApplication::translate(
               "unit_session", "A write started earlier is still running on unit %1. Wait until it "
                               "has ended; do not disconnect the unit.")
        .arg(serial);
}

QString earlier_write_ended_text(const QString &serial)
{
    // The serial is put in before the reconnect text is joined on, so the replacement touches the
    // first part alone.
    return QCoreApplication::translate(
               "unit_session",
               "An earlier program has written unit %1; this program checks it once "
               "it is listed again. ")
               .arg(serial) +
           reconnect_text();
}

QString other_program_text(const QString &serial)
{
    return QCoreApplication::translate(
               "unit_session", "unit %1 is being handled by another program; it is left alone")
        .arg(serial);
}

} // namespace Upgrade
