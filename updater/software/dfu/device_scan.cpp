/*
 * Lists the DFU devices on the bus with dfu-util and turns the listing into one verdict for the
 * front ends. A run's standard output is classified by the parser, while refused access is picked
 * out of its standard error. The verdict also needs the listing before it, which the caller keeps
 * between calls. The warning functions remember what they saw last, under a mutex, so that steady
 * polling does not repeat a message.
 */
#include "dfu/device_scan.h"

#include "app/log.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_util.h"
#include "dfu/dfu_util_parser.h"
#include "dfu/firmware_transfer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

namespace DFU
{

Q_LOGGING_CATEGORY(access_log, "kelvora.access")

ScanResult make_scan(const Runner &runner)
{
    const CommandResult result = runner.run({list, QString(), {}, OutputSink()});
    const QString denied = access_denied_line(result.error_output);
    // Called for failed runs as well, so the remembered access state follows every listing.
    warn_if_access_denied(denied);
    // A failed listing counts as no unit; the runner has logged it already.
    if (result.exit_code != 0) {
        // Keeps the defaults of status 1 and no devices, so a caller that looks only at these sees
        // no unit.
        ScanResult failed;
        failed.exit_code = result.exit_code;
        failed.hung = result.hung;
        failed.access_denied = denied;
        failed.failure = failure_reason(result);
        failed.cancelled = runner.runs_cancelled();
        return failed;
    }
    warn_if_unit_cannot_be_opened(result.output);
    ScanResult scan = scan_for_devices(result.output);
    scan.access_denied = denied;
    return scan;
}

bool lists_unopenable_unit(const QString &listing)
{
    // The multiline option lets ^ match at each line start, and the dot does not cross lines, so
    // the serial has to belong to the same device line.
    static const QRegularExpression unopened(
        QStringLiteral("^Found DFU: \\[0483:df11\\] .*serial=\"UNKNOWN\""),
        QRegularExpression::MultilineOption);
    return unopened.match(listing).hasMatch();
}

void warn_if_unit_cannot_be_opened(const QString &listing)
{
    static QMutex mutex;
    static QString previous;
    QMutexLocker lock(&mutex);
    // The whole text is compared: any change in the listing, such as another device appearing,
    // lets the warning come again.
    if (listing == previous)
        return;
    previous = listing;
    if (lists_unopenable_unit(listing))
        qCWarning(Log::dfu).noquote()
            << "A unit in DFU mode is connected but cannot be opened (its serial reads UNKNOWN)."
            << "Most likely this user has no access to USB device 0483:df11:"
            << "install the udev rule 70-kelvora-updater.rules (the package does) and replug the "
               "unit; a login without a local seat (over SSH, for example) needs membership in "
               "the group plugdev.";
}

QString access_denied_line(const QString &error_output)
{
    // dfu-util 0.9 does not list a unit it may not open; it says so on standard error only.
    static const QRegularExpression denied(
        QStringLiteral("^dfu-util: Cannot open DFU device 0483:df11\\s*$"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = denied.match(error_output);
    return match.hasMatch() ? match.captured(0).trimmed() : QString();
}

void warn_if_access_denied(const QString &line)
{
    static QMutex mutex;
    static bool denied = false;
    QMutexLocker lock(&mutex);
    // Both sides are the same when nothing changed: with access refused in ten listings in a row,
    // only the first one logs.
    if (denied == !line.isEmpty())
        return;
    denied = !line.isEmpty();
    if (denied)
        qCWarning(access_log).noquote()
            << "A unit in DFU mode is connected but this user may not open it (" + line + ")."
            << "Install the package, or the udev rule 70-kelvora-updater.rules, and replug the "
               "unit; a login without a local seat (over SSH, for example) needs membership in "
               "the group plugdev.";
    else
        qCInfo(access_log) << "dfu-util no longer reports a unit it cannot open";
}

ScanResult scan_for_devices(QString listing)
{
    const DfuUtilParser parser(listing);
    ScanResult result;
    for (size_t i = 0; i < parser.serials.size(); ++i)
        result.devices.push_back(DeviceItem{parser.serials[i], parser.alternates.at(i) == 4});
    result.listing = parser.status;
    if (parser.status == DfuUtilParser::one_dfu_device)
        result.status = 0;
    return result;
}

QString BusVerdict::serial() const
{
    return bus == Bus::one_unit && !units.empty() ? units.front().serial : QString();
}

bool BusVerdict::lists(const QString &serial) const
{
    // The serial alone is not enough, since `units` also holds DFU devices that are not this
    // bootloader.
    for (const DeviceItem &unit : units)
        if (unit.serial == serial && unit.bootloader)
            return true;
    return false;
}

BusVerdict bus_verdict(const ScanResult &listing, const ScanResult &before)
{
    BusVerdict verdict;
    verdict.units = listing.devices;
    // Has to come before the exit code test: make_scan() reports a hang together with a non-zero
    // exit code, which would otherwise read as a helper that cannot run.
    if (listing.hung) {
        verdict.bus = Bus::run_hung;
        verdict.detail =
            QCoreApplication::translate("dfu", "dfu-util did not finish listing the units");
        return verdict;
    }
    if (listing.exit_code != 0) {
        // At shutdown every run fails this way on purpose.
        if (listing.cancelled)
            return verdict;
        // The most specific explanation wins: what helper_problem() says, then a failed start,
        // then the reason of the run itself.
        verdict.bus = Bus::helper_cannot_run;
        verdict.detail = dfu_util::helper_problem();
        if (verdict.detail.isEmpty())
            verdict.detail =
                listing.exit_code == start_failed_exit_code
                    ? QCoreApplication::translate("dfu", "dfu-util could not be started")
                    : listing.failure;
        return verdict;
    }
    // Stands before the access test, so one usable unit is served even when dfu-util was refused
    // another device.
    if (listing.status == 0 && listing.devices.size() == 1) {
        verdict.bus = Bus::one_unit;
        return verdict;
    }
    if (!listing.access_denied.isEmpty()) {
        // The first refusal after a listing without one gives `unsettled`, the next in a row
        // `no_access`; a listing without the line in between starts this over.
        verdict.bus = before.access_denied.isEmpty() ? Bus::unsettled : Bus::no_access;
        verdict.detail = listing.access_denied;
        return verdict;
    }
    // Any other status leaves the default, `no_unit`.
    if (listing.listing == DfuUtilParser::multiple_dfu_devices)
        verdict.bus = Bus::several_units;
    else if (listing.listing == DfuUtilParser::invalid_dfu_device)
        verdict.bus = Bus::not_this_bootloader;
    return verdict;
}

BusVerdict list_bus(const Runner &runner, ScanResult *before)
{
    const ScanResult listing = make_scan(runner);
    // Must run before *before is overwritten; otherwise the listing would be compared with itself
    // and a single refusal would already read as `no_access`.
    const BusVerdict verdict = bus_verdict(listing, *before);
    *before = listing;
    return verdict;
}

} // namespace DFU
