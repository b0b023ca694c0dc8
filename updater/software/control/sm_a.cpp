#include "control/sm_a.h"

#include "app/log.h"
#include "control/unit_session.h"
#include "dfu/device_scan.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>

#include <atomic>

namespace
{

// Number of the trace action that ran last; 0 until the first one.
std::atomic<int> last_trace_action{0};

void trace_action(const QString &name, int number)
{
    if (last_trace_action.load() == 0 ||
        (name != QLatin1String("NoDevConn") && name != QLatin1String("scanning")))
        qCDebug(Log::control) << QString(QStringLiteral("SM_A: /sig_") + name);
    last_trace_action.store(number);
}

} // namespace

SM_A::SM_A(QString desired_FW_path_dfu, QString desired_FW_path_bin, QString uploaded_FW_path_bin,
           const DFU::Runner &runner, QObject *parent)
    : QThread(parent), runner(runner), desired_FW_path_dfu(std::move(desired_FW_path_dfu)),
      desired_FW_path_bin(std::move(desired_FW_path_bin)),
      uploaded_FW_path_bin(std::move(uploaded_FW_path_bin))
{
    session.runner = &this->runner;
    // Runs at the moment of emission, so the copy is the record of exactly the
    // unit being announced, whoever receives the signal later.
    connect(this, &SM_A::sig_DevConn, this, &SM_A::hand_over, Qt::DirectConnection);
    qCDebug(Log::control) << "SM_A created";
}

SM_A::~SM_A()
{
    do_stop();
    qCDebug(Log::control) << "SM_A: Waiting in dtor";
    wait();
}

void SM_A::set_command(Command command)
{
    QMutexLocker lock(&mutex);
    this->command = command;
    command_unit = announced_unit;
    stop_wake.wakeAll();
}

void SM_A::set_command(Command command, quint64 unit)
{
    QMutexLocker lock(&mutex);
    this->command = command;
    command_unit = unit;
    stop_wake.wakeAll();
}

SM_A::Command SM_A::get_command() const
{
    QMutexLocker lock(&mutex);
    return command;
}

void SM_A::do_stop()
{
    QMutexLocker lock(&mutex);
    stop_requested = true;
    stop_wake.wakeAll();
}

bool SM_A::is_writing() const
{
    QMutexLocker lock(&mutex);
    return writing;
}

bool SM_A::is_stopping() const
{
    QMutexLocker lock(&mutex);
    return stop_requested;
}

DFU::DeviceInfo SM_A::connected_device_info(quint64 *unit) const
{
    QMutexLocker lock(&mutex);
    if (unit)
        *unit = announced_unit;
    return announced_info;
}

