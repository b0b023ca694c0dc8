// Test-side helpers for the virtual DFU bus: a private bus directory with
// units in it, and the environment under which a child process (dfu-util or
// the whole program) reaches those units instead of real hardware.
#pragma once

#include "file_io.h"

#include <QByteArray>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vdfu_harness
{

QString library_dir();   // holds the stand-in libusb-1.0.so.0
QString tool_path();     // the vdfu tool
QString dfu_util_path(); // the carried dfu-util 0.9, unchanged
// Debian 12's dfu-util 0.11, unpacked by scripts/bootstrap test for the tests only.
QString test_dfu_util_path();
// Made by the firmware generator: the pair the program carries (firmware.bin,
// firmware.dfu) and an older revision of it (older.bin).
QString firmware_path(const QString &file_name);

struct UnitSetup {
    QString name;
    QString serial;   // empty: derived from the name
    QByteArray flash; // content from 0x08000000; the rest reads erased
    QByteArray otp;   // up to 528 bytes; the rest reads 0xFF
    QString timing = QStringLiteral("fast");
    int reconnect_ms = -1; // delay before a unit that left comes back, -1: never
    bool plugged = true;
};

// A unit named `name` with the given memories.
UnitSetup unit(const QString &name, const QByteArray &flash = QByteArray(),
               const QByteArray &otp = QByteArray(), int reconnect_ms = -1);

struct Run {
    int exit_code = -1; // -1: did not start, crashed or timed out
    QByteArray out;
    QByteArray err;
};

class Bus
{
  public:
    Bus();
    bool valid() const { return dir_.isValid(); }
    QString dir() const { return dir_.path(); }

    bool create(const UnitSetup &unit) const;
    Run tool(const QStringList &args) const;
    bool tool_ok(const QStringList &args) const;

    // Reads the unit's memories directly, not through USB.
    QByteArray flash(const QString &unit, int size) const;
    QByteArray otp(const QString &unit) const;
    QMap<QString, QString> state(const QString &unit) const;
    bool plugged(const QString &unit) const;
    // Whether anything was ever erased or programmed on the unit through USB.
    bool written(const QString &unit) const;

    // LD_LIBRARY_PATH, LD_BIND_NOW and the bus directory on top of base.
    QProcessEnvironment
    environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // The same variables in this process's environment, for the children it starts
    // (this process itself has loaded its libraries already).
    void export_environment() const;
    // One run of the carried dfu-util against this bus.
    Run dfu_util(const QStringList &args, int timeout_ms = 120000,
                 const QString &working_dir = QString()) const;
    // Another program (another dfu-util, a Python client) against this bus.
    Run client(const QString &program, const QStringList &args, int timeout_ms = 120000) const;

  private:
    Run run(const QString &program, const QStringList &args, int timeout_ms,
            const QString &working_dir) const;
    QTemporaryDir dir_;
};

// An OTP area with one product record at offset 0; a negative type gives a blank area.
QByteArray make_otp(int product_type);

// A firmware image of `size` bytes with its information block where the carried image
// has it, made by the one firmware-block writer.
QByteArray make_firmware(int product_type, const QString &revision, int size = 4096,
                         const QString &name = QStringLiteral("R6"));

} // namespace vdfu_harness
