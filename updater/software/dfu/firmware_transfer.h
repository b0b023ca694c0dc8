#pragma once

#include "dfu/dfu_command.h"
#include "dfu/dfu_progress.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace DFU
{

// Receives each new progress report of a transfer, in the thread that runs it.
using ProgressSink = std::function<void(const Progress &progress)>;

// Why a run failed, for a person: dfu-util's last line on standard error without
// its program name, else what the exit code says. Empty for a run that succeeded.
QString failure_reason(const CommandResult &result);

// Writes the raw image `file` into flash from 0x08000000 and lets the unit
// leave DFU mode. Returns dfu-util's exit code (0 = success).
int download_FW_to_device(const Runner &runner, QString file);

// As download_FW_to_device, addressed to the unit `serial` only, with the run's
// whole result and its progress as it happens.
CommandResult write_FW_to_device(const Runner &runner, const QString &file, const QString &serial,
                                 const ProgressSink &progress = ProgressSink());

// What a download run printed of how far it got.
struct DownloadReport {
    qint64 size = -1;  // the bytes it set out to send ("size = N"); -1 when not printed
    qint64 sent = -1;  // its last progress report; -1 when it printed none
    bool done = false; // it printed "Download done." and "File downloaded successfully"
    bool sent_all() const { return done && size >= 0 && sent == size; }
};

// Reads a download run's standard output.
DownloadReport read_download_report(const QString &output);

// Reads `size` bytes of flash from 0x08000000 into `file`, which is cleared
// first. Returns dfu-util's exit code (0 = success).
int upload_FW_from_device(const Runner &runner, QString file, int size);

// As upload_FW_from_device, addressed to the unit `serial` only, with the run's
// whole result and its progress as it happens.
CommandResult read_FW_from_device(const Runner &runner, const QString &file, int size,
                                  const QString &serial,
                                  const ProgressSink &progress = ProgressSink());

// True when the unit's flash from 0x08000000 holds exactly the bytes of
// `desired`; `uploaded` receives the read-back.
bool upload_and_compare_FW_bin(const Runner &runner, QString desired, QString uploaded);

// The outcome of a verification by full read-back and byte comparison.
struct CheckResult {
    bool matches = false;     // the flash holds exactly the image
    bool read_failed = false; // no comparison was possible: the read-back run failed
    bool hung = false;        // that run was cut off at its hang limit
    QString reason;           // why it failed (failure_reason), empty otherwise
};

// As upload_and_compare_FW_bin, addressed to the unit `serial` only, telling a
// difference from a read-back that failed.
CheckResult check_FW_on_device(const Runner &runner, const QString &desired,
                               const QString &uploaded, const QString &serial,
                               const ProgressSink &progress = ProgressSink());

// Size in bytes, or -1 when the file cannot be opened for reading.
int size_of_binary_file(QString file);

// True when both files can be read in full, are not empty and hold the same bytes.
bool compare_FW_bin_files(QString a, QString b);

} // namespace DFU
