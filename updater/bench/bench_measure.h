#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <sys/types.h>

// What the bench measures about a process: clock, CPU and memory.
namespace bench
{

// Milliseconds on the monotonic clock, the same clock that the log's "%{time boot}"
// stamps and QElapsedTimer use, so stamps taken in different processes compare.
double monotonic_ms();

// CPU time in milliseconds, user and system.
struct CpuTimes {
    double user_ms = 0;
    double system_ms = 0;
    double total_ms() const { return user_ms + system_ms; }
};
CpuTimes operator-(const CpuTimes &a, const CpuTimes &b);

// Of this process (all threads), and of its children that have ended and been
// waited for (every dfu-util run is waited for before its result is used).
CpuTimes cpu_self();
CpuTimes cpu_children();

// Peak resident memory in KiB from the text of /proc/<pid>/status (VmHWM);
// -1 when the text has no such line.
qint64 peak_rss_kib_from_status(const QString &status_text);
// The same for this process, read now; -1 when /proc is not readable.
qint64 peak_rss_kib_self();

// A child the bench started itself, so that its own CPU and memory can be read
// when it is reaped (QProcess reaps without that record).
struct Child {
    pid_t pid = -1;
    QString error; // why it could not be started
    double start_ms = 0;
};

struct ChildEnd {
    bool exited = false; // else killed by a signal or not waited for
    int exit_code = -1;
    double end_ms = 0;
    CpuTimes cpu;             // the child and every descendant it waited for
    qint64 peak_rss_kib = -1; // of its largest single process
};

// `argv[0]` is searched on PATH; `env` is added to this process's environment
// (NAME=VALUE); standard output goes to `stdout_path` (empty: /dev/null),
// standard error likewise.
Child start_child(const QStringList &argv, const QStringList &env, const QString &stdout_path,
                  const QString &stderr_path = QString());
// Waits at most `limit_ms`; a child still running then is killed and reaped.
ChildEnd wait_child(const Child &child, int limit_ms);

// Median of the values; NaN for none. Even counts take the mean of the middle two.
double median(QVector<double> values);

} // namespace bench
