#pragma once

#include "bench_timeline.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

// The figures of one bench run, what they come to against their floors and
// targets, and the report and the machine-readable record that say so.
namespace bench
{

struct Machine {
    QString cpu;
    int cores = 0;
    QString os;
    QString kernel;
    QString qt;
};
QString machine_text(const Machine &machine);

// One idle measurement: the tool waiting with a set of units, and beside it,
// in the same run, a shell loop running the same listing with the same pause.
struct IdleFigures {
    double wall_ms = 0;
    double tool_cpu_ms = 0;     // the tool's own threads
    double children_cpu_ms = 0; // its dfu-util runs
    int listings = 0;
    double loop_wall_ms = 0;
    double loop_cpu_ms = 0; // the loop and its dfu-util runs
    int loop_listings = 0;
    // The floor: a launcher that only spawns the same listing with the same pause.
    double spawn_wall_ms = 0;
    double spawn_cpu_ms = 0; // the launcher and its dfu-util runs
    int spawn_listings = 0;
};

struct Figures {
    QString date; // when the figures were taken
    Machine machine;
    QString timing;           // the bootloader's timing mode
    bool simultaneous = true; // each round ran the tool and the plain script at once
    int rescan_delay_ms = 0;
    int poll_interval_ms = 0;

    // Whole upgrade cycles, one value per round.
    QVector<double> tool_ms;
    QVector<double> plain_ms;
    QVector<double> peak_rss_kib;   // of the tool, per round
    QVector<double> peak_rss_x_kib; // of the tool over a cycle on an X display (Xvfb)

    IdleFigures idle;           // no unit
    IdleFigures idle_two_units; // two units listed

    // Process start to the first frame of the window, per start.
    QVector<double> first_frame_ms;
    QVector<double> hello_first_frame_ms;
    QVector<double> first_frame_cpu_ms; // CPU up to it
    QVector<double> hello_first_frame_cpu_ms;
    // The same on an X display (Xvfb); `x_note` says why there are none.
    QVector<double> first_frame_x_ms;
    QVector<double> hello_first_frame_x_ms;
    QString x_note;

    // CPU of one listing in simulator mode, per listing.
    QVector<double> simulator_listing_cpu_ms;
    QVector<double> dfu_util_listing_cpu_ms; // the bare dfu-util listing, in turn with it

    // parallel_units upgraded at once by the command-line front end, and one upgrade
    // alone in the same run; `parallel_note` says why there are no such figures.
    QVector<double> parallel_ms;
    QVector<double> single_ms;
    QString parallel_note;
    // The write phase of that single upgrade (the whole image), and of the front end's
    // repair of a unit that differs in one 128 KB sector.
    QVector<double> full_write_ms;
    QVector<double> repair_write_ms;

    // One cycle of each, for the timeline.
    QVector<Span> tool_phases;
    QVector<Span> plain_runs;

    QStringList problems; // what went wrong while measuring
};

enum class Verdict { met, missed, no_figure };

struct IdleSummary {
    double tool_listings_per_minute = 0;
    double tool_cpu_ms_per_minute = 0; // the tool and its dfu-util runs
    double loop_listings_per_minute = 0;
    double loop_cpu_ms_per_listing = 0;
    // The loop's cost at the tool's own rate, so that a few listings more or
    // fewer in the measured time do not move the ratio.
    double loop_cpu_ms_per_minute = 0;
    double ratio = 0;
    Verdict verdict = Verdict::no_figure;
    double spawn_listings_per_minute = 0;
    double spawn_cpu_ms_per_listing = 0;
    double spawn_cpu_ms_per_minute = 0; // at the tool's rate, as the loop's
    double spawn_ratio = 0;
    Verdict spawn_verdict = Verdict::no_figure;
};

struct Summary {
    double tool_median_ms = 0;
    double plain_median_ms = 0;
    double felt_overhead_s = 0; // tool - plain, pauses included
    Verdict overhead = Verdict::no_figure;

    IdleSummary idle;
    IdleSummary idle_two_units;

    double first_frame_median_ms = 0;
    double hello_first_frame_median_ms = 0;
    double first_frame_ratio = 0;
    double first_frame_cpu_median_ms = 0;
    double hello_first_frame_cpu_median_ms = 0;
    double first_frame_cpu_ratio = 0; // beside the figure: the same by CPU
    Verdict first_frame = Verdict::no_figure;
    double first_frame_x_median_ms = 0;
    double hello_first_frame_x_median_ms = 0;
    double first_frame_x_ratio = 0;
    Verdict first_frame_x = Verdict::no_figure;

    double simulator_listing_cpu_ms = 0; // median
    double dfu_util_listing_cpu_ms = 0;  // median
    Verdict simulator_listing = Verdict::no_figure;

    double peak_rss_mb = 0; // the highest of the rounds, 10^6 bytes
    Verdict memory = Verdict::no_figure;
    double peak_rss_x_mb = 0;
    Verdict memory_x = Verdict::no_figure;

    double parallel_median_ms = 0;
    double single_median_ms = 0;
    double parallel_ratio = 0; // all at once / one alone
    Verdict parallel = Verdict::no_figure;

    double full_write_median_ms = 0;
    double repair_write_median_ms = 0;
    double repair_ratio = 0; // repair / whole image
    Verdict repair = Verdict::no_figure;
};

// Units the front end upgrades at once for the figure beside one upgrade alone.
constexpr int parallel_units = 16;

// Targets the figures are held against.
constexpr double max_felt_overhead_s = 0.8;
constexpr double max_idle_ratio = 1.15;
constexpr double max_idle_spawn_ratio = 1.10;
constexpr double max_first_frame_ratio = 1.8;
constexpr double max_simulator_listing_cpu_ms = 5.0;
constexpr double max_peak_rss_mb = 60.0;
constexpr double max_peak_rss_x_mb = 50.0;
constexpr double max_parallel_ratio = 1.02;
constexpr double max_repair_ratio = 0.30;

IdleSummary summarise_idle(const IdleFigures &idle);
Summary summarise(const Figures &figures);

// The record written as figures.json: each figure under its own key with its
// value (null when there is none), target, verdict, the absolute values it
// comes from and the machine and date it was taken on.
QJsonObject figures_json(const Figures &figures, const Summary &summary);

// A plain-text table for the terminal.
QString console_table(const Summary &summary);

// The whole report; `timeline_file` is the picture's file name beside it.
QString markdown_report(const Figures &figures, const Summary &summary,
                        const QString &timeline_file);

QString verdict_text(Verdict verdict);

} // namespace bench
