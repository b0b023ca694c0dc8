#pragma once

#include <QList>
#include <QString>

#include <optional>

// What this user's programs leave for each other about the units they handle, in the
// user's runtime directory: a record of every write while it runs, so that a program
// started after one that ended mid-write (killed, crashed, its display gone) knows the
// dfu-util it left still writes the unit; and a lock per unit, so that two programs never
// handle one unit at once.
namespace DFU
{

// The directory of the records and locks: $XDG_RUNTIME_DIR/kelvora-updater, else the
// user's cache directory; made (mode 0700) when missing. Empty when none can be made.
QString unit_guard_dir();

// A write as the runner recorded it when it started dfu-util.
struct WriteRecord {
    qint64 pid = -1;
    qint64 started = -1; // the process's start time as the kernel gives it (clock ticks)
    QString serial;
    QString workdir; // the working directory the write runs from
};

// The start time of process `pid` (field 22 of /proc/PID/stat); -1 when there is none.
qint64 process_start_time(qint64 pid);

// Records the write of unit `serial` that process `pid` has just started.
void record_write(qint64 pid, const QString &serial, const QString &workdir);
// Removes the record of that write once its process has ended.
void forget_write(qint64 pid, const QString &serial);

// The recorded write of unit `serial` that still runs: its process is alive, started at
// the recorded time (a reused pid does not count) and is a dfu-util, and is no child of
// this program. A record that no longer holds is removed.
std::optional<WriteRecord> earlier_write(const QString &serial);
// Every recorded write that still runs, whatever its unit; removes nothing.
QList<WriteRecord> running_writes();

// Holds unit `serial` for this program while it exists, if no other program holds it.
// The kernel drops the lock with the program, however it ends.
class UnitLock
{
  public:
    explicit UnitLock(const QString &serial);
    ~UnitLock();
    UnitLock(const UnitLock &) = delete;
    UnitLock &operator=(const UnitLock &) = delete;

    // False only when another program holds the unit; true also where no lock can be
    // made at all (no runtime or cache directory), which is logged.
    bool held() const { return !taken_elsewhere; }

  private:
    int fd = -1;
    bool taken_elsewhere = false;
};

} // namespace DFU