void SM_A::enable_debug_output()
{
    qCInfo(Log::control) << "SM_A: Adding connections to show debug output (state transitions)";
    const auto trace = [this](void (SM_A::*signal)(), const char *name) {
        const QString text = QString::fromLatin1(name);
        connect(
            this, signal, this, [text] { trace_action(text, 1); }, Qt::DirectConnection);
    };
    trace(&SM_A::sig_NoDevConn, "NoDevConn");
    trace(&SM_A::sig_scanning, "scanning");
    trace(&SM_A::sig_readingInfo, "readingInfo");
    trace(&SM_A::sig_DevConn, "DevConn");
    trace(&SM_A::sig_FwDownloading, "FwDownloading");
    trace(&SM_A::sig_FwDownloaded, "FwDownloaded");
    trace(&SM_A::sig_FwUploading, "FwUploading");
    trace(&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers");
    trace(&SM_A::sig_FwUploadedMatches, "FwUploadedMatches");
}

void SM_A::hand_over()
{
    QMutexLocker lock(&mutex);
    announced_info = device_info;
    active_unit = ++announced_unit;
}

// The unit read last is no longer the connected one: a command still pending
// was meant for it and must not reach the next one.
void SM_A::forget_unit()
{
    Command dropped = none;
    {
        QMutexLocker lock(&mutex);
        active_unit = 0;
        std::swap(dropped, command);
    }
    report_dropped(dropped, "the unit is no longer connected");
}

void SM_A::report_dropped(Command dropped, const char *reason)
{
    if (dropped == none)
        return;
    qCWarning(Log::control) << "SM_A: command" << dropped << "dropped:" << reason;
    // The state machine waits for the outcome of a verification; one that could
    // not be made counts as a difference.
    if (dropped == upload_and_compare)
        emit sig_FwUploadedDiffers();
}

// Takes the pending command; true when it was given for the connected unit.
bool SM_A::take_command(Command *taken)
{
    QMutexLocker lock(&mutex);
    *taken = command;
    command = none;
    return active_unit != 0 && command_unit == active_unit;
}

// dfu-util addresses whatever unit is attached, so the listing is checked
// right before a command that reads or writes the flash.
bool SM_A::unit_still_listed()
{
    return look_at_bus().serial() == current_serial;
}

// Sleeps, but wakes at once for a stop request so that shutdown is not held up,
// and with `until_command` for a command, so that a click is not kept waiting.
void SM_A::pause(int ms, bool until_command)
{
    QMutexLocker lock(&mutex);
    const QDeadlineTimer deadline(ms > 0 ? ms : 0);
    while (!stop_requested && !(until_command && command != none) && !deadline.hasExpired())
        stop_wake.wait(&mutex, deadline);
}

// The write must not begin once a stop was asked for; from here on a stop waits for it.
bool SM_A::start_writing()
{
    QMutexLocker lock(&mutex);
    if (stop_requested)
        return false;
    writing = true;
    return true;
}

void SM_A::keep_history(const History::Setup &setup)
{
    history = std::make_unique<History::Recorder>(setup);
}

void SM_A::emit_progress(const DFU::Progress &progress)
{
    emit sig_Progress(progress.percent, progress.phase, progress.bytes, progress.seconds_left);
}

void SM_A::download_firmware()
{
    emit sig_A5_entered();
    emit sig_FwDownloading();
    const Upgrade::Step written =
        Upgrade::write(&session, [this](const DFU::Progress &p) { emit_progress(p); });
    {
        QMutexLocker lock(&mutex);
        writing = false;
    }
    if (!written.ok()) {
        qCWarning(Log::control).noquote()
            << "The write of unit" << current_serial << "did not complete:" << written.reason;
        if (written.hung)
            report_problem(run_hung, written.reason);
        emit sig_FwDownloadFailed(written.reason);
    }
    emit sig_FwDownloaded();
}

void SM_A::verify_firmware()
{
    emit sig_A6_entered();
    emit sig_FwUploading();
    const Upgrade::Step check =
        Upgrade::verify(&session, [this](const DFU::Progress &p) { emit_progress(p); });
    if (check.ok()) {
        qCDebug(Log::control) << "Uploaded FW matches";
        emit sig_FwUploadedMatches();
        return;
    }
    qCDebug(Log::control) << "Uploaded FW does not match";
    if (check.outcome == Upgrade::Outcome::check_failed) {
        qCWarning(Log::control).noquote()
            << "The read-back of unit" << current_serial << "failed:" << check.reason;
        if (check.hung)
            report_problem(run_hung, check.reason);
        emit sig_FwCheckFailed(check.reason);
    }
    emit sig_FwUploadedDiffers();
}

void SM_A::report_problem(Problem problem, const QString &detail)
{
    if (problem == reported_problem && detail == reported_detail)
        return;
    reported_problem = problem;
    reported_detail = detail;
    emit sig_BusProblem(problem, detail);
}

// Lists the bus once and reads the listing with the one before it.
DFU::BusVerdict SM_A::look_at_bus()
{
    return DFU::list_bus(runner, &last_scan);
}

// Why the bus shows no unit that can be served; no_problem for one unit or none.
void SM_A::report_bus(const DFU::BusVerdict &verdict)
{
    switch (verdict.bus) {
    case DFU::Bus::unsettled:
        return;
    case DFU::Bus::run_hung:
        report_problem(run_hung, verdict.detail);
        return;
    case DFU::Bus::helper_cannot_run:
        report_problem(helper_cannot_run, verdict.detail);
        return;
    case DFU::Bus::no_access:
        report_problem(no_access, verdict.detail);
        return;
    case DFU::Bus::several_units:
        report_problem(several_units);
        return;
    case DFU::Bus::not_this_bootloader:
        report_problem(not_this_bootloader);
        return;
    case DFU::Bus::no_unit:
    case DFU::Bus::one_unit:
        // At shutdown every run fails on purpose; that clears nothing.
        if (!is_stopping())
            report_problem(no_problem);
        return;
    }
}

// A7: true when the faulty unit has gone (or the listing changed), false on stop.
bool SM_A::wait_while_listed()
{
    for (;;) {
        pause(poll_interval_ms);
        if (is_stopping())
            return false;
        const DFU::BusVerdict verdict = look_at_bus();
        if (verdict.serial() != current_serial) {
            report_bus(verdict);
            return true;
        }
    }
}

// True once this program may handle the unit: no other program holds it and no write
// left by an ended one still runs on it. Until then only the bus is listed; false when the
// unit has gone or a stop was asked for.
bool SM_A::take_unit(const QString &serial)
{
    for (;;) {
        // Another lock of this program on the unit would itself count as another program's.
        unit_lock.reset();
        auto lock = std::make_unique<DFU::UnitLock>(serial);
        const Upgrade::Access access = Upgrade::unit_access(serial, *lock);
        // Kept while an earlier write ends, so that no third program starts on the unit.
        unit_lock = lock->held() ? std::move(lock) : nullptr;
        if (access == Upgrade::Access::free) {
            if (reported_problem == earlier_write || reported_problem == other_program)
                report_problem(no_problem);
            return true;
        }
        const Problem problem =
            access == Upgrade::Access::earlier_write ? earlier_write : other_program;
        if (reported_problem != problem) {
            // The window tells it where no unit is being served.
            emit sig_NoDevConn();
            qCInfo(Log::control).noquote()
                << "Unit" << serial
                << (problem == earlier_write ? "is still being written by a program that has ended"
                                             : "is being handled by another program")
                << ": no dfu-util run addresses it meanwhile";
        }
        report_problem(problem, serial);
        pause(poll_interval_ms);
        if (is_stopping())
            return false;
        const DFU::BusVerdict verdict = look_at_bus();
        if (verdict.serial() != serial) {
            unit_lock.reset();
            report_bus(verdict);
            return false;
        }
    }
}

void SM_A::run()
{
    // The unit is let go when the work ends, however run() returns: the history's last
    // tries at the end of the program hold no unit from another program.
    struct LetGo {
        std::unique_ptr<DFU::UnitLock> &lock;
        ~LetGo() { lock.reset(); }
    } let_go{unit_lock};
    bool first_pass = true;
    for (;;) {
        emit sig_A0_entered();
        current_serial.clear();
        unit_lock.reset();

        emit sig_A1_entered();
        if (is_stopping())
            return;
        forget_unit();
        device_info = DFU::DeviceInfo();
        emit sig_NoDevConn();
        if (!first_pass)
            pause(rescan_delay_ms);
        first_pass = false;
        if (is_stopping())
            return;

        for (;;) {
            emit sig_A2_entered();
            emit sig_scanning();
            const DFU::BusVerdict verdict = look_at_bus();
            report_bus(verdict);
            if (verdict.bus != DFU::Bus::one_unit)
                break;

            const DFU::DeviceItem unit = verdict.units.front();
            if (unit.serial != current_serial) {
                forget_unit();
                current_serial = unit.serial;
                if (!take_unit(unit.serial)) {
                    if (is_stopping())
                        return;
                    break;
                }
                emit sig_readingInfo();
                emit sig_NoDevConn();
                // Another unit may replace the one read before without a pass
                // through A1; nothing of the old record may survive.
                session = Upgrade::Session();
                session.runner = &runner;
                session.serial = unit.serial;
                session.target.image = desired_FW_path_bin;
                session.target.type = desired_type;
                session.target.revision = desired_revision;
                session.history = history.get();
                session.files.read_back = uploaded_FW_path_bin;
                const Upgrade::Step read = Upgrade::read_records(&session);
                device_info = session.info;
                if (!read.ok()) {
                    report_problem(read.hung ? run_hung
                                   : read.outcome == Upgrade::Outcome::read_protected
                                       ? read_protected_unit
                                       : unreadable_unit,
                                   read.reason);
                    emit sig_DeviceError(read.output);
                    emit sig_A7_entered();
                    emit sig_scanning();
                    if (!wait_while_listed())
                        return;
                    break;
                }
                emit sig_DevConn();
            }

            emit sig_A4_entered();
            if (is_stopping())
                return;
            pause(poll_interval_ms, true);
            if (is_stopping())
                return;

            Command next = none;
            const bool for_this_unit = take_command(&next);
            if (next == none)
                continue;
            if (!for_this_unit) {
                report_dropped(next, "it was given for another unit");
                break;
            }
            if (!unit_still_listed()) {
                report_dropped(next, "the unit changed");
                break;
            }

            if (next == download) {
                const Upgrade::Step allowed = Upgrade::may_write(session);
                if (!allowed.ok()) {
                    report_dropped(next, qPrintable(allowed.reason));
                    break;
                }
                // The unit may have been swapped for one with the same serial since it was read.
                if (!Upgrade::confirm_record(session).ok()) {
                    report_dropped(next, "the unit changed");
                    break;
                }
                if (!start_writing()) {
                    report_dropped(next, "the worker is stopping");
                    return;
                }
                download_firmware();
                break;
            }

            if (is_stopping())
                return;
            verify_firmware();
        }
    }
}
