#pragma once

#include "bench_timeline.h"

#include <QString>
#include <QVector>

// The figures of one bench run, what they come to against the targets, and
// the report that says so.
namespace bench
{

struct Figures {
    QString date;             // when the figures were taken
    QString machine;          // what they were taken on
    QString timing;           // the bootloader's timing mode
    bool simultaneous = true; // each round ran the tool and the plain script at once
    int rescan_delay_ms = 0;
    int poll_interval_ms = 0;

    // Whole upgrade cycles, one value per round.
    QVector<double> tool_ms;
    QVector<double> plain_ms;
    QVector<double> peak_rss_kib; // of the tool, per round

    // No unit connected.
    double idle_wall_ms = 0;
    double idle_tool_cpu_ms = 0;     // the tool's own threads
    double idle_children_cpu_ms = 0; // its dfu-util runs
    int idle_listings = 0;

    QVector<double> startup_ms;

    // One cycle of each, for the timeline.
    QVector<Span> tool_phases;
    QVector<Span> plain_runs;

    QStringList problems; // what went wrong while measuring
};

enum class Verdict { met, missed, no_figure };

struct Summary {
    double tool_median_ms = 0;
    double plain_median_ms = 0;
    double ratio = 0;             // tool / plain
    double overhead_ms = 0;       // tool - plain
    double fixed_pauses_ms = 0;   // the pauses the worker is set to take in one cycle
    double remainder_ms = 0;      // overhead - fixed pauses
    double remainder_percent = 0; // of the plain script's time
    Verdict overhead = Verdict::no_figure;

    double idle_cpu_percent = 0; // of one core
    double listings_per_minute = 0;
    Verdict idle = Verdict::no_figure;

    double startup_median_ms = 0;
    Verdict startup = Verdict::no_figure;

    double peak_rss_mb = 0; // the highest of the rounds, 10^6 bytes
    Verdict memory = Verdict::no_figure;
};

// Targets the figures are held against.
constexpr double max_remainder_percent = 5.0;
constexpr double max_idle_cpu_percent = 1.0;
constexpr double max_startup_ms = 500.0;
constexpr double max_peak_rss_mb = 60.0;

// One upgrade cycle waits once before it scans again after the write and, twice,
// one poll interval before the worker takes up a command (the write, the verification).
double fixed_pauses_ms(int rescan_delay_ms, int poll_interval_ms);

Summary summarise(const Figures &figures);

// A plain-text table for the terminal.
QString console_table(const Summary &summary);

// The whole report; `timeline_file` is the picture's file name beside it.
QString markdown_report(const Figures &figures, const Summary &summary,
                        const QString &timeline_file);

QString verdict_text(Verdict verdict);

} // namespace bench
