/*
 * Turns the raw times, CPU figures and memory peaks of a bench run into ratios and verdicts, and
 * renders them as JSON, a console table and a Markdown report. summarise() comes first; the
 * writers take its Summary and, where they show single runs, the Figures it was made from, so the
 * two must belong together. A figure that could not be had travels as NaN through the arithmetic
 * and comes out as a no_figure verdict, "n/a" in text and null in JSON. Both tables are built from
 * rows(), so their content agrees. Nothing here measures, and no state is kept between calls.
 */
#include "bench_report.h"

#include "bench_measure.h"

#include <QJsonArray>
#include <QTextStream>

#include <algorithm>
#include <cmath>

namespace bench
{

namespace
{

// Stands for "no figure". Arithmetic on a NaN gives NaN again, so a missing input reaches the
// final ratio without a test at each step. It is unequal even to itself, so test for it with
// std::isfinite() and not with ==.
const double nan = std::nan("");

// Tests for a finite value first, because a NaN compares false with the limit and would otherwise
// come out as missed. The limit itself still counts as met: with a limit of 1.5, 1.5 is met and
// 1.51 is missed.
Verdict judge(double value, double limit)
{
    if (!std::isfinite(value))
        return Verdict::no_figure;
    return value <= limit ? Verdict::met : Verdict::missed;
}

// A zero or negative divisor gives NaN and not infinity, so a floor that measured as 0 ms ends in
// no figure. The dividend may be zero: 0 / 50 is a valid ratio of 0.
double ratio_of(double a, double b)
{
    return std::isfinite(a) && std::isfinite(b) && b > 0 ? a / b : nan;
}

// Fixed-point text, never with an exponent. NaN and infinity become "n/a", so callers can print a
// figure without testing it first.
QString num(double v, int decimals)
{
    return std::isfinite(v) ? QString::number(v, 'f', decimals) : QStringLiteral("n/a");
}

// Takes milliseconds: 12340 prints as "12.34 s". A missing figure reads "n/a s", since NaN / 1000
// is still NaN.
QString seconds(double ms)
{
    return num(ms / 1000.0, 2) + QStringLiteral(" s");
}

// The scale is multiplied in before rounding, so 1e-3 prints milliseconds as seconds: {1500, 2250}
// with two decimals and "s" gives "1.50, 2.25 s". The unit appears once, after the last value. A
// non-finite entry keeps its place as "n/a"; an empty list gives "none" with no unit.
QString list_of(const QVector<double> &values, double scale, int decimals, const char *unit)
{
    QStringList parts;
    for (double v : values)
        parts << num(v * scale, decimals);
    return parts.isEmpty()
               ? QStringLiteral("none")
               : parts.join(QStringLiteral(", ")) + QLatin1Char(' ') + QLatin1String(unit);
}

// JSON has no NaN or infinity, so a missing figure is written as null and its key stays present.
QJsonValue json_number(double v)
{
    return std::isfinite(v) ? QJsonValue(v) : QJsonValue(QJsonValue::Null);
}

// Non-finite entries become null instead of being dropped, so index i of a tool list and of its
// floor list still means the same pair.
QJsonArray json_list(const QVector<double> &values, double scale = 1.0)
{
    QJsonArray a;
    for (double v : values)
        a.append(json_number(v * scale));
    return a;
}

// The highest of the values, in 10^6 bytes.
double peak_mb(const QVector<double> &kib)
{
    // Starting at zero leaves out the -1 that stands for an unreadable peak. If nothing beats zero
    // the result is NaN, hence no figure, and not a peak of 0 MB. Example: {-1, 100000} KiB gives
    // 100000 * 1024 / 1e6 = 102.4 MB.
    double peak = 0;
    for (double k : kib)
        peak = std::max(peak, k);
    return peak > 0 ? peak * 1024.0 / 1e6 : nan;
}

} // namespace

QString machine_text(const Machine &m)
{
    return QStringLiteral("%1 (%2 logical CPUs), %3, kernel %4, Qt %5")
        .arg(m.cpu)
        .arg(m.cores)
        .arg(m.os, m.kernel, m.qt);
}

// Pairs by index, so a[i] and b[i] must come from the same round. Surplus entries of the longer
// list are ignored and pairs without a finite ratio are dropped; the result can be shorter than
// both inputs, and its positions then no longer match theirs. {300, 90, 80} against {100, 0, 40}
// gives {3, 2}.
QVector<double> pair_ratios(const QVector<double> &a, const QVector<double> &b)
{
    QVector<double> ratios;
    for (int i = 0; i < std::min(a.size(), b.size()); ++i) {
        const double r = ratio_of(a[i], b[i]);
        if (std::isfinite(r))
            ratios << r;
    }
    return ratios;
}

// Keeps the order and drops NaN and infinity, which have no useful place in the sorted order a
// median rests on.
static QVector<double> finite(const QVector<double> &values)
{
    QVector<double> kept;
    for (double v : values)
        if (std::isfinite(v))
            kept << v;
    return kept;
}

// The CPU ratio decides; the clock ratio and the four medians are there to be shown. The median of
// the ratios is not the ratio of the medians: tool CPU {200, 400, 900} against floor {100, 100,
// 450} gives the ratios 2, 4, 2 and so a cpu_ratio of 2, while the medians shown beside it are 400
// and 100.
PairSummary summarise_pairs(const Pairs &p, double limit)
{
    PairSummary s;
    const QVector<double> by_cpu = pair_ratios(p.tool_cpu_ms, p.floor_cpu_ms);
    // Counts the usable CPU ratios, not the runs made. The clock ratio below may rest on a
    // different number of pairs.
    s.pairs = by_cpu.size();
    s.cpu_ratio = median(by_cpu);
    s.clock_ratio = median(pair_ratios(p.tool_ms, p.floor_ms));
    s.tool_cpu_median_ms = median(finite(p.tool_cpu_ms));
    s.floor_cpu_median_ms = median(finite(p.floor_cpu_ms));
    s.tool_median_ms = median(finite(p.tool_ms));
    s.floor_median_ms = median(finite(p.floor_ms));
    s.verdict = judge(s.cpu_ratio, limit);
    // Too few pairs overrides met as well as missed, so a short series can neither pass nor fail.
    // With no usable pair at all, no_figure stays.
    if (s.verdict != Verdict::no_figure && s.pairs < min_pairs)
        s.verdict = Verdict::too_few;
    return s;
}

// Adds the erase of each sector the image reaches to the programming of its blocks. For 40000
// bytes, sectors start at 0, 16384 and 32768 and the next start, 49152, lies past the end: three
// erases of 1 + 250 ms make 753 ms, 20 blocks of 103 ms make 2060 ms, and the floor is 2813 ms. A
// size of zero or less gives NaN, so the write ratio gets no figure.
double model_write_floor_ms(qint64 image_bytes)
{
    if (image_bytes <= 0)
        return nan;
    // The realistic model's own figures: a control transfer costs 1 ms plus 1 ms per KB, a
    // programmed block asks for a 100 ms pause, an erase keeps the unit busy for the sector's
    // typical time (longer than the pause it asks for).
    constexpr int block = 2048;
    // An integer division, exact for this block size: 1 + 2048 / 1024 + 100 = 103 ms. A block size
    // that is not a multiple of 1024 would lose its fraction here.
    constexpr double block_ms = 1 + block / 1024 + 100;
    constexpr double command_ms = 1;
    // Sector sizes in address order, 1024 KiB in total. The order matters, because the start of
    // each sector is the sum of the sizes before it.
    const qint64 sizes_kib[] = {16, 16, 16, 16, 64, 128, 128, 128, 128, 128, 128, 128};
    double ms = 0;
    qint64 start = 0;
    for (const qint64 kib : sizes_kib) {
        // A sector counts when its first byte lies inside the image: exactly 16384 bytes cost one
        // erase, one byte more costs two.
        if (start >= image_bytes)
            break;
        ms += command_ms + (kib <= 16 ? 250 : kib <= 64 ? 550 : 1000);
        start += kib * 1024;
    }
    // Rounds up, so a partly filled last block is charged as a whole one: 2049 bytes count as 2
    // blocks.
    const qint64 blocks = (image_bytes + block - 1) / block;
    return ms + double(blocks) * block_ms;
}

// Brings the tool and both floors to CPU per minute at one rate of listings, so a floor that
// listed faster or slower is still comparable. Example with counted set: 120 ms of CPU and 30
// listings in 120000 ms are 60 ms and 15 listings per minute; a loop that used 100 ms for 20
// listings costs 5 ms each, 75 ms per minute at the tool's rate, so the ratio is 60 / 75 = 0.8.
IdleSummary summarise_idle(const IdleFigures &f)
{
    IdleSummary s;
    // With counted set, a run without a listing yields no tool figures, since a rate of 0 would
    // scale the floors down to nothing. With counted unset the number of listings is not consulted
    // and the wall time alone is enough.
    const bool have_tool = f.wall_ms > 0 && (f.listings > 0 || !f.counted);
    const bool have_loop = f.loop_wall_ms > 0 && f.loop_listings > 0;
    s.tool_listings_per_minute = have_tool && f.counted ? f.listings * 60000.0 / f.wall_ms : nan;
    // The children's CPU is added because the dfu-util runs are processes of their own, whose time
    // is not in the tool's own figure.
    s.tool_cpu_ms_per_minute =
        have_tool ? (f.tool_cpu_ms + f.children_cpu_ms) * 60000.0 / f.wall_ms : nan;
    s.loop_listings_per_minute = have_loop ? f.loop_listings * 60000.0 / f.loop_wall_ms : nan;
    s.loop_cpu_ms_per_listing = have_loop ? f.loop_cpu_ms / f.loop_listings : nan;
    // Without a count of the tool's listings the loop's own rate stands in, and the result is then
    // the CPU the loop itself used per minute. A NaN in either factor carries over, so ratio_of()
    // and judge() end in no_figure.
    s.loop_cpu_ms_per_minute = s.loop_cpu_ms_per_listing * (f.counted ? s.tool_listings_per_minute
                                                                      : s.loop_listings_per_minute);
    s.ratio = ratio_of(s.tool_cpu_ms_per_minute, s.loop_cpu_ms_per_minute);
    s.verdict = judge(s.ratio, max_idle_ratio);
    // The spawn-only launcher is judged apart from the loop and against its own limit, so missing
    // figures of one floor leave the verdict on the other as it is.
    const bool have_spawn = f.spawn_wall_ms > 0 && f.spawn_listings > 0;
    s.spawn_listings_per_minute = have_spawn ? f.spawn_listings * 60000.0 / f.spawn_wall_ms : nan;
    s.spawn_cpu_ms_per_listing = have_spawn ? f.spawn_cpu_ms / f.spawn_listings : nan;
    s.spawn_cpu_ms_per_minute =
        s.spawn_cpu_ms_per_listing *
        (f.counted ? s.tool_listings_per_minute : s.spawn_listings_per_minute);
    s.spawn_ratio = ratio_of(s.tool_cpu_ms_per_minute, s.spawn_cpu_ms_per_minute);
    s.spawn_verdict = judge(s.spawn_ratio, max_idle_spawn_ratio);
    return s;
}

// The order of the statements matters where a ratio reads medians stored just before it. An empty
// list is no error: its median is NaN, and the measure it feeds comes out as no_figure.
Summary summarise(const Figures &f)
{
    Summary s;
    s.tool_median_ms = median(f.tool_ms);
    s.plain_median_ms = median(f.plain_ms);
    // A difference and not a ratio: 14200 ms against 12700 ms gives 1.5 s. It is negative when the
    // tool's median cycle is the shorter one, and judge() sets no lower bound.
    s.felt_overhead_s = (s.tool_median_ms - s.plain_median_ms) / 1000.0;
    s.overhead = judge(s.felt_overhead_s, max_felt_overhead_s);

    s.idle = summarise_idle(f.idle);
    s.idle_two_units = summarise_idle(f.idle_two_units);

    s.watch_idle = summarise_idle(f.watch_idle);
    s.watch_idle_two_units = summarise_idle(f.watch_idle_two_units);

    // The offscreen and the X display runs are held to the same start-up limits, whereas peak
    // memory further down has a separate limit for each.
    s.first_frame = summarise_pairs(f.first_frame, max_first_frame_ratio);
    s.ready = summarise_pairs(f.ready, max_ready_ratio);
    s.first_frame_x = summarise_pairs(f.first_frame_x, max_first_frame_ratio);
    s.ready_x = summarise_pairs(f.ready_x, max_ready_ratio);
    s.cli_info = summarise_pairs(f.cli_info, max_cli_info_ratio);

    s.simulator_listing_cpu_ms = median(f.simulator_listing_cpu_ms);
    s.simulator_listing = judge(s.simulator_listing_cpu_ms, max_simulator_listing_cpu_ms);
    s.dfu_util_listing_cpu_ms = median(f.dfu_util_listing_cpu_ms);

    // Memory is judged by its highest cycle and not by a median, so a single large cycle is enough
    // to miss the limit.
    s.peak_rss_mb = peak_mb(f.peak_rss_kib);
    s.memory = judge(s.peak_rss_mb, max_peak_rss_mb);
    s.peak_rss_x_mb = peak_mb(f.peak_rss_x_kib);
    s.memory_x = judge(s.peak_rss_x_mb, max_peak_rss_x_mb);

    s.parallel_median_ms = median(f.parallel_ms);
    s.single_median_ms = median(f.single_ms);
    // A ratio of two medians, unlike the start-up measures: the runs are not matched by index, so
    // the two lists may differ in length.
    s.parallel_ratio = ratio_of(s.parallel_median_ms, s.single_median_ms);
    s.parallel = judge(s.parallel_ratio, max_parallel_ratio);
    s.full_write_median_ms = median(f.full_write_ms);
    s.repair_write_median_ms = median(f.repair_write_ms);
    s.repair_ratio = ratio_of(s.repair_write_median_ms, s.full_write_median_ms);
    s.repair = judge(s.repair_ratio, max_repair_ratio);
    s.model_write_floor_ms = model_write_floor_ms(f.image_bytes);
    s.write_floor_ratio = ratio_of(s.full_write_median_ms, s.model_write_floor_ms);
    // There is no limit to judge against, so the verdict says no more than whether a ratio exists.
    s.write_floor = std::isfinite(s.write_floor_ratio) ? Verdict::reported : Verdict::no_figure;
    return s;
}

QString verdict_text(Verdict verdict)
{
    switch (verdict) {
    case Verdict::met:
        return QStringLiteral("met");
    case Verdict::missed:
        return QStringLiteral("MISSED");
    case Verdict::too_few:
        return QStringLiteral("too few runs");
    case Verdict::reported:
        return QStringLiteral("reported");
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    // As there is no default label, a compiler can warn when a new Verdict is not handled here.
    case Verdict::no_figure:
        break;
    }
    return QStringLiteral("no figure");
}

QJsonObject figures_json(const Figures &f, const Summary &s)
{
    const QString machine = machine_text(f.machine);
    // The shape the measures share: the judged value, its verdict, the figures behind it under
    // "absolute", and the machine and date, repeated so that an entry taken alone still says where
    // it comes from.
    auto figure = [&](double value, double target, Verdict verdict, const QJsonObject &absolute) {
        QJsonObject o{{QStringLiteral("value"), json_number(value)},
                      {QStringLiteral("verdict"), verdict_text(verdict)},
                      {QStringLiteral("absolute"), absolute},
                      {QStringLiteral("machine"), machine},
                      {QStringLiteral("date"), f.date}};
        // The NaN passed as target for the write floor leaves the key out, so a reader must take a
        // missing target_max as "no limit".
        if (std::isfinite(target))
            o.insert(QStringLiteral("target_max"), target);
        return o;
    };
    // Derived figures go through json_number() because they may be NaN. The raw measurements after
    // them are written as they stand and let a reader work the ratio out again.
    auto idle = [&](const IdleFigures &i, const IdleSummary &is) {
        return figure(
            is.ratio, max_idle_ratio, is.verdict,
            {{QStringLiteral("tool_cpu_ms_per_minute"), json_number(is.tool_cpu_ms_per_minute)},
             {QStringLiteral("tool_listings_per_minute"), json_number(is.tool_listings_per_minute)},
             {QStringLiteral("loop_cpu_ms_per_minute_at_tool_rate"),
              json_number(is.loop_cpu_ms_per_minute)},
             {QStringLiteral("loop_cpu_ms_per_listing"), json_number(is.loop_cpu_ms_per_listing)},
             {QStringLiteral("loop_listings_per_minute"), json_number(is.loop_listings_per_minute)},
             {QStringLiteral("tool_wall_ms"), i.wall_ms},
             {QStringLiteral("tool_own_cpu_ms"), i.tool_cpu_ms},
             {QStringLiteral("tool_children_cpu_ms"), i.children_cpu_ms},
             {QStringLiteral("tool_listings"), i.listings},
             {QStringLiteral("loop_wall_ms"), i.loop_wall_ms},
             {QStringLiteral("loop_cpu_ms"), i.loop_cpu_ms},
             {QStringLiteral("loop_listings"), i.loop_listings}});
    };

    // Draws on the same figures and summary as idle() above, so one idle run can appear under two
    // keys: here with the spawn-only launcher as floor, its ratio and its limit.
    auto idle_spawn = [&](const IdleFigures &i, const IdleSummary &is) {
        return figure(
            is.spawn_ratio, max_idle_spawn_ratio, is.spawn_verdict,
            {{QStringLiteral("tool_cpu_ms_per_minute"), json_number(is.tool_cpu_ms_per_minute)},
             {QStringLiteral("tool_listings_per_minute"), json_number(is.tool_listings_per_minute)},
             {QStringLiteral("spawn_cpu_ms_per_minute_at_tool_rate"),
              json_number(is.spawn_cpu_ms_per_minute)},
             {QStringLiteral("spawn_cpu_ms_per_listing"), json_number(is.spawn_cpu_ms_per_listing)},
             {QStringLiteral("spawn_listings_per_minute"),
              json_number(is.spawn_listings_per_minute)},
             {QStringLiteral("spawn_wall_ms"), i.spawn_wall_ms},
             {QStringLiteral("spawn_cpu_ms"), i.spawn_cpu_ms},
             {QStringLiteral("spawn_listings"), i.spawn_listings}});
    };

    // Held in a variable because the note is added only when there is one. The figures are kept in
    // milliseconds and scaled on the way out, to match keys that end in _s.
    QJsonObject parallel = figure(
        s.parallel_ratio, max_parallel_ratio, s.parallel,
        {{QStringLiteral("units_at_once"), parallel_units},
         {QStringLiteral("all_at_once_median_s"), json_number(s.parallel_median_ms / 1000.0)},
         {QStringLiteral("one_unit_median_s"), json_number(s.single_median_ms / 1000.0)},
         {QStringLiteral("all_at_once_s"), json_list(f.parallel_ms, 1e-3)},
         {QStringLiteral("one_unit_s"), json_list(f.single_ms, 1e-3)}});
    if (!f.parallel_note.isEmpty())
        parallel.insert(QStringLiteral("note"), f.parallel_note);

    // Judged by CPU from the median of the pairs' ratios; the clock's beside it.
    auto paired = [&](const Pairs &p, const PairSummary &ps, double target, const QString &floor,
                      const QString &note = QString()) {
        // The raw lists go out unfiltered, with null for a missing run, while "pairs" counts the
        // CPU ratios that were used. It can therefore be smaller than the lists are long.
        QJsonObject o = figure(
            ps.cpu_ratio, target, ps.verdict,
            {{QStringLiteral("judged_by"), QStringLiteral("median of the pairs' CPU ratios")},
             {QStringLiteral("floor"), floor},
             {QStringLiteral("pairs"), ps.pairs},
             {QStringLiteral("min_pairs"), min_pairs},
             {QStringLiteral("clock_ratio"), json_number(ps.clock_ratio)},
             {QStringLiteral("tool_cpu_median_ms"), json_number(ps.tool_cpu_median_ms)},
             {QStringLiteral("floor_cpu_median_ms"), json_number(ps.floor_cpu_median_ms)},
             {QStringLiteral("tool_median_ms"), json_number(ps.tool_median_ms)},
             {QStringLiteral("floor_median_ms"), json_number(ps.floor_median_ms)},
             {QStringLiteral("tool_cpu_ms"), json_list(p.tool_cpu_ms)},
             {QStringLiteral("floor_cpu_ms"), json_list(p.floor_cpu_ms)},
             {QStringLiteral("tool_ms"), json_list(p.tool_ms)},
             {QStringLiteral("floor_ms"), json_list(p.floor_ms)}});
        if (!note.isEmpty())
            o.insert(QStringLiteral("note"), note);
        return o;
    };
    const QString hello = QStringLiteral("the minimal Qt Widgets program's first frame");

    // No target is passed, as nothing is judged here. The byte count is stored as a double, which
    // is exact up to 2^53.
    QJsonObject write_floor = figure(
        s.write_floor_ratio, nan, s.write_floor,
        {{QStringLiteral("full_write_median_s"), json_number(s.full_write_median_ms / 1000.0)},
         {QStringLiteral("model_floor_s"), json_number(s.model_write_floor_ms / 1000.0)},
         {QStringLiteral("image_bytes"), double(f.image_bytes)}});

    QJsonArray problems;
    for (const QString &p : f.problems)
        problems.append(p);

    // Readers have to go by key, since QJsonObject does not keep the order written here. The key
    // of the parallel measure is built from parallel_units, so changing that constant renames it.
    // "problems" is present as an array even when it is empty.
    return {
        {QStringLiteral("date"), f.date},
        {QStringLiteral("machine"), QJsonObject{{QStringLiteral("cpu"), f.machine.cpu},
                                                {QStringLiteral("cores"), f.machine.cores},
                                                {QStringLiteral("os"), f.machine.os},
                                                {QStringLiteral("kernel"), f.machine.kernel},
                                                {QStringLiteral("qt"), f.machine.qt}}},
        {QStringLiteral("timing"), f.timing},
        {QStringLiteral("felt_overhead_s"),
         figure(s.felt_overhead_s, max_felt_overhead_s, s.overhead,
                {{QStringLiteral("tool_cycle_median_s"), json_number(s.tool_median_ms / 1000.0)},
                 {QStringLiteral("plain_cycle_median_s"), json_number(s.plain_median_ms / 1000.0)},
                 {QStringLiteral("tool_cycle_s"), json_list(f.tool_ms, 1e-3)},
                 {QStringLiteral("plain_cycle_s"), json_list(f.plain_ms, 1e-3)}})},
        {QStringLiteral("idle_ratio_to_spawn"), idle_spawn(f.idle, s.idle)},
        {QStringLiteral("idle_ratio_to_spawn_two_units"),
         idle_spawn(f.idle_two_units, s.idle_two_units)},
        {QStringLiteral("idle_ratio_to_loop"), idle(f.idle, s.idle)},
        {QStringLiteral("idle_ratio_to_loop_two_units"), idle(f.idle_two_units, s.idle_two_units)},
        {QStringLiteral("idle_watch_ratio_to_spawn"), idle_spawn(f.watch_idle, s.watch_idle)},
        {QStringLiteral("idle_watch_ratio_to_spawn_two_units"),
         idle_spawn(f.watch_idle_two_units, s.watch_idle_two_units)},
        {QStringLiteral("first_frame_ratio_to_hello"),
         paired(f.first_frame, s.first_frame, max_first_frame_ratio, hello)},
        {QStringLiteral("first_frame_ratio_to_hello_x"),
         paired(f.first_frame_x, s.first_frame_x, max_first_frame_ratio, hello, f.x_note)},
        {QStringLiteral("ready_ratio_to_hello"), paired(f.ready, s.ready, max_ready_ratio, hello)},
        {QStringLiteral("ready_ratio_to_hello_x"),
         paired(f.ready_x, s.ready_x, max_ready_ratio, hello, f.x_note)},
        {QStringLiteral("cli_info_ratio_to_bare"),
         paired(f.cli_info, s.cli_info, max_cli_info_ratio,
                QStringLiteral("the same dfu-util runs made bare: list, product record, "
                               "information block"))},
        {QStringLiteral("simulator_listing_cpu_ms"),
         figure(
             s.simulator_listing_cpu_ms, max_simulator_listing_cpu_ms, s.simulator_listing,
             {{QStringLiteral("per_listing_ms"), json_list(f.simulator_listing_cpu_ms)},
              {QStringLiteral("bare_dfu_util_median_ms"), json_number(s.dfu_util_listing_cpu_ms)},
              {QStringLiteral("bare_dfu_util_ms"), json_list(f.dfu_util_listing_cpu_ms)}})},
        {QStringLiteral("peak_rss_mb"),
         figure(s.peak_rss_mb, max_peak_rss_mb, s.memory,
                {{QStringLiteral("per_cycle_mb"), json_list(f.peak_rss_kib, 1024.0 / 1e6)}})},
        {QStringLiteral("peak_rss_x_mb"),
         figure(s.peak_rss_x_mb, max_peak_rss_x_mb, s.memory_x,
                {{QStringLiteral("per_cycle_mb"), json_list(f.peak_rss_x_kib, 1024.0 / 1e6)}})},
        {QStringLiteral("parallel_%1_ratio_to_one").arg(parallel_units), parallel},
        {QStringLiteral("write_ratio_to_model_floor"), write_floor},
        {QStringLiteral("repair_one_sector_ratio_to_full"),
         figure(
             s.repair_ratio, max_repair_ratio, s.repair,
             {{QStringLiteral("repair_write_median_s"),
               json_number(s.repair_write_median_ms / 1000.0)},
              {QStringLiteral("full_write_median_s"), json_number(s.full_write_median_ms / 1000.0)},
              {QStringLiteral("repair_write_s"), json_list(f.repair_write_ms, 1e-3)},
              {QStringLiteral("full_write_s"), json_list(f.full_write_ms, 1e-3)}})},
        {QStringLiteral("problems"), problems},
    };
}

namespace
{

// One line of the result table as finished text: console_table() pads the cells to a common width,
// markdown_report() sets them between bars.
struct Row {
    QString measure, value, target, verdict;
};

// The default number format drops trailing zeros, so 1.5 gives "<= 1.5" and 2.0 gives "<= 2". The
// unit has to bring its own leading space.
QString at_most(double limit, const QString &unit = QString())
{
    return QStringLiteral("<= ") + QString::number(limit) + unit;
}

// The order here is the order of both tables. The targets name the same constants that summarise()
// judges by; a measure that changes its limit there must change it here too, or the target shown
// is not the one applied.
QVector<Row> rows(const Summary &s)
{
    auto idle_row = [](const QString &what, const IdleSummary &i) {
        return Row{QStringLiteral("Idle CPU %1, tool / shell loop").arg(what),
                   QStringLiteral("%1 (%2 / %3 ms per minute, %4 listings per minute)")
                       .arg(num(i.ratio, 2), num(i.tool_cpu_ms_per_minute, 0),
                            num(i.loop_cpu_ms_per_minute, 0), num(i.tool_listings_per_minute, 1)),
                   at_most(max_idle_ratio), verdict_text(i.verdict)};
    };
    auto spawn_row = [](const QString &what, const IdleSummary &i) {
        return Row{QStringLiteral("Idle CPU %1, tool / spawn-only launcher").arg(what),
                   QStringLiteral("%1 (%2 / %3 ms per minute, %4 ms a listing)")
                       .arg(num(i.spawn_ratio, 2), num(i.tool_cpu_ms_per_minute, 0),
                            num(i.spawn_cpu_ms_per_minute, 0), num(i.spawn_cpu_ms_per_listing, 2)),
                   at_most(max_idle_spawn_ratio), verdict_text(i.spawn_verdict)};
    };
    // The six texts go in with one arg() call, which fills %1 to %6 together; the pair count is a
    // number and takes a call of its own for %7. The limit passed in must be the one the pairs
    // were summarised with.
    auto pair_row = [](const QString &what, const PairSummary &p, double limit) {
        return Row{what,
                   QStringLiteral("%1 by CPU (%2 / %3 ms); by the clock %4 (%5 / %6 ms); "
                                  "medians of %7 pairs")
                       .arg(num(p.cpu_ratio, 2), num(p.tool_cpu_median_ms, 1),
                            num(p.floor_cpu_median_ms, 1), num(p.clock_ratio, 2),
                            num(p.tool_median_ms, 1), num(p.floor_median_ms, 1))
                       .arg(p.pairs),
                   at_most(limit), verdict_text(p.verdict)};
    };
    // The overhead is already in seconds, so it is formatted with num() and a unit; seconds()
    // would divide it by 1000 once more. The front end's watch gets rows against the spawn-only
    // launcher and none against the shell loop.
    QVector<Row> table{
        {QStringLiteral("Felt overhead, tool cycle - plain script (medians)"),
         QStringLiteral("%1 (%2 / %3)")
             .arg(num(s.felt_overhead_s, 2) + QStringLiteral(" s"), seconds(s.tool_median_ms),
                  seconds(s.plain_median_ms)),
         at_most(max_felt_overhead_s, QStringLiteral(" s")), verdict_text(s.overhead)},
        spawn_row(QStringLiteral("with no unit"), s.idle),
        spawn_row(QStringLiteral("with two units"), s.idle_two_units),
        idle_row(QStringLiteral("with no unit"), s.idle),
        idle_row(QStringLiteral("with two units"), s.idle_two_units),
        spawn_row(QStringLiteral("of the front end's watch with no unit"), s.watch_idle),
        spawn_row(QStringLiteral("of the front end's watch with two units"),
                  s.watch_idle_two_units),
        pair_row(QStringLiteral("First frame offscreen, tool / minimal Qt program"), s.first_frame,
                 max_first_frame_ratio),
        pair_row(QStringLiteral("First frame on an X display (Xvfb), tool / minimal Qt program"),
                 s.first_frame_x, max_first_frame_ratio),
        pair_row(QStringLiteral("Ready to click offscreen, tool / minimal Qt program's first "
                                "frame"),
                 s.ready, max_ready_ratio),
        pair_row(QStringLiteral("Ready to click on an X display (Xvfb), tool / minimal Qt "
                                "program's first frame"),
                 s.ready_x, max_ready_ratio),
        pair_row(QStringLiteral("Front end's info on one unit / its dfu-util runs made bare"),
                 s.cli_info, max_cli_info_ratio),
        {QStringLiteral("CPU of one listing in simulator mode (median)"),
         QStringLiteral("%1 ms (bare dfu-util listing %2 ms)")
             .arg(num(s.simulator_listing_cpu_ms, 2), num(s.dfu_util_listing_cpu_ms, 2)),
         at_most(max_simulator_listing_cpu_ms, QStringLiteral(" ms")),
         verdict_text(s.simulator_listing)},
        {QStringLiteral("Peak resident memory, one cycle offscreen"),
         num(s.peak_rss_mb, 1) + QStringLiteral(" MB"),
         at_most(max_peak_rss_mb, QStringLiteral(" MB")), verdict_text(s.memory)},
        {QStringLiteral("Peak resident memory, one cycle on an X display (Xvfb)"),
         num(s.peak_rss_x_mb, 1) + QStringLiteral(" MB"),
         at_most(max_peak_rss_x_mb, QStringLiteral(" MB")), verdict_text(s.memory_x)},
    };
    table << Row{QStringLiteral("Write phase, repair of one differing 128 KB sector / whole image"),
                 QStringLiteral("%1 (%2 / %3)")
                     .arg(num(s.repair_ratio, 2), seconds(s.repair_write_median_ms),
                          seconds(s.full_write_median_ms)),
                 at_most(max_repair_ratio), verdict_text(s.repair)};
    // Three decimals, where the other ratios have two, keep a small cost of the extra units
    // visible: 1.004 would otherwise read 1.00.
    table << Row{
        QStringLiteral("%1 units at once by the front end / one alone").arg(parallel_units),
        QStringLiteral("%1 (%2 / %3)")
            .arg(num(s.parallel_ratio, 3), seconds(s.parallel_median_ms),
                 seconds(s.single_median_ms)),
        at_most(max_parallel_ratio), verdict_text(s.parallel)};
    // A plain "none" takes the place of at_most(), in step with a verdict that is either
    // "reported" or "no figure".
    table << Row{QStringLiteral("Write phase of the whole image / the bootloader model's floor"),
                 QStringLiteral("%1 (%2 / %3)")
                     .arg(num(s.write_floor_ratio, 2), seconds(s.full_write_median_ms),
                          seconds(s.model_write_floor_ms)),
                 QStringLiteral("none"), verdict_text(s.write_floor)};
    return table;
}

} // namespace

QString console_table(const Summary &summary)
{
    const QVector<Row> table = rows(summary);
    // The starting widths are the lengths of the headings Measure, Value and Target, so a column
    // is at least as wide as its heading. They must be final before the first line is written,
    // hence the separate pass over the rows. The last column is not padded and needs no width.
    int w0 = 7, w1 = 5, w2 = 6;
    for (const Row &r : table) {
        w0 = std::max(w0, int(r.measure.size()));
        w1 = std::max(w1, int(r.value.size()));
        w2 = std::max(w2, int(r.target.size()));
    }
    QString out;
    // A stream on a QString appends straight to it, so the text is complete at the return without
    // a flush.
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

// Raw figures come from `f` and derived ones from `s`, so both must describe the same run. Writes
// one list item on a single line; the blank line before the list is the caller's part. A missing
// derived figure prints as "n/a", and the sentence keeps its shape.
static void idle_section(QTextStream &ts, const QString &what, const IdleFigures &f,
                         const IdleSummary &s)
{
    ts << "- " << what << ": the tool " << num(f.wall_ms / 1000.0, 1) << " s, its own CPU "
       << num(f.tool_cpu_ms, 0) << " ms and its dfu-util runs " << num(f.children_cpu_ms, 0)
       << " ms, " << f.listings << " listings (" << num(s.tool_listings_per_minute, 1)
       << " per minute): " << num(s.tool_cpu_ms_per_minute, 0)
       << " ms per minute. The loop: " << num(f.loop_wall_ms / 1000.0, 1) << " s, "
       << num(f.loop_cpu_ms, 0) << " ms, " << f.loop_listings << " listings ("
       << num(s.loop_listings_per_minute, 1) << " per minute), "
       << num(s.loop_cpu_ms_per_listing, 2) << " ms each: " << num(s.loop_cpu_ms_per_minute, 0)
       << " ms per minute at the tool's rate. Ratio " << num(s.ratio, 2)
       << ". The spawn-only launcher: " << num(f.spawn_wall_ms / 1000.0, 1) << " s, "
       << num(f.spawn_cpu_ms, 0) << " ms, " << f.spawn_listings << " listings, "
       << num(s.spawn_cpu_ms_per_listing, 2) << " ms each: " << num(s.spawn_cpu_ms_per_minute, 0)
       << " ms per minute at the tool's rate. Ratio " << num(s.spawn_ratio, 2) << ".\n";
}

// Builds the text in memory and returns it; storing it and drawing the timeline are left to the
// caller. `timeline_file` goes into the image link unchanged, so it has to resolve from the place
// where the report is kept.
QString markdown_report(const Figures &f, const Summary &s, const QString &timeline_file)
{
    QString out;
    QTextStream ts(&out);
    ts << "# Bench: what the tool costs beside dfu-util\n\n";
    ts << "Taken " << f.date << " on " << machine_text(f.machine)
       << ", against the virtual bootloader in its " << f.timing
       << " timing mode, with the carried dfu-util and the program in real-device mode. "
          "Each figure is held against a floor measured in the same run: the same dfu-util "
          "commands run by a shell script, a minimal Qt Widgets program. The same figures are "
          "in figures.json.\n\n";

    // The row of dashes is what makes Markdown read these lines as a table. A bar inside a Row's
    // text would split its cell.
    ts << "| Measure | Value | Target | Verdict |\n|---|---|---|---|\n";
    for (const Row &r : rows(s))
        ts << "| " << r.measure << " | " << r.value << " | " << r.target << " | " << r.verdict
           << " |\n";

    // Fixed text that does not follow from the figures: when the steps of the cycle or of the
    // plain script change, it has to be edited by hand.
    ts << "\n## Upgrade cycle\n\n"
          "The tool's cycle runs from process start to \"Done. Disconnect USB cable.\": the unit "
          "with an older revision is listed and read, the install button is clicked in-process as "
          "soon as the status line says \"Connected\", the image is written, the unit comes back, "
          "is read again and its flash is read back and compared. The plain script runs the same "
          "dfu-util commands back to back (list, OTP read, information read, write, list until "
          "the unit is back, OTP read, information read, read-back) and compares the bytes. The "
          "felt overhead is the difference of the medians: everything a user waits for beyond "
          "dfu-util, the tool's pauses included.\n\n";
    // Chooses between two descriptions only; the figures after it are printed alike in both cases.
    if (f.simultaneous)
        ts << "Each round runs the tool and the plain script at the same time, each on a virtual "
              "unit of its own, so both meet the same conditions of the machine; both mostly wait "
              "for the bootloader. The idle measurements share the first round's time.\n\n";
    else
        ts << "The rounds alternate between the tool and the plain script.\n\n";
    ts << "- Tool, per round: " << list_of(f.tool_ms, 1e-3, 2, "s") << "\n";
    ts << "- Plain script, per round: " << list_of(f.plain_ms, 1e-3, 2, "s") << "\n";
    ts << "- The worker's pauses: " << f.rescan_delay_ms << " ms before it lists again, "
       << f.poll_interval_ms << " ms between looks at a connected unit.\n";

    ts << "\n## Timeline of one upgrade\n\n![Timeline](" << timeline_file << ")\n\n";
    // An empty list writes nothing, so no heading is left without rows. The blank line at the end
    // closes the table; without it the next table would run on as more rows of this one.
    auto spans = [&](const char *title, const QVector<Span> &list) {
        if (list.isEmpty())
            return;
        ts << "| " << title << " | Start | Length |\n|---|---|---|\n";
        for (const Span &p : list)
            ts << "| " << p.label << " | " << seconds(p.start_ms) << " | " << seconds(p.length_ms())
               << " |\n";
        ts << "\n";
    };
    spans("Tool phase", f.tool_phases);
    spans("Plain script run", f.plain_runs);

    ts << "## Idle\n\n"
          "The CPU of the tool and its dfu-util runs while it waits, against a launcher that "
          "does nothing but start the same listing (`dfu-util -d 0483 -l`) with `posix_spawn` "
          "and the same pause, and beside it a shell loop doing the same (bash forks itself for "
          "every listing), all at the same time. Each floor's cost per listing is taken at the "
          "tool's rate of listings.\n\n";
    idle_section(ts, QStringLiteral("No unit"), f.idle, s.idle);
    idle_section(ts, QStringLiteral("Two units listed"), f.idle_two_units, s.idle_two_units);

    ts << "\n## The front end's watch\n\n"
          "`kelvora-updater-cli watch --yes --verbose` waiting, with no unit and with two units "
          "listed (it serves no unit while two are connected without --parallel): the CPU of a "
          "run interrupted after the idle time, less that of a run interrupted after two "
          "seconds, so that its start is left out; its listings are counted from its own log, "
          "which --verbose writes (a cost the tool pays here). The floor is the same spawn-only "
          "launcher, at the front end's rate.\n\n";
    // The watch figures have the same shape as the idle ones, so the same writer serves. Where its
    // text says "the tool", the front end is meant here.
    idle_section(ts, QStringLiteral("No unit"), f.watch_idle, s.watch_idle);
    idle_section(ts, QStringLiteral("Two units listed"), f.watch_idle_two_units,
                 s.watch_idle_two_units);

    // Prints the lists as measured, with "n/a" for a missing run, and takes the medians from `ps`.
    // The number of pairs may be lower than the number of values shown, because pairs without a
    // usable ratio were dropped.
    auto pairs_section = [&](const QString &what, const Pairs &p, const PairSummary &ps) {
        ts << "- " << what << ": the tool " << list_of(p.tool_cpu_ms, 1, 1, "ms")
           << " of CPU, the floor " << list_of(p.floor_cpu_ms, 1, 1, "ms")
           << "; by the clock the tool " << list_of(p.tool_ms, 1, 1, "ms") << ", the floor "
           << list_of(p.floor_ms, 1, 1, "ms") << ". Median of the " << ps.pairs
           << " pairs' CPU ratios " << num(ps.cpu_ratio, 2) << ", of their clock ratios "
           << num(ps.clock_ratio, 2) << ".\n";
    };
    ts << "\n## Start-up\n\n"
          "Process start to the end of the event that first painted the main window, and to "
          "the moment install can be clicked (the set-up after the first frame done, the "
          "controllers wired), against a minimal Qt Widgets program (a window with one label) "
          "measured by the same rule, started in turn with the tool. Each pair gives a ratio; "
          "the verdict judges the median of the pairs' CPU ratios (the process and the children "
          "it waited for), which follows the machine's load less than the clock; a verdict "
          "needs "
       << min_pairs << " pairs.\n\n";
    pairs_section(QStringLiteral("First frame offscreen"), f.first_frame, s.first_frame);
    pairs_section(QStringLiteral("Ready to click offscreen"), f.ready, s.ready);
    // One test covers both X display measures: with no first-frame times and a note present, the
    // note replaces both lines. When there are times the note is not printed here, though the JSON
    // still carries it. With neither, the lines read "none" and "n/a".
    if (f.first_frame_x.tool_ms.isEmpty() && !f.x_note.isEmpty()) {
        ts << "- On an X display (Xvfb): not measured: " << f.x_note << "\n";
    } else {
        pairs_section(QStringLiteral("First frame on an X display (Xvfb)"), f.first_frame_x,
                      s.first_frame_x);
        pairs_section(QStringLiteral("Ready to click on an X display (Xvfb)"), f.ready_x,
                      s.ready_x);
    }
    ts << "\n## The front end's info\n\n"
          "`kelvora-updater-cli info` on a virtual bus with one unit, against the dfu-util runs "
          "it makes, made bare in turn with it (the listing, the product record read and the "
          "information block read).\n\n";
    pairs_section(QStringLiteral("info"), f.cli_info, s.cli_info);

    ts << "\n## Simulator listing\n\n"
          "CPU of the simulator's listing as the program runs it in simulator mode, the script "
          "and every process it starts, per listing: "
       << list_of(f.simulator_listing_cpu_ms, 1, 2, "ms")
       << ". In turn with it, the bare carried dfu-util listing a virtual bus with one unit, which "
          "a simulator built on it cannot undercut: "
       << list_of(f.dfu_util_listing_cpu_ms, 1, 2, "ms") << ".\n";

    // The factor 1024 / 1e6 gives the same megabytes of 10^6 bytes as peak_mb(), so the highest
    // value listed is the peak in the table above.
    ts << "\n## Memory\n\nPeak resident memory of the tool (VmHWM) at the end of each cycle: "
       << list_of(f.peak_rss_kib, 1024.0 / 1e6, 1, "MB")
       << " offscreen; over one cycle on an X display (Xvfb, the program as a user starts it, "
          "without GL): "
       << list_of(f.peak_rss_x_kib, 1024.0 / 1e6, 1, "MB") << ".\n";

    ts << "\n## Many units at once\n\n";
    // Tests the ratio, so both sides need a figure; if only one of them was measured, its times
    // are left out of the report. The note then gives the reason, or a stock phrase stands in when
    // it is empty.
    if (std::isfinite(s.parallel_ratio))
        ts << "The command-line front end upgrading " << parallel_units
           << " units at once (`watch --parallel " << parallel_units
           << "`, until the last result), against one upgrade alone in the same run: "
           << list_of(f.parallel_ms, 1e-3, 2, "s") << " at once, "
           << list_of(f.single_ms, 1e-3, 2, "s") << " for one; ratio " << num(s.parallel_ratio, 3)
           << ".\n";
    else
        ts << "Not measured: "
           << (f.parallel_note.isEmpty() ? QStringLiteral("no figures.") : f.parallel_note) << "\n";

    // The whole-image write times serve twice: as the divisor of the repair ratio here, and as the
    // dividend of the ratio to the model's floor in the next section.
    ts << "\n## Repair by sector\n\n"
          "The write phase (from the front end's \"writing\" event to its \"waiting\" one) of "
          "`upgrade` on a unit of the carried revision whose flash differs in one 128 KB sector, "
          "after its read-back: "
       << list_of(f.repair_write_ms, 1e-3, 2, "s")
       << "; against the write of the whole image in the single upgrade above: "
       << list_of(f.full_write_ms, 1e-3, 2, "s") << "; ratio " << num(s.repair_ratio, 2) << ".\n";

    ts << "\n## The write against the model\n\n"
          "The write phase of the whole image in the single upgrade above against the least "
          "time the virtual bootloader's realistic model needs for that image ("
       << f.image_bytes
       << " bytes): every sector it covers erased, every 2048-byte block sent and programmed, "
          "and nothing else: "
       << seconds(s.model_write_floor_ms) << "; ratio " << num(s.write_floor_ratio, 2)
       << ". Reported, with no target: dfu-util sends a set-address before every block, "
          "and the bootloader asks for its pause after each.\n";

    // The section is left out when the list is empty, unlike the JSON, which keeps an empty array.
    if (!f.problems.isEmpty()) {
        ts << "\n## Problems while measuring\n\n";
        for (const QString &p : f.problems)
            ts << "- " << p << "\n";
    }
    return out;
}

} // namespace bench
