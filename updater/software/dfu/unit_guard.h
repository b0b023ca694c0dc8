#pragma once

#include <QList>
#include <QString>

#include <optional>

// What this user's programs leave for each other about the units they handle, in one
// folder of the user's (the guard folder): a record of every write while it runs, so that a
// program started after one that ended mid-write (killed, crashed, its display gone) knows
// the dfu-util it left still writes the unit; and a lock per unit, so that two programs never
// handle one unit at once. Whoever else could write in that folder could hold units back or
// make a program write through a link, so it is used only when it is this user's alone.
namespace DFU
{

// Where the guard folder is, the same for the window and the front end: in
// $XDG_RUNTIME_DIR when it is set to a folder, else in the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache), named kelvora-updater. Empty when there is neither.
QString unit_guard_path();

// The guard folder, made (mode 0700) when missing; empty when it cannot be used.
QString unit_guard_dir();

// Why the guard folder cannot be used (missing and cannot be made, a link, not a folder,
// another user's, writable by group or others), or empty when it can. The programs handle no
// unit while this says something.
QString unit_guard_problem();

// Records read from the guard folder are this small; anything larger is no record.
constexpr qint64 max_record_size = 4096;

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
// the recorded time (a reused pid does not count), is this user's and a dfu-util, and is no
// child of this program. A record that no longer holds is removed.
std::optional<WriteRecord> earlier_write(const QString &serial);
// Every recorded write that still runs, whatever its unit; removes nothing.
QList<WriteRecord> running_writes();

// How long a lock found taken is asked for again before the unit counts as another
// program's: a child that another thread of this program starts holds a copy of every lock
// open at that moment until it runs its program.
constexpr int unit_lock_patience_ms = 500;

// Holds unit `serial` for this program while it exists, if no other program holds it.
// The kernel drops the lock with the program, however it ends; a program that lets the
// unit go removes the lock file.
class UnitLock
{
  public:
    explicit UnitLock(const QString &serial, int patience_ms = unit_lock_patience_ms);
    ~UnitLock();
    UnitLock(const UnitLock &) = delete;
    UnitLock &operator=(const UnitLock &) = delete;

    // False when another program holds the unit, and when no lock can be taken at all
    // (the guard folder cannot be used), which is logged.
    bool held() const { return fd >= 0; }

  private:
    int fd = -1;
    int dir_fd = -1; // the guard folder, where the lock file is removed again
    QByteArray name;
};

} // namespace DFU
