#include "bench_report.h"

#include "bench_measure.h"

#include <QTextStream>

#include <algorithm>
#include <cmath>

namespace bench
{

double fixed_pauses_ms(int rescan_delay_ms, int poll_interval_ms)
{
    return rescan_delay_ms + 2.0 * poll_interval_ms;
}

static Verdict judge(double value, double limit)
{
    if (!std::isfinite(value))
        return Verdict::no_figure;
    return value <= limit ? Verdict::met : Verdict::missed;
}

Summary summarise(const Figures &f)
{
    const double nan = std::nan("");
    Summary s;
    s.tool_median_ms = median(f.tool_ms);
    s.plain_median_ms = median(f.plain_ms);
    const bool have_plain = std::isfinite(s.plain_median_ms) && s.plain_median_ms > 0;
    s.ratio = have_plain ? s.tool_median_ms / s.plain_median_ms : nan;
    s.overhead_ms = s.tool_median_ms - s.plain_median_ms;
    s.fixed_pauses_ms = fixed_pauses_ms(f.rescan_delay_ms, f.poll_interval_ms);
    s.remainder_ms = s.overhead_ms - s.fixed_pauses_ms;
    s.remainder_percent = have_plain ? 100.0 * s.remainder_ms / s.plain_median_ms : nan;
    s.overhead = judge(s.remainder_percent, max_remainder_percent);

    const bool have_idle = f.idle_wall_ms > 0;
    s.idle_cpu_percent =
        have_idle ? 100.0 * (f.idle_tool_cpu_ms + f.idle_children_cpu_ms) / f.idle_wall_ms : nan;
    s.listings_per_minute = have_idle ? f.idle_listings * 60000.0 / f.idle_wall_ms : nan;
    s.idle = judge(s.idle_cpu_percent, max_idle_cpu_percent);

    s.startup_median_ms = median(f.startup_ms);
    s.startup = judge(s.startup_median_ms, max_startup_ms);

    double peak_kib = 0;
    for (double kib : f.peak_rss_kib)
        peak_kib = std::max(peak_kib, kib);
    s.peak_rss_mb = peak_kib > 0 ? peak_kib * 1024.0 / 1e6 : nan;
    s.memory = judge(s.peak_rss_mb, max_peak_rss_mb);
    return s;
}

QString verdict_text(Verdict verdict)
{
    switch (verdict) {
    case Verdict::met:
        return QStringLiteral("met");
    case Verdict::missed:
        return QStringLiteral("MISSED");
    case Verdict::no_figure:
        break;
    }
    return QStringLiteral("no figure");
}

static QString num(double v, int decimals)
{
    return std::isfinite(v) ? QString::number(v, 'f', decimals) : QStringLiteral("n/a");
}

static QString seconds(double ms)
{
    return num(ms / 1000.0, 2) + QStringLiteral(" s");
}

struct Row {
    QString measure, value, target, verdict;
};

static QVector<Row> rows(const Summary &s)
{
    return {
        {QStringLiteral("Upgrade cycle, tool (median)"), seconds(s.tool_median_ms), QString(),
         QString()},
        {QStringLiteral("Upgrade cycle, plain script (median)"), seconds(s.plain_median_ms),
         QString(), QString()},
        {QStringLiteral("Ratio tool / plain script"), num(s.ratio, 3), QString(), QString()},
        {QStringLiteral("Overhead minus fixed pauses (%1)").arg(seconds(s.fixed_pauses_ms)),
         QStringLiteral("%1 (%2 %)").arg(seconds(s.remainder_ms), num(s.remainder_percent, 2)),
         QStringLiteral("<= %1 % of plain").arg(max_remainder_percent), verdict_text(s.overhead)},
        {QStringLiteral("Idle CPU, tool and dfu-util runs"),
         num(s.idle_cpu_percent, 2) + QStringLiteral(" % of a core"),
         QStringLiteral("<= %1 %").arg(max_idle_cpu_percent), verdict_text(s.idle)},
        {QStringLiteral("Idle listing runs"),
         num(s.listings_per_minute, 1) + QStringLiteral(" per minute"), QString(), QString()},
        {QStringLiteral("Start-up to window shown (median)"),
         num(s.startup_median_ms, 0) + QStringLiteral(" ms"),
         QStringLiteral("<= %1 ms").arg(max_startup_ms), verdict_text(s.startup)},
        {QStringLiteral("Peak resident memory, one cycle"),
         num(s.peak_rss_mb, 1) + QStringLiteral(" MB"),
         QStringLiteral("<= %1 MB").arg(max_peak_rss_mb), verdict_text(s.memory)},
    };
}

QString console_table(const Summary &summary)
{
    const QVector<Row> table = rows(summary);
    int w0 = 7, w1 = 5, w2 = 6;
    for (const Row &r : table) {
        w0 = std::max(w0, int(r.measure.size()));
        w1 = std::max(w1, int(r.value.size()));
        w2 = std::max(w2, int(r.target.size()));
    }
    QString out;
    QTextStream ts(&out);
    auto line = [&](const QString &a, const QString &b, const QString &c, const QString &d) {
        ts << a.leftJustified(w0) << "  " << b.leftJustified(w1) << "  " << c.leftJustified(w2)
           << "  " << d << '\n';
    };
    line(QStringLiteral("Measure"), QStringLiteral("Value"), QStringLiteral("Target"),
         QStringLiteral("Verdict"));
    line(QString(w0, QLatin1Char('-')), QString(w1, QLatin1Char('-')),
         QString(w2, QLatin1Char('-')), QStringLiteral("-------"));
    for (const Row &r : table)
        line(r.measure, r.value, r.target, r.verdict);
    return out;
}

static QString list_of(const QVector<double> &ms)
{
    QStringList parts;
    for (double v : ms)
        parts << num(v / 1000.0, 2);
    return parts.isEmpty() ? QStringLiteral("none")
                           : parts.join(QStringLiteral(", ")) + QStringLiteral(" s");
}

QString markdown_report(const Figures &f, const Summary &s, const QString &timeline_file)
{
    QString out;
    QTextStream ts(&out);
    ts << "# Bench: what the tool costs beside dfu-util\n\n";
    ts << "Taken " << f.date << " on " << f.machine << ", against the virtual bootloader in its "
       << f.timing
       << " timing mode, with the carried dfu-util and the program in real-device mode.\n\n";

    ts << "| Measure | Value | Target | Verdict |\n|---|---|---|---|\n";
    for (const Row &r : rows(s))
        ts << "| " << r.measure << " | " << r.value << " | " << r.target << " | " << r.verdict
           << " |\n";

    ts << "\n## Upgrade cycle\n\n"
       << "The tool's cycle runs from process start to \"Done. Disconnect USB cable.\": the unit "
          "with an older "
          "revision is listed and read, the install button is clicked in-process as soon as the "
          "status line "
          "says \"Connected\", the image is written, the unit comes back, is read again and its "
          "flash is read "
          "back and compared. The plain script runs the same dfu-util commands back to back (list, "
          "OTP read, "
          "information read, write, list until the unit is back, OTP read, information read, "
          "read-back) "
          "and compares the bytes.\n\n";
    if (f.simultaneous)
        ts << "Each round runs the tool and the plain script at the same time, each on a virtual "
              "unit of its own, "
              "so both meet the same conditions of the machine; both mostly wait for the "
              "bootloader. "
              "The idle measurement shares the first round's time.\n\n";
    else
        ts << "The rounds alternate between the tool and the plain script.\n\n";
    ts << "- Tool, per round: " << list_of(f.tool_ms) << "\n";
    ts << "- Plain script, per round: " << list_of(f.plain_ms) << "\n";
    ts << "- Fixed pauses in one cycle: one rescan delay (" << f.rescan_delay_ms
       << " ms) after the write and "
       << "two poll intervals (" << f.poll_interval_ms
       << " ms each) before the worker takes up the write and "
       << "the verification: " << num(s.fixed_pauses_ms, 0) << " ms.\n";
    ts << "- Overhead: " << seconds(s.overhead_ms) << "; without the fixed pauses "
       << seconds(s.remainder_ms) << ", that is " << num(s.remainder_percent, 2)
       << " % of the plain script's time.\n";

    ts << "\n## Timeline of one upgrade\n\n![Timeline](" << timeline_file << ")\n\n";
    if (!f.tool_phases.isEmpty()) {
        ts << "| Tool phase | Start | Length |\n|---|---|---|\n";
        for (const Span &p : f.tool_phases)
            ts << "| " << p.label << " | " << seconds(p.start_ms) << " | " << seconds(p.length_ms())
               << " |\n";
        ts << "\n";
    }
    if (!f.plain_runs.isEmpty()) {
        ts << "| Plain script run | Start | Length |\n|---|---|---|\n";
        for (const Span &p : f.plain_runs)
            ts << "| " << p.label << " | " << seconds(p.start_ms) << " | " << seconds(p.length_ms())
               << " |\n";
        ts << "\n";
    }

    ts << "## Idle\n\nNo unit connected for " << num(f.idle_wall_ms / 1000.0, 1)
       << " s: the tool's own CPU time " << num(f.idle_tool_cpu_ms, 0) << " ms, its dfu-util runs "
       << num(f.idle_children_cpu_ms, 0) << " ms, " << f.idle_listings << " listing runs.\n";

    ts << "\n## Start-up\n\nProcess start to the main window shown (offscreen), per start: "
       << list_of(f.startup_ms) << ".\n";

    ts << "\n## Memory\n\nPeak resident memory of the tool (VmHWM) at the end of each cycle:";
    QStringList mem;
    for (double kib : f.peak_rss_kib)
        mem << num(kib * 1024.0 / 1e6, 1);
    ts << ' '
       << (mem.isEmpty() ? QStringLiteral("none")
                         : mem.join(QStringLiteral(", ")) + QStringLiteral(" MB"))
       << ".\n";

    if (!f.problems.isEmpty()) {
        ts << "\n## Problems while measuring\n\n";
        for (const QString &p : f.problems)
            ts << "- " << p << "\n";
    }
    return out;
}

} // namespace bench
