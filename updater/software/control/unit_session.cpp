#include "control/unit_session.h"

#include "app/files.h"
#include "dfu/device_scan.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace Upgrade
{

namespace
{

// How often a unit that left is looked for.
constexpr int return_poll_ms = 250;

Step failed(Outcome outcome, const QString &reason)
{
    Step step;
    step.outcome = outcome;
    step.reason = reason;
    return step;
}

QString product_of(const DFU::DeviceInfo &info)
{
    const QString name = info.OTP_info.product_name();
    return name.isEmpty() ? QStringLiteral("type %1").arg(int(info.device_type)) : name;
}

// Sleeps `ms`, in short pieces so that a stop is not held up; false when one came.
bool pause_unless_stopped(int ms, const std::function<bool()> &stopped)
{
    QElapsedTimer clock;
    clock.start();
    while (!(stopped && stopped())) {
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return true;
        QThread::msleep(ulong(std::min<qint64>(left, 50)));
    }
    return false;
}

} // namespace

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
    session->info = DFU::DeviceInfo();
    const DFU::DeviceItem item{session->serial};
    const DFU::CommandResult run =
        DFU::read_device_info(&item, &session->info, session->files.otp, session->files.fw_info);
    session->info.serial = session->serial;
    if (run.exit_code == 0)
        return Step();
    Step step = failed(Outcome::unreadable, DFU::failure_reason(run));
    step.hung = run.hung;
    step.output = run.output;
    return step;
}

Verdict judge(const Session &session)
{
    return Upgrade::judge(session.info, session.target.type, session.target.revision);
}

Next next_step(Verdict verdict, bool force_write)
{
    switch (verdict) {
    case other_revision:
        return Next::offer_write;
    case Verdict::desired_revision:
        return force_write ? Next::offer_write : Next::verify;
    case no_verdict:
    case blank_record:
    case other_product:
        break;
    }
    return Next::refuse;
}

Step refusal(const Session &session)
{
    switch (judge(session)) {
    case blank_record:
        return failed(Outcome::refused,
                      QStringLiteral("the unit's product record is blank; it is not written"));
    case other_product:
        return failed(Outcome::refused,
                      QStringLiteral("the unit is another product (%1); the carried firmware is "
                                     "for %2")
                          .arg(product_of(session.info), session.target.name));
    case no_verdict:
        return failed(Outcome::refused, QStringLiteral("the unit's records cannot be judged"));
    case other_revision:
    case Verdict::desired_revision:
        break;
    }
    return Step();
}

Step may_write(const Session &session)
{
    if (write_allowed(session.info))
        return Step();
    return failed(Outcome::refused,
                  session.info.OTP_info.blank
                      ? QStringLiteral("this build does not write a unit with a blank record")
                      : QStringLiteral("the unit's records were not read"));
}

Step confirm_record(const Session &session)
{
    if (confirm_unit_before_write(session.serial, session.info, session.files.otp))
        return Step();
    return failed(Outcome::unit_changed,
                  QStringLiteral("the unit is no longer the one judged; nothing written"));
}

Step write(const Session &session, const DFU::ProgressSink &progress)
{
    const DFU::CommandResult written =
        write_firmware(session.serial, session.target.image, progress);
    if (written.exit_code == 0 && !written.hung)
        return Step();
    Step step = failed(Outcome::write_failed, DFU::failure_reason(written));
    step.hung = written.hung;
    step.output = written.output;
    if (written.hung || written.exit_code < 0)
        return step;
    // A unit that takes the whole image leaves its bootloader before it answers the last
    // status request, and dfu-util calls that a failure. One still listed was not written
    // whole; a listing that did not run tells nothing.
    const DFU::ScanResult scan = DFU::make_scan();
    const DFU::BusVerdict bus = DFU::bus_verdict(scan, DFU::ScanResult());
    if (scan.exit_code != 0 || scan.hung || bus.lists(session.serial) ||
        bus.bus == DFU::Bus::unsettled)
        return step;
    qWarning().noquote() << "The unit" << session.serial
                         << "left its bootloader although dfu-util says:"
                         << DFU::failure_reason(written) << "- it is verified when it comes back";
    Step left;
    left.status_lost = true;
    left.reason = DFU::failure_reason(written);
    return left;
}

Step wait_for_return(const Session &session, int timeout_ms, const std::function<bool()> &stopped)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (DFU::bus_verdict(DFU::make_scan(), DFU::ScanResult()).lists(session.serial))
            return Step();
        if (waited.elapsed() >= timeout_ms)
            return failed(Outcome::not_returned,
                          QStringLiteral("written, not verified: the unit did not come back "
                                         "within %1 s. ")
                                  .arg(timeout_ms / 1000) +
                              reconnect_text());
        if (!pause_unless_stopped(return_poll_ms, stopped))
            return failed(Outcome::stopped,
                          QStringLiteral("interrupted after the write; the unit is not verified"));
    }
}

Step verify(const Session &session, const DFU::ProgressSink &progress)
{
    const DFU::CheckResult check =
        verify_firmware(session.serial, session.target.image, session.files.read_back, progress);
    if (check.matches)
        return Step();
    Step step = check.read_failed
                    ? failed(Outcome::check_failed, check.reason)
                    : failed(Outcome::differs,
                             QStringLiteral("the unit's flash differs from the carried image"));
    step.hung = check.hung;
    return step;
}

QString reconnect_text()
{
    return QStringLiteral("To check it, disconnect the unit and reconnect it while holding the "
                          "left knob.");
}

Access unit_access(const QString &serial, const DFU::UnitLock &lock)
{
    if (!lock.held())
        return Access::other_program;
    return DFU::earlier_write(serial) ? Access::earlier_write : Access::free;
}

QString earlier_write_text(const QString &serial)
{
    return QStringLiteral("A write started earlier is still running on unit %1. Wait until it "
                          "has ended; do not disconnect the unit.")
        .arg(serial);
}

QString other_program_text(const QString &serial)
{
    return QStringLiteral("unit %1 is being handled by another program; it is left alone")
        .arg(serial);
}

} // namespace Upgrade
