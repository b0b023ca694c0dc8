#pragma once

#include <QString>
#include <QVector>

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

// Median of the values; NaN for none. Even counts take the mean of the middle two.
double median(QVector<double> values);

} // namespace bench
