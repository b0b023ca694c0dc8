/*
 * Passes the front end's requests for one unit on to the DFU and Upgrade functions and reduces
 * their answers to what the front end needs. A listing supplies the serials, and each later call
 * carries one of them. The caller's folder decides where the read-back files go. No state of a
 * unit is kept between calls; only the mutex in read_unit is shared.
 */
#include "cli/unit_link.h"

#include "app/files.h"
#include "control/upgrade_rules.h"
#include "dfu/device_scan.h"
#include "dfu/dfu_util_parser.h"
#include "dfu/firmware_transfer.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <algorithm>

namespace Cli
{

Listing look_for_units()
{
    const DFU::CommandResult run = DFU::run_command(DFU::list, {});
    Listing listing;
    listing.access_denied = DFU::access_denied_line(run.error_output);
    // A failed run is not parsed: serials stays empty and one_unit false, while access_denied is
    // already filled from the error output.
    if (run.exit_code != 0) {
        listing.ran = false;
        listing.failure = DFU::failure_reason(run);
        return listing;
    }
    const DfuUtilParser parsed(run.output);
    // dfu-util prints a line for each alternate setting, so a serial can repeat: A, A, B becomes
    // A, B.
    for (const QString &serial : parsed.serials)
        if (std::find(listing.serials.begin(), listing.serials.end(), serial) ==
            listing.serials.end())
            listing.serials.push_back(serial);
    listing.one_unit = parsed.status == DfuUtilParser::one_dfu_device;
    return listing;
}

DFU::CommandResult read_unit(const QString &serial, const QString &dir, DFU::DeviceInfo *info)
{
    (void)dir;
    // The information read writes fixed files in the working directory: one unit at a time.
    static QMutex shared_files;
    QMutexLocker lock(&shared_files);
    const DFU::DeviceItem item{serial};
    DFU::CommandResult result = DFU::read_device_info(&item, info);
    // Set after the read, so the caller finds the serial it asked for even when the read failed.
    info->serial = serial;
    return result;
}

bool same_unit_still_there(const QString &serial, const DFU::DeviceInfo &decided_on,
                           const QString &dir)
{
    return Upgrade::confirm_unit_before_write(
        serial, decided_on, dir + QLatin1Char('/') + Files::uploaded_OTP_fileName_bin);
}

DFU::CommandResult write_unit(const QString &serial, const QString &image,
                              const ProgressSink &progress)
{
    return Upgrade::write_firmware(serial, image, progress);
}

Check verify_unit(const QString &serial, const QString &image, const QString &dir,
                  const ProgressSink &progress)
{
    const DFU::CheckResult result = Upgrade::verify_firmware(
        serial, image, dir + QLatin1Char('/') + Files::uploaded_FW_fileName_bin, progress);
    Check check;
    check.matches = result.matches;
    check.read_failed = result.read_failed;
    check.reason = result.reason;
    return check;
}

} // namespace Cli
