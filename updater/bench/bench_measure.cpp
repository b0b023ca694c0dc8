#include "bench_measure.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <sys/resource.h>

namespace bench
{

double monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

CpuTimes operator-(const CpuTimes &a, const CpuTimes &b)
{
    return {a.user_ms - b.user_ms, a.system_ms - b.system_ms};
}

static double to_ms(const timeval &tv)
{
    return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec) / 1000.0;
}

static CpuTimes cpu_of(int who)
{
    rusage ru{};
    if (getrusage(who, &ru) != 0)
        return {};
    return {to_ms(ru.ru_utime), to_ms(ru.ru_stime)};
}

CpuTimes cpu_self()
{
    return cpu_of(RUSAGE_SELF);
}

CpuTimes cpu_children()
{
    return cpu_of(RUSAGE_CHILDREN);
}

qint64 peak_rss_kib_from_status(const QString &status_text)
{
    static const QRegularExpression line(QStringLiteral("^VmHWM:\\s*(\\d+)\\s*kB\\s*$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(status_text);
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

qint64 peak_rss_kib_self()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    return peak_rss_kib_from_status(QString::fromUtf8(f.readAll()));
}

double median(QVector<double> values)
{
    if (values.isEmpty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

} // namespace bench
