#pragma once

#include "dfu/dfu_command.h"
#include "dfu/dfu_util_parser.h"

#include <QLoggingCategory>
#include <QString>

#include <vector>

namespace DFU
{

// One unit found by a scan.
struct DeviceItem {
    QString serial;         // as listed: hexadecimal digits, case kept
    bool bootloader = true; // listed with the units' bootloader's four alternate settings
};

struct ScanResult {
    int status = 1;                  // 0: exactly one valid unit; 1 otherwise
    std::vector<DeviceItem> devices; // one per collected serial, listing order

    // Why the listing shows no unit that can be served, for telling the user.
    DfuUtilParser::Status listing = DfuUtilParser::no_dfu_device;
    int exit_code = 0;      // of the listing run
    bool hung = false;      // the listing run was cut off at its hang limit
    QString access_denied;  // dfu-util's "Cannot open DFU device" line, empty when absent
    QString failure;        // why the listing run failed, empty when it ran
    bool cancelled = false; // it failed because every run is being cancelled (shutdown)
};

// What the bus shows, for every front end alike.
enum class Bus {
    no_unit,             // nothing to serve (also while a unit comes or goes)
    one_unit,            // exactly one unit of this bootloader
    several_units,       // more than one DFU device
    not_this_bootloader, // one DFU device, but not the units' bootloader
    no_access,           // this user may not open a unit (two listings in a row say so)
    unsettled,           // dfu-util could not open a unit once: the next listing tells
    helper_cannot_run,   // the listing itself did not run
    run_hung,            // the listing was cut off at its hang limit
};

struct BusVerdict {
    Bus bus = Bus::no_unit;
    std::vector<DeviceItem> units; // every DFU device listed, in listing order
    QString detail;                // dfu-util's words or why it did not run, where known

    // The one unit to serve; empty unless bus is one_unit.
    QString serial() const;
    // Whether `serial` is listed as a unit of this bootloader, whatever else is listed.
    bool lists(const QString &serial) const;
};

// The one reading of a listing. `before` is the listing just before it: dfu-util also says
// it cannot open a unit that is unplugged while it lists the bus, so only two listings in
// a row that say so mean a unit this user may not open.
BusVerdict bus_verdict(const ScanResult &listing, const ScanResult &before);

// Lists the bus once (make_scan) and reads the listing with *before, which then becomes
// this listing, for the next call.
BusVerdict list_bus(const Runner &runner, ScanResult *before);

// Runs the listing command once and classifies its output.
ScanResult make_scan(const Runner &runner);

// Classifies a listing without running anything.
ScanResult scan_for_devices(QString listing);

// Whether the listing shows the bootloader with its strings unread ("UNKNOWN"):
// dfu-util could open the unit but not read its strings.
bool lists_unopenable_unit(const QString &listing);

// Warns about an unopenable unit in `listing`, but only once for a listing that
// stays the same from one poll to the next.
void warn_if_unit_cannot_be_opened(const QString &listing);

// dfu-util's line saying it may not open a bootloader (on Linux nearly always for
// lack of access to the USB device); empty when the listing's standard error has none.
QString access_denied_line(const QString &error_output);

// Warns when dfu-util starts or stops saying it cannot open a unit, once per change, in
// access_log: a front end that reports no access in its own words may leave that out.
void warn_if_access_denied(const QString &line);
Q_DECLARE_LOGGING_CATEGORY(access_log)

} // namespace DFU
