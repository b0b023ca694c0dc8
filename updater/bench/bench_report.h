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
    // False where the tool's listings cannot be counted: the floors are then taken at
    // their own rate, the pace being part of what is measured.
    bool counted = true;
};

// A start-up figure taken in pairs: the tool and its floor started in turn, one of each a
// pair, so that both meet the same drift of the machine. Index i of each list is pair i;
// NaN where that run failed.
struct Pairs {
    QVector<double> tool_ms, floor_ms;         // by the clock
    QVector<double> tool_cpu_ms, floor_cpu_ms; // by CPU, the children waited for included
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

    // The front end's `watch` waiting, against the same spawn-only launcher (its loop
    // fields stay empty).
    IdleFigures watch_idle;
    IdleFigures watch_idle_two_units;

    // Process start to the first frame of the window, against the minimal program's.
    Pairs first_frame;
    // Process start until install can be clicked (the set-up after the first frame done),
    // against the minimal program's first frame.
    Pairs ready;
    // The same on an X display (Xvfb); `x_note` says why there are none.
    Pairs first_frame_x;
    Pairs ready_x;
    QString x_note;

    // The front end's `info` on one unit, against the same dfu-util runs made bare.
    Pairs cli_info;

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
    qint64 image_bytes = 0; // the carried image, for the model's floor of its write

    // One cycle of each, for the timeline.
    QVector<Span> tool_phases;
    QVector<Span> plain_runs;

    QStringList problems; // what went wrong while measuring
};

// too_few: measured, but in fewer pairs than a verdict needs; reported: a figure that
// has no target.
enum class Verdict { met, missed, no_figure, too_few, reported };

// A start-up ratio is judged from at least this many pairs.
constexpr int min_pairs = 30;

struct PairSummary {
    int pairs = 0;          // pairs with both runs measured
    double cpu_ratio = 0;   // median of the pairs' CPU ratios: what the verdict judges
    double clock_ratio = 0; // median of the pairs' clock ratios, beside it
    double tool_cpu_median_ms = 0;
    double floor_cpu_median_ms = 0;
    double tool_median_ms = 0;
    double floor_median_ms = 0;
    Verdict verdict = Verdict::no_figure;
};

// a[i] / b[i] for each i where both are finite and b[i] > 0.
QVector<double> pair_ratios(const QVector<double> &a, const QVector<double> &b);
PairSummary summarise_pairs(const Pairs &pairs, double limit);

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

    IdleSummary watch_idle;
    IdleSummary watch_idle_two_units;

    PairSummary first_frame;
    PairSummary ready;
    PairSummary first_frame_x;
    PairSummary ready_x;
    PairSummary cli_info;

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

    double model_write_floor_ms = 0; // of the carried image
    double write_floor_ratio = 0;    // the whole image's write phase / the model's floor
    Verdict write_floor = Verdict::no_figure;
};

// Units the front end upgrades at once for the figure beside one upgrade alone.
constexpr int parallel_units = 32;

// Targets the figures are held against.
constexpr double max_felt_overhead_s = 0.8;
constexpr double max_idle_ratio = 1.15;
constexpr double max_idle_spawn_ratio = 1.10;
constexpr double max_first_frame_ratio = 1.8;
constexpr double max_ready_ratio = 2.5;
constexpr double max_cli_info_ratio = 1.5;
constexpr double max_simulator_listing_cpu_ms = 5.0;
constexpr double max_peak_rss_mb = 60.0;
constexpr double max_peak_rss_x_mb = 50.0;
constexpr double max_parallel_ratio = 1.02;
constexpr double max_repair_ratio = 0.30;

// The least time the virtual bootloader's realistic model needs to take in an image of
// this size from its start: each sector it covers erased, each 2048-byte block sent and
// programmed, with no request beyond those; NaN for no image.
double model_write_floor_ms(qint64 image_bytes);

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
