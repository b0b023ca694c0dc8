#include "dfu/device_scan.h"

#include "dfu/dfu_command.h"
#include "dfu/dfu_util_parser.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

namespace DFU
{

ScanResult make_scan()
{
    const CommandResult result = run_command(list, {});
    // A failed listing counts as no unit; the runner has logged it already.
    if (result.exit_code != 0)
        return ScanResult{};
    warn_if_unit_cannot_be_opened(result.output);
    return scan_for_devices(result.output);
}

bool lists_unopenable_unit(const QString &listing)
{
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
    if (listing == previous)
        return;
    previous = listing;
    if (lists_unopenable_unit(listing))
        qWarning().noquote()
            << "A unit in DFU mode is connected but cannot be opened (its serial reads UNKNOWN)."
            << "Most likely this user has no access to USB device 0483:df11:"
            << "install the udev rule 70-kelvora-updater.rules (the package does) and replug the "
               "unit.";
}

ScanResult scan_for_devices(QString listing)
{
    const DfuUtilParser parser(listing);
    ScanResult result;
    for (const QString &serial : parser.serials)
        result.devices.push_back(DeviceItem{serial});
    if (parser.status == DfuUtilParser::one_dfu_device)
        result.status = 0;
    return result;
}

} // namespace DFU
