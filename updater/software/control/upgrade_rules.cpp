/*
 * Holds the decisions on whether a unit may be written, and the guarded calls that write and
 * verify it. judge turns the records into a verdict and next_step looks up what follows from it.
 * write_allowed and confirm_unit_before_write are separate checks that write_firmware does not
 * make itself, so callers must pass them first.
 */
#include "control/upgrade_rules.h"

#include "app/log.h"
#include "app/support_misc.h"

#include <QCoreApplication>
#include <QDebug>

namespace Upgrade
{

namespace
{

// The valid and blank flags count as well as the contents, so a record that was readable when
// judged and is not now is a different one.
bool same_record(const Device::OTP_Info &a, const Device::OTP_Info &b)
{
    return a.valid == b.valid && a.blank == b.blank && a.product.type == b.product.type &&
           a.product.spare == b.product.spare && a.product.raw_type == b.product.raw_type &&
           a.tail == b.tail;
}

} // namespace

// The order of the tests decides: a blank product record gets its own verdict even when info is
// not valid, and the revision is compared only once the product is known to match.
Verdict judge(const DFU::DeviceInfo &info, Device::Type desired_type,
              const QString &desired_revision)
{
    if (info.OTP_info.blank)
        return blank_record;
    if (!info.valid)
        return no_verdict;
    if (info.device_type != desired_type)
        return other_product;
    return info.FW_revision == desired_revision ? Verdict::desired_revision
                                                : Verdict::other_revision;
}

// Rows are found by their verdict, not by position. The two columns differ for a blank record
// alone.
const VerdictRule verdict_rules[5] = {
    {no_verdict, Next::refuse, Next::refuse},
    {blank_record, Next::refuse, Next::offer_write},
    {other_product, Next::refuse, Next::refuse},
    {other_revision, Next::offer_write, Next::offer_write},
    {desired_revision, Next::verify, Next::verify},
};

// force_write turns verify into offer_write and leaves a refusal as it is. A verdict without a row
// is refused.
Next next_step(Verdict verdict, bool force_write, bool service_build)
{
    for (const VerdictRule &rule : verdict_rules) {
        if (rule.verdict != verdict)
            continue;
        const Next next = service_build ? rule.in_service_build : rule.next;
        return force_write && next == Next::verify ? Next::offer_write : next;
    }
    return Next::refuse;
}

bool write_allowed(const DFU::DeviceInfo &info)
{
    return info.valid && (!info.OTP_info.blank || have_service_build());
}

bool confirm_unit_before_write(const DFU::Runner &runner, const QString &serial,
                               const DFU::DeviceInfo &decided_on, const QString &otp_file)
{
    // Without a serial any attached unit would answer.
    if (serial.isEmpty()) {
        qCWarning(Log::control) << "No write: the unit to be written has no serial";
        return false;
    }
    Device::OTP_Info now;
    const DFU::CommandResult read = DFU::read_OTP_Info(runner, serial, &now, otp_file);
    // A run cut off as hung is rejected whatever its exit code, since its record may be
    // incomplete.
    if (read.exit_code != 0 || read.hung) {
        qCWarning(Log::control) << "No write: the product record of unit" << serial
                                << "could not be read again:" << DFU::failure_reason(read);
        return false;
    }
    if (!same_record(now, decided_on.OTP_info)) {
        qCWarning(Log::control).noquote()
            << "No write: unit" << serial << "now holds another product record:" << QString(now);
        return false;
    }
    return true;
}

DFU::CommandResult write_firmware(const DFU::Runner &runner, const QString &serial,
                                  const QString &image, const DFU::ProgressSink &progress)
{
    // Without a serial dfu-util would write whichever unit is attached.
    if (serial.isEmpty()) {
        // The refusal takes the form of a run that could not start, so callers handle it like any
        // other failed run.
        DFU::CommandResult refused;
        refused.exit_code = DFU::start_failed_exit_code;
        refused.error_output = QCoreApplication::translate(
            "unit_session", "No unit serial given: nothing was written");
        qCWarning(Log::control).noquote() << refused.error_output;
        return refused;
    }
    return DFU::write_FW_to_device(runner, image, serial, progress);
}

DFU::CheckResult verify_firmware(const DFU::Runner &runner, const QString &serial,
                                 const QString &image, const QString &uploaded,
                                 const DFU::ProgressSink &progress)
{
    return DFU::check_FW_on_device(runner, image, uploaded, serial, progress);
}

} // namespace Upgrade
