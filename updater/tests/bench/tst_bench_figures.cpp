/*
 * Checks the arithmetic, parsing, report output and process handling behind the update benchmark.
 * Most tests come in pairs: a `_data` slot builds named rows, and Qt Test then runs the slot of
 * the same name once for each row, which fetches the columns by name. Three static builders supply
 * the input: a synthetic upgrade log, pairs of drifting measurements and a complete set of good
 * figures, which rows copy and then alter in a few places. The figures go through summarise(), and
 * its result goes together with the same figures into the JSON and Markdown writers. NaN stands
 * throughout for a value that could not be worked out, and the tests insist that it ends as "no
 * figure" and never as a met target.
 */
#include "bench_measure.h"
#include "bench_report.h"
#include "bench_timeline.h"

#include <QtTest>

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

using bench::Span;

// addColumn() and QFETCH carry values through QVariant, so each type used as a column must be
// declared as a metatype. The declarations stand at global scope, outside namespace bench, and
// before the first use.
Q_DECLARE_METATYPE(bench::Verdict)
Q_DECLARE_METATYPE(bench::Figures)
Q_DECLARE_METATYPE(QVector<bench::Verdict>)
Q_DECLARE_METATYPE(bench::Pairs)

class TestBenchFigures : public QObject
{
    Q_OBJECT

  private slots:
    // Qt Test finds these by name: a slot ending in `_data` is not a test itself but fills the
    // table for the slot with the rest of the name. Rename both halves together, or the test runs
    // without its rows.
    void median_data();
    void median();
    void peak_rss_from_status_data();
    void peak_rss_from_status();
    void parse_log_data();
    void parse_log();
    void unwrap_stamps_data();
    void unwrap_stamps();
    void upgrade_phases_data();
    void upgrade_phases();
    void plain_cycle_spans();
    void panels_around_the_write();
    void pairs_data();
    void pairs();
    void model_write_floor_data();
    void model_write_floor();
    void summary_data();
    void summary();
    void figures_json();
    void report_marks_each_target();
    void child_run_data();
    void child_run();
    void child_cannot_start();
};

// An empty list gives NaN rather than 0, so that a series with no runs cannot pass for a very fast
// one. An even count averages the two middle values after sorting: 4, 1, 3, 2 gives (2 + 3) / 2 =
// 2.5.
void TestBenchFigures::median_data()
{
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<double>("expected");
    QTest::newRow("none") << QVector<double>{} << std::nan("");
    QTest::newRow("one") << QVector<double>{7} << 7.0;
    QTest::newRow("odd count, unsorted") << QVector<double>{9, 1, 5, 3, 7} << 5.0;
    QTest::newRow("even count takes the middle two") << QVector<double>{4, 1, 3, 2} << 2.5;
    // The mean of these five would be 189.2. The benchmark relies on the median so that one
    // disturbed round does not decide a figure.
    QTest::newRow("an outlier does not move it") << QVector<double>{10, 11, 12, 13, 900} << 12.0;
}

void TestBenchFigures::median()
{
    QFETCH(QVector<double>, values);
    QFETCH(double, expected);
    const double m = bench::median(values);
    // NaN is not equal even to itself, so the empty case is asked for with isnan() instead of
    // being compared.
    if (std::isnan(expected))
        QVERIFY(std::isnan(m));
    else
        QCOMPARE(m, expected);
}

// The input has the form of Linux's /proc status file, and -1 means that the peak was not found.
void TestBenchFigures::peak_rss_from_status_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<qint64>("expected");
    // The four memory lines carry four different numbers, so picking the wrong one shows up as a
    // wrong result: 41236 can come from the VmHWM line alone.
    const QString typical =
        QStringLiteral("Name:\tbench_driver\nVmPeak:\t  812345 kB\nVmSize:\t  800000 kB\n"
                       "VmHWM:\t   41236 kB\nVmRSS:\t   40000 kB\nThreads:\t4\n");
    QTest::newRow("the high-water mark, not the current or the virtual size")
        << typical << qint64(41236);
    QTest::newRow("no such line") << QStringLiteral("Name:\tx\nVmRSS:\t 100 kB\n") << qint64(-1);
    // The key has to stand at the start of a line. Here it is part of the process name, and a
    // plain substring search would wrongly return 5.
    QTest::newRow("only in a later line's value")
        << QStringLiteral("Name:\tVmHWM: 5 kB\n") << qint64(-1);
}

void TestBenchFigures::peak_rss_from_status()
{
    QFETCH(QString, status);
    QFETCH(qint64, expected);
    QCOMPARE(bench::peak_rss_kib_from_status(status), expected);
}

// A log line starts with a stamp in seconds with three decimals, padded on the left. The parser
// returns it in milliseconds, so 2314.309 becomes 2314309, and strips the stamp from the text.
void TestBenchFigures::parse_log_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVector<double>>("stamps");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("padded seconds") << QStringLiteral("  2314.309 Starting sm_A\n")
                                    << QVector<double>{2314309} << QStringList{"Starting sm_A"};
    // A line without a stamp of its own belongs to the message before it. Just the first line of
    // such a message is kept, so the four lines here give two entries.
    QTest::newRow("the further lines of a message are dropped")
        << QStringLiteral("123456.001 Device connected with:\nDeviceInfo:\n\tDevice "
                          "type:\t140\n123456.010 next\n")
        << QVector<double>{123456001, 123456010} << QStringList{"Device connected with:", "next"};
    // The first number alone is the stamp. The 1.500 after it belongs to the message and must be
    // neither parsed nor removed.
    QTest::newRow("numbers inside the message stay text")
        << QStringLiteral("     5.000 1.500 s later\n") << QVector<double>{5000}
        << QStringList{"1.500 s later"};
    QTest::newRow("a line without a stamp only")
        << QStringLiteral("device_has_valid_type(140): valid 1\n") << QVector<double>{}
        << QStringList{};
}

void TestBenchFigures::parse_log()
{
    QFETCH(QString, text);
    QFETCH(QVector<double>, stamps);
    QFETCH(QStringList, texts);
    const QVector<bench::LogLine> lines = bench::parse_log(text);
    // A failed QCOMPARE returns from the test at once, so the loop below never indexes past the
    // end of `stamps`.
    QCOMPARE(lines.size(), stamps.size());
    for (int i = 0; i < lines.size(); ++i) {
        QCOMPARE(lines[i].t_ms, stamps[i]);
        QCOMPARE(lines[i].text, texts[i]);
    }
}

// The logged millisecond counter starts again at 2^32, after about 49.7 days of uptime. The
// reference is an unwrapped time near the stamp, and the result is the stamp plus the number of
// whole periods that brings it nearest to that reference.
void TestBenchFigures::unwrap_stamps_data()
{
    const double period = 4294967296.0;
    QTest::addColumn<double>("logged");
    QTest::addColumn<double>("reference");
    QTest::addColumn<double>("expected");
    QTest::newRow("short uptime: unchanged") << 2314309.0 << 2314000.0 << 2314309.0;
    QTest::newRow("after a wrap") << 1000.0 << period + 900.0 << period + 1000.0;
    // Here the counter wrapped between the stamp and the reference. Adding a period because the
    // reference is past one would give 2 * period - 50, far in the future; the nearest candidate
    // is the stamp unchanged, 60 ms before the reference.
    QTest::newRow("stamp just before the reference's wrap")
        << period - 50.0 << period + 10.0 << period - 50.0;
    QTest::newRow("two wraps") << 123.0 << 2 * period + 100.0 << 2 * period + 123.0;
}

void TestBenchFigures::unwrap_stamps()
{
    QFETCH(double, logged);
    QFETCH(double, reference);
    QFETCH(double, expected);
    QVector<bench::LogLine> lines{{logged, QStringLiteral("x")}};
    // The stamps are rewritten in place, so the result is read back from the same vector.
    bench::unwrap_stamps(&lines, reference);
    QCOMPARE(lines[0].t_ms, expected);
}

// One upgrade as the tool logs it: the worker's and the state machine's trace
// lines, dfu-util start records and the guard and device lines in between.
static QString upgrade_log(const QStringList &drop = {})
{
    // Each entry is a time in milliseconds and a message. The gaps between the lines that bound a
    // phase are the lengths expected in upgrade_phases_data(): 350 to 420 is the 70 ms of "reads".
    // Other lines, such as the one at 61421, fall inside a phase and must not split it. Changing a
    // time here means changing the lengths there.
    const QList<QPair<int, QString>> lines = {
        {100, "Will use real device (i.e. no option 'use_simulator'.)"},
        {300, "Starting sm_A"},
        {301, "\"SM_A: /sig_NoDevConn\""},
        {350, "\"SM_A: /sig_readingInfo\""},
        {351, "Start  \"/tmp/x/dfu-util\" (\"-d\", \"0483\", \"-a\", \"2\", \"-s\", "
              "\"0x1FFF7800:512\", \"-U\", \"f\")"},
        {420, "\"SM_A: /sig_DevConn\""},
        {421, "\"SM_B: /sig_DeviceConnected\""},
        {422, "\"SM_B: /sig_UpgradePossible\""},
        {425, "bench: clicking install"},
        {426, "\"SM_B: /sig_DoDownload\""},
        {1420, "\"SM_A: /sig_FwDownloading\""},
        {61420, "\"SM_A: /sig_FwDownloaded\""},
        {61421, "\"SM_A: /sig_NoDevConn\""},
        {62000, "\"SM_A: /sig_readingInfo\""},
        {62070, "\"SM_A: /sig_DevConn\""},
        {63070, "\"SM_A: /sig_FwUploading\""},
        {64070, "\"SM_A: /sig_FwUploadedMatches\""},
        {64071, "bench: upgrade done"},
    };
    QString text;
    for (const auto &l : lines) {
        // Builds the stamp in the form parse_log() reads: seconds right-aligned to six places and
        // milliseconds padded with zeros, so 62070 becomes "    62.070". Without the zero padding
        // it would read 62.70, another time.
        const QString line = QStringLiteral("%1.%2 %3\n")
                                 .arg(l.first / 1000, 6)
                                 .arg(l.first % 1000, 3, 10, QLatin1Char('0'))
                                 .arg(l.second);
        bool dropped = false;
        // A line is left out if it contains one of the given strings anywhere, its stamp included.
        // Rows use the stamp where the message occurs more than once, with a space on both sides
        // so that it matches the whole stamp.
        for (const QString &d : drop)
            dropped = dropped || line.contains(d);
        if (!dropped)
            text += line;
    }
    return text;
}

// A phase is returned only when the line that ends it was found. `missing` names the phase that
// would have begun at the first line not found, "end" if that is the last one, and is empty for a
// complete cycle.
void TestBenchFigures::upgrade_phases_data()
{
    QTest::addColumn<QStringList>("drop");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QVector<double>>("lengths");
    QTest::addColumn<QString>("missing");
    QTest::newRow("whole cycle") << QStringList{}
                                 << QStringList{"start-up",   "scan",   "reads", "click",
                                                "pre-write",  "write",  "away",  "re-read",
                                                "pre-verify", "verify", "done"}
                                 << QVector<double>{300, 50, 70,   5,    995, 60000,
                                                    580, 70, 1000, 1000, 1}
                                 << QString();
    // The second read must be the one after the write, not the first one again.
    QTest::newRow("no second read: stops at the write's end")
        << QStringList{" 62.000 ", " 62.070 "}
        << QStringList{"start-up", "scan", "reads", "click", "pre-write", "write"}
        << QVector<double>{300, 50, 70, 5, 995, 60000} << QStringLiteral("re-read");
    // Without the click at 425 the phase "click" has no end, so the list stops at "reads". The
    // line not found is the one that starts "pre-write", hence that name. The later lines are
    // still in the log but must not be used.
    QTest::newRow("never clicked")
        << QStringList{"bench: clicking"} << QStringList{"start-up", "scan", "reads"}
        << QVector<double>{300, 50, 70} << QStringLiteral("pre-write");
    // Only the closing line is absent, so all phases up to "verify" keep their lengths and "done",
    // which it would have ended, is left out.
    QTest::newRow("not done") << QStringList{"bench: upgrade done"}
                              << QStringList{"start-up",   "scan",  "reads", "click",
                                             "pre-write",  "write", "away",  "re-read",
                                             "pre-verify", "verify"}
                              << QVector<double>{300, 50, 70, 5, 995, 60000, 580, 70, 1000, 1000}
                              << QStringLiteral("end");
}

void TestBenchFigures::upgrade_phases()
{
    QFETCH(QStringList, drop);
    QFETCH(QStringList, labels);
    QFETCH(QVector<double>, lengths);
    QFETCH(QString, missing);
    // The bench puts the process start in front of the log, taken from its own clock.
    QVector<bench::LogLine> lines = bench::parse_log(upgrade_log(drop));
    // This line at time 0 is where "start-up" begins: its 300 ms run from here to the "Starting
    // sm_A" line. It has to come first, since the phases are looked for in order.
    lines.prepend({0, QLatin1String(bench::process_started_line)});
    // Starts with a value that no row expects, so the complete cycle also proves that the function
    // clears the string instead of leaving it untouched.
    QString found_missing = QStringLiteral("not set");
    const QVector<Span> phases =
        bench::phases_from_log(lines, bench::upgrade_markers(), &found_missing);
    QStringList got_labels;
    QVector<double> got_lengths;
    for (const Span &s : phases) {
        got_labels << s.label;
        got_lengths << s.length_ms();
    }
    QCOMPARE(got_labels, labels);
    QCOMPARE(got_lengths, lengths);
    QCOMPARE(found_missing, missing);
    // Phases must join without gap or overlap, so that their lengths add up to the whole: 64071 ms
    // for the complete cycle.
    for (int i = 1; i < phases.size(); ++i)
        QCOMPARE(phases[i].start_ms, phases[i - 1].end_ms);
}

// A span line holds start and end in epoch seconds, a label and a last number. The line in between
// does not have this form and is skipped, while the write is kept although its last number is 74
// and not 0.
void TestBenchFigures::plain_cycle_spans()
{
    const QString output = QStringLiteral("1766064000.100000 1766064000.130000 list 0\n"
                                          "plain_cycle: something on the wrong stream\n"
                                          "1766064000.130500 1766064000.200250 otp 0\n"
                                          "1766064000.300000 1766064070.300000 write 74\n");
    // The spans come out in epoch milliseconds, and shifting by the first start, 1766064000100,
    // puts that start at 0. The second span then runs from 30.5 to 200.25 ms, a length of 69.75.
    const QVector<Span> spans =
        bench::shifted(bench::spans_from_plain_cycle(output), 1766064000100.0);
    QCOMPARE(spans.size(), 3);
    QCOMPARE(spans[0].label, QStringLiteral("list"));
    QCOMPARE(spans[0].start_ms, 0.0);
    // At this size a double resolves the time to about 0.0002 ms, so lengths and later starts are
    // compared with a tolerance and not for equality.
    QVERIFY(std::abs(spans[0].length_ms() - 30.0) < 0.01);
    QCOMPARE(spans[1].label, QStringLiteral("otp"));
    QVERIFY(std::abs(spans[1].start_ms - 30.5) < 0.01);
    QVERIFY(std::abs(spans[1].length_ms() - 69.75) < 0.01);
    QCOMPARE(spans[2].label, QStringLiteral("write"));
    QVERIFY(std::abs(spans[2].length_ms() - 70000.0) < 0.01);
}

// around_pivot() makes one panel of the whole cycle and, if a lane holds the pivot span, one of
// what comes before it and one of what follows. The minute-long write would otherwise squeeze the
// short phases on both sides to almost nothing.
void TestBenchFigures::panels_around_the_write()
{
    const bench::Lane tool{QStringLiteral("tool"),
                           {{"reads", 0, 300},
                            {"poll", 300, 1300},
                            {"write", 1300, 61300},
                            {"away", 61300, 61800},
                            {"verify", 61800, 62900}}};
    // A lane without a write has no before or after. It appears in the whole cycle but must be
    // left out of the other two panels.
    const bench::Lane no_write{QStringLiteral("idle"), {{"scan", 0, 100}}};
    const QVector<bench::Panel> panels =
        bench::around_pivot({tool, no_write}, QStringLiteral("write"), "cycle");
    QCOMPARE(panels.size(), 3);
    QCOMPARE(panels[0].lanes.size(), 2); // the whole cycle shows every lane
    QCOMPARE(panels[1].lanes.size(), 1);
    QCOMPARE(panels[2].lanes.size(), 1);
    const QVector<Span> before = panels[1].lanes[0].spans, after = panels[2].lanes[0].spans;
    QCOMPARE(before.size(), 2);
    QCOMPARE(before.last().label, QStringLiteral("poll"));
    // The panel before the write keeps the original times and ends where the write starts, at
    // 1300. The write itself is in neither side panel.
    QCOMPARE(before.last().end_ms, 1300.0);
    QCOMPARE(after.size(), 2);
    QCOMPARE(after[0].label, QStringLiteral("away"));
    QCOMPARE(after[0].start_ms, 0.0); // counted from the write's end
    // The verify span ends at 62900 and the write at 61300, which leaves 1600 on the shifted axis.
    QCOMPARE(after[1].end_ms, 1600.0);

    // If no lane has the pivot, the two side panels are left out altogether instead of being
    // returned empty.
    const QVector<bench::Panel> only_whole =
        bench::around_pivot({no_write}, QStringLiteral("write"), "cycle");
    QCOMPARE(only_whole.size(), 1);
}

// `n` pairs: the tool's and the floor's values, each pair's drifting with the machine by
// the same factor (1, 1.5, 2, 1, 1.5, ...).
static bench::Pairs drifting_pairs(double tool_cpu, double floor_cpu, double tool_ms,
                                   double floor_ms, int n = bench::min_pairs)
{
    bench::Pairs p;
    for (int i = 0; i < n; ++i) {
        // Both sides of a pair get the same factor, so it cancels in the pair's ratio: 34 * 1.5 /
        // (20 * 1.5) is still 1.7. The absolute values do move, and over 30 pairs their median is
        // 1.5 times the value passed in.
        const double drift = 1.0 + 0.5 * (i % 3);
        p.tool_cpu_ms << tool_cpu * drift;
        p.floor_cpu_ms << floor_cpu * drift;
        p.tool_ms << tool_ms * drift;
        p.floor_ms << floor_ms * drift;
    }
    return p;
}

// The verdicts here hold for the limit of 1.8 that pairs() passes in. `counted` is the number of
// pairs left after the failed ones are dropped.
void TestBenchFigures::pairs_data()
{
    QTest::addColumn<bench::Pairs>("pairs");
    QTest::addColumn<double>("cpu_ratio");
    QTest::addColumn<double>("clock_ratio");
    QTest::addColumn<int>("counted");
    QTest::addColumn<bench::Verdict>("verdict");
    using V = bench::Verdict;
    const double nan = std::nan("");

    // CPU gives 34 / 20 = 1.7, within 1.8, and the clock 40 / 20 = 2.0, beyond it. The verdict
    // follows CPU time; the clock ratio is only reported.
    QTest::newRow("within by CPU, past it by the clock: CPU judges")
        << drifting_pairs(34, 20, 40, 20) << 1.7 << 2.0 << 30 << V::met;
    QTest::newRow("past it by CPU")
        << drifting_pairs(40, 20, 30, 20) << 2.0 << 1.5 << 30 << V::missed;
    // One pair short of bench::min_pairs. The ratios are still given, but the verdict is withheld
    // even though 1.5 would be within the limit.
    QTest::newRow("measured, but too few pairs for a verdict")
        << drifting_pairs(30, 20, 30, 20, 29) << 1.5 << 1.5 << 29 << V::too_few;

    // The median of the pairs' ratios, not the ratio of the medians: a slow spell that
    // hits both runs of a pair does not move it.
    bench::Pairs spell;
    spell.tool_cpu_ms = {30, 30, 300, 300, 300};
    spell.floor_cpu_ms = {20, 20, 200, 200, 200};
    spell.tool_ms = spell.tool_cpu_ms;
    // The slow spell begins between the two runs of the third pair, so by the clock that pair
    // gives 300 / 20 = 15 and the other four 1.5. The median of the ratios stays 1.5, whereas the
    // ratio of the medians would be 300 / 20 = 15.
    spell.floor_ms = {20, 20, 20, 200, 200};
    QTest::newRow("pairs, not medians") << spell << 1.5 << 1.5 << 5 << V::too_few;

    // A failed run leaves its pair out, and only its pair.
    bench::Pairs failed = drifting_pairs(30, 20, 30, 20, 31);
    // A NaN on the tool's side and a zero on the floor's side both mark a failed run; the zero
    // could not be divided by either. Of 31 pairs 29 remain, one too few for a verdict.
    failed.tool_cpu_ms[3] = nan;
    failed.floor_cpu_ms[7] = 0;
    QTest::newRow("failed runs drop their pairs") << failed << 1.5 << 1.5 << 29 << V::too_few;
    // No pairs at all is told apart from too few: there is no ratio to show, so the verdict is
    // no_figure.
    QTest::newRow("none") << bench::Pairs{} << nan << nan << 0 << V::no_figure;
}

void TestBenchFigures::pairs()
{
    QFETCH(bench::Pairs, pairs);
    QFETCH(double, cpu_ratio);
    QFETCH(double, clock_ratio);
    QFETCH(int, counted);
    QFETCH(bench::Verdict, verdict);
    const bench::PairSummary s = bench::summarise_pairs(pairs, 1.8);
    // Treats two NaN values as a match, which == does not, and otherwise allows for the rounding
    // of the division.
    auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) < 1e-9;
    };
    QVERIFY2(same(s.cpu_ratio, cpu_ratio), qPrintable(QString::number(s.cpu_ratio)));
    QVERIFY2(same(s.clock_ratio, clock_ratio), qPrintable(QString::number(s.clock_ratio)));
    QCOMPARE(s.pairs, counted);
    QCOMPARE(s.verdict, verdict);
}

// The floor is the shortest time in which the modelled flash can take an image: each sector
// touched is erased and each 2048-byte block is sent and programmed. Both counts round up, so a
// single byte costs a full sector and a full block. No image gives NaN, not 0, because the floor
// is later divided by.
void TestBenchFigures::model_write_floor_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<double>("expected_ms");
    // An erase: 1 ms to ask, the sector's busy time; a block: 3 ms to send, 100 ms to program.
    QTest::newRow("no image") << qint64(0) << std::nan("");
    QTest::newRow("one block, one 16 KB sector") << qint64(1) << 251.0 + 103.0;
    QTest::newRow("the first sector filled") << qint64(16384) << 251.0 + 8 * 103.0;
    // 16385 bytes need a second 16 KB sector and a ninth block: 2 * 251 + 9 * 103 = 1429 ms.
    QTest::newRow("one byte into the second") << qint64(16385) << 502.0 + 9 * 103.0;
    // 627548 / 2048 is 306.4, so 307 blocks. The first five sectors hold 128 KB, and the remaining
    // 496476 bytes reach into a fourth sector of 128 KB. The sum is 37180 ms.
    QTest::newRow("the carried image: four 16 KB, the 64 KB and four 128 KB sectors")
        << qint64(627548) << 4 * 251.0 + 551.0 + 4 * 1001.0 + 307 * 103.0;
}

void TestBenchFigures::model_write_floor()
{
    QFETCH(qint64, bytes);
    QFETCH(double, expected_ms);
    const double floor = bench::model_write_floor_ms(bytes);
    if (std::isnan(expected_ms))
        QVERIFY(std::isnan(floor));
    else
        QCOMPARE(floor, expected_ms);
}

// A run whose figures all lie within their targets; rows change one thing.
static bench::Figures good_figures()
{
    // summary(), figures_json() and report_marks_each_target() all start from these values, so a
    // change here moves the expected numbers in each of them.
    bench::Figures f;
    f.date = QStringLiteral("2026-12-18 19:00 UTC");
    f.machine = {QStringLiteral("Test CPU"), 4, QStringLiteral("Debian GNU/Linux 12 (bookworm)"),
                 QStringLiteral("6.1.0"), QStringLiteral("5.15.8")};
    f.timing = QStringLiteral("realistic");
    // Medians 72.5 s and 72 s; the slow round must not count.
    f.tool_ms = {72500, 72400, 90000, 72600, 72450};
    f.plain_ms = {72000, 71900, 72100, 72050, 71950};
    // 60 s, 120 listings: 600 ms per minute; the loop 5 ms a listing, 600 ms at 120 a minute.
    // The spawn-only launcher: 550 ms for 120 listings, against the tool's 600 ms.
    f.idle = {60000, 200, 400, 120, 60000, 600, 120, 60000, 550, 120};
    // The initialisers go by position: wall time, own CPU, children's CPU and listings of the
    // tool, then wall time, CPU and listings of the loop and again of the launcher. The tool's
    // cost is its own CPU plus its children's: 250 + 476 = 726, which is 1.1 times the loop's 660.
    f.idle_two_units = {60000, 250, 476, 120, 60000, 660, 120, 60000, 700, 120};
    // Watch mode is compared with the launcher alone, so the loop's three values stay zero.
    f.watch_idle = {60000, 600, 0, 120, 0, 0, 0, 60000, 550, 120};
    f.watch_idle_two_units = {60000, 700, 0, 120, 0, 0, 0, 60000, 700, 120};
    // With `counted` off, the launcher's CPU is taken per minute as it ran and not scaled to the
    // tool's number of listings.
    f.watch_idle.counted = f.watch_idle_two_units.counted = false;
    // The CPU ratios of the five series below are 1.7, 2.4, 1.5, 2.0 and 1.33, the numbers
    // expected in the tests that follow.
    f.first_frame = drifting_pairs(34, 20, 51, 30);
    f.ready = drifting_pairs(48, 20, 60, 30);
    f.first_frame_x = drifting_pairs(30, 20, 105, 70);
    f.ready_x = drifting_pairs(40, 20, 120, 70);
    f.cli_info = drifting_pairs(12, 9, 60, 50);
    f.image_bytes = 627548;
    // The median is 2.3 ms; the 30.0 is a disturbed run that must not count.
    f.simulator_listing_cpu_ms = {2.1, 2.4, 30.0, 2.2, 2.3};
    f.dfu_util_listing_cpu_ms = {1.5, 1.7, 1.6};
    // For memory the highest round counts, not the median: 45000 KiB * 1024 is 46.08 MB.
    f.peak_rss_kib = {40000, 45000, 41000};
    // figures_json() expects this figure as 52.224 MB against a target of 50, and so as MISSED. It
    // is not among the eight figures that summary() compares.
    f.peak_rss_x_kib = {51000}; // 52.2 MB: over its target
    f.full_write_ms = {70000};
    // The median of 18000 ms against the full write's 70000 gives a ratio of about 0.26, under the
    // target of 0.30.
    f.repair_write_ms = {19000, 17000, 18000};
    return f;
}

// `values` and `verdicts` hold eight entries each, in the order in which summary() collects its
// results. A figure added in one place must go to the same position in the other and in every row.
void TestBenchFigures::summary_data()
{
    QTest::addColumn<bench::Figures>("figures");
    QTest::addColumn<QVector<double>>(
        "values"); // felt overhead, idle, idle two, frame, sim, MB, frame on X, watch idle
    QTest::addColumn<QVector<bench::Verdict>>("verdicts");
    const double nan = std::nan("");
    using V = bench::Verdict;

    const bench::Figures good = good_figures();
    QTest::newRow("all within") << good << QVector<double>{0.5, 1.0,   1.1, 1.7,
                                                           2.3, 46.08, 1.5, 600.0 / 550.0}
                                << QVector<V>{V::met, V::met, V::met, V::met,
                                              V::met, V::met, V::met, V::met};

    bench::Figures slow = good;
    slow.tool_ms = {75000, 74900, 75100};              // 3 s beyond the script
    slow.idle.tool_cpu_ms = 380;                       // 780 ms a minute against 600
    slow.idle_two_units.children_cpu_ms = 710;         // 960 against 660
    slow.first_frame = drifting_pairs(60, 20, 60, 20); // three times the minimal program's
    slow.simulator_listing_cpu_ms = {16, 17, 18};
    slow.peak_rss_kib = {40000, 70000}; // the worst round counts: 71.7 MB
    // 27 / 14 is about 1.93, just past the limit of 1.8.
    slow.first_frame_x = drifting_pairs(27, 14, 135, 70);
    // 660 ms against the launcher's 550 gives 1.2, over the 1.10 allowed.
    slow.watch_idle.tool_cpu_ms = 660;
    QTest::newRow("all missed") << slow << QVector<double>{3.0,  1.3,   960.0 / 660.0, 3.0,
                                                           17.0, 71.68, 27.0 / 14.0,   1.2}
                                << QVector<V>{V::missed, V::missed, V::missed, V::missed,
                                              V::missed, V::missed, V::missed, V::missed};

    // The loop ran more listings in its minute than the tool: it is held at the
    // tool's rate, not at its own.
    bench::Figures faster_loop = good;
    // The loop still costs 750 / 150 = 5 ms a listing. At the tool's 120 listings that makes 600
    // ms and a ratio of 1.0; against the raw 750 ms the tool would look better than it is, at 0.8.
    faster_loop.idle.loop_listings = 150;
    faster_loop.idle.loop_cpu_ms = 750;
    QTest::newRow("loop at another rate")
        << faster_loop << QVector<double>{0.5, 1.0, 1.1, 1.7, 2.3, 46.08, 1.5, 600.0 / 550.0}
        << QVector<V>{V::met, V::met, V::met, V::met, V::met, V::met, V::met, V::met};

    // Where the tool's listings are not counted, the floor is held at its own rate: a watch
    // that lists half as often as the launcher shows it.
    bench::Figures slow_pace = good;
    // The launcher now makes 240 listings for 1100 ms. Since the watch's listings are not counted,
    // the ratio is 600 / 1100; scaling to 120 listings would give 600 / 550 instead.
    slow_pace.watch_idle.spawn_listings = 240;
    slow_pace.watch_idle.spawn_cpu_ms = 1100;
    QTest::newRow("watch against the floor at its own rate")
        << slow_pace << QVector<double>{0.5, 1.0, 1.1, 1.7, 2.3, 46.08, 1.5, 600.0 / 1100.0}
        << QVector<V>{V::met, V::met, V::met, V::met, V::met, V::met, V::met, V::met};

    // Failed measurements must not look like a met target.
    QTest::newRow("nothing measured")
        << bench::Figures{} << QVector<double>{nan, nan, nan, nan, nan, nan, nan, nan}
        << QVector<V>{V::no_figure, V::no_figure, V::no_figure, V::no_figure,
                      V::no_figure, V::no_figure, V::no_figure, V::no_figure};
    bench::Figures no_floors = good;
    // Each ratio whose floor is taken away must turn into NaN with no_figure. The two-unit idle
    // ratio keeps its own loop, and the simulator's listing time and the memory are absolute
    // values that need no floor, so these three stay met.
    no_floors.plain_ms.clear();
    no_floors.idle.loop_listings = 0;
    no_floors.first_frame.floor_cpu_ms.clear();
    no_floors.first_frame_x.floor_cpu_ms.clear();
    no_floors.watch_idle.spawn_listings = 0;
    QTest::newRow("no floor measured")
        << no_floors << QVector<double>{nan, nan, 1.1, nan, 2.3, 46.08, nan, nan}
        << QVector<V>{V::no_figure, V::no_figure, V::met,       V::no_figure,
                      V::met,       V::met,       V::no_figure, V::no_figure};
    bench::Figures no_listing = good;
    // The loop's cost is scaled by the tool's listings, and with none there is no floor to compare
    // with. The CPU time the tool did use must not be turned into a verdict.
    no_listing.idle.listings = 0;
    QTest::newRow("the tool listed nothing while idle")
        << no_listing << QVector<double>{0.5, nan, 1.1, 1.7, 2.3, 46.08, 1.5, 600.0 / 550.0}
        << QVector<V>{V::met, V::no_figure, V::met, V::met, V::met, V::met, V::met, V::met};
}

void TestBenchFigures::summary()
{
    QFETCH(bench::Figures, figures);
    QFETCH(QVector<double>, values);
    QFETCH(QVector<bench::Verdict>, verdicts);
    const bench::Summary s = bench::summarise(figures);
    // The two idle entries are the ratios to the loop, while the watch entry is the ratio to the
    // launcher. The order must match the rows of summary_data().
    const QVector<double> got{s.felt_overhead_s,          s.idle.ratio,
                              s.idle_two_units.ratio,     s.first_frame.cpu_ratio,
                              s.simulator_listing_cpu_ms, s.peak_rss_mb,
                              s.first_frame_x.cpu_ratio,  s.watch_idle.spawn_ratio};
    const QVector<bench::Verdict> got_verdicts{
        s.overhead,          s.idle.verdict, s.idle_two_units.verdict, s.first_frame.verdict,
        s.simulator_listing, s.memory,       s.first_frame_x.verdict,  s.watch_idle.spawn_verdict};
    for (int i = 0; i < values.size(); ++i) {
        // The tolerance is a millionth of the expected value, but at least 1e-6, so that small
        // ratios are not held to an impossible precision.
        const bool same = (std::isnan(values[i]) && std::isnan(got[i])) ||
                          std::abs(values[i] - got[i]) < 1e-6 * std::max(1.0, std::abs(values[i]));
        // The message carries the index, since one row checks eight figures and the failing one
        // could not be told apart otherwise.
        QVERIFY2(
            same,
            qPrintable(
                QStringLiteral("figure %1: %2, expected %3").arg(i).arg(got[i]).arg(values[i])));
    }
    QCOMPARE(got_verdicts, verdicts);
}

void TestBenchFigures::figures_json()
{
    bench::Figures f = good_figures();
    // With the CPU floor gone the ratio by CPU has to become null, while the clock values of the
    // same series stay and are still reported.
    f.first_frame.floor_cpu_ms.clear();
    f.parallel_note = QStringLiteral("no such front end");
    const QJsonObject json = bench::figures_json(f, bench::summarise(f));

    const QJsonObject machine = json.value(QStringLiteral("machine")).toObject();
    QCOMPARE(machine.value(QStringLiteral("cpu")).toString(), QStringLiteral("Test CPU"));
    QCOMPARE(machine.value(QStringLiteral("cores")).toInt(), 4);
    QCOMPARE(machine.value(QStringLiteral("qt")).toString(), QStringLiteral("5.15.8"));
    QCOMPARE(json.value(QStringLiteral("date")).toString(), f.date);

    struct Expected {
        const char *key;
        double value; // NaN: null
        double target;
        const char *verdict;
    };
    // A figure is met when its value is at most `target_max`. Most values follow from
    // good_figures(): 726 / 700 for two units against the launcher, for example, is about 1.04 and
    // within 1.10.
    const Expected expected[] = {
        {"felt_overhead_s", 0.5, 0.8, "met"},
        {"idle_ratio_to_spawn", 600.0 / 550.0, 1.10, "met"},
        {"idle_ratio_to_spawn_two_units", 726.0 / 700.0, 1.10, "met"},
        {"idle_ratio_to_loop", 1.0, 1.15, "met"},
        {"idle_ratio_to_loop_two_units", 1.1, 1.15, "met"},
        {"idle_watch_ratio_to_spawn", 600.0 / 550.0, 1.10, "met"},
        {"idle_watch_ratio_to_spawn_two_units", 1.0, 1.10, "met"},
        {"first_frame_ratio_to_hello", std::nan(""), 1.8, "no figure"},
        {"first_frame_ratio_to_hello_x", 1.5, 1.8, "met"},
        {"ready_ratio_to_hello", 2.4, 2.5, "met"},
        {"ready_ratio_to_hello_x", 2.0, 2.5, "met"},
        {"cli_info_ratio_to_bare", 12.0 / 9.0, 1.5, "met"},
        {"simulator_listing_cpu_ms", 2.3, 5.0, "met"},
        {"peak_rss_mb", 46.08, 60.0, "met"},
        {"peak_rss_x_mb", 52.224, 50.0, "MISSED"},
        {"repair_one_sector_ratio_to_full", 18000.0 / 70000.0, 0.30, "met"},
    };
    for (const Expected &e : expected) {
        const QString key = QLatin1String(e.key);
        // Checked first, because toObject() turns an absent key into an empty object and the cause
        // of the later failures would be harder to see.
        QVERIFY2(json.value(key).isObject(), e.key);
        const QJsonObject o = json.value(key).toObject();
        // JSON has no NaN, so a figure without a value is written as null. isNull() is false for
        // an absent key, which means the key must be there even when nothing could be worked out.
        if (std::isnan(e.value))
            QVERIFY2(o.value(QStringLiteral("value")).isNull(), e.key);
        else
            QVERIFY2(std::abs(o.value(QStringLiteral("value")).toDouble() - e.value) < 1e-6, e.key);
        QCOMPARE(o.value(QStringLiteral("target_max")).toDouble(), e.target);
        QCOMPARE(o.value(QStringLiteral("verdict")).toString(), QLatin1String(e.verdict));
        // Each figure carries its own machine and date, so that it can be read on its own, away
        // from the rest of the file.
        QVERIFY2(o.value(QStringLiteral("machine")).toString().contains(QLatin1String("Test CPU")),
                 e.key);
        QCOMPARE(o.value(QStringLiteral("date")).toString(), f.date);
        // The measurements behind a figure are given even when its value is null.
        QVERIFY2(!o.value(QStringLiteral("absolute")).toObject().isEmpty(), e.key);
    }

    // The absolute values behind the ratios.
    const QJsonObject cycle = json.value(QStringLiteral("felt_overhead_s"))
                                  .toObject()
                                  .value(QStringLiteral("absolute"))
                                  .toObject();
    QCOMPARE(cycle.value(QStringLiteral("tool_cycle_median_s")).toDouble(), 72.5);
    QCOMPARE(cycle.value(QStringLiteral("plain_cycle_median_s")).toDouble(), 72.0);
    // All five rounds are listed, including the slow one that the median passes over.
    QCOMPARE(cycle.value(QStringLiteral("tool_cycle_s")).toArray().size(), 5);
    const QJsonObject idle = json.value(QStringLiteral("idle_ratio_to_loop"))
                                 .toObject()
                                 .value(QStringLiteral("absolute"))
                                 .toObject();
    // 200 ms of its own and 400 ms of its children over 60000 ms make 600 ms a minute. The loop's
    // 600 ms for 120 listings make 5 ms each.
    QCOMPARE(idle.value(QStringLiteral("tool_cpu_ms_per_minute")).toDouble(), 600.0);
    QCOMPARE(idle.value(QStringLiteral("loop_cpu_ms_per_listing")).toDouble(), 5.0);
    const QJsonObject frame = json.value(QStringLiteral("first_frame_ratio_to_hello"))
                                  .toObject()
                                  .value(QStringLiteral("absolute"))
                                  .toObject();
    // Drifts 1, 1.5 and 2 in turn: the median pair drifts 1.5.
    QCOMPARE(frame.value(QStringLiteral("tool_median_ms")).toDouble(), 51.0 * 1.5);
    QCOMPARE(frame.value(QStringLiteral("tool_cpu_median_ms")).toDouble(), 34.0 * 1.5);
    QVERIFY(frame.value(QStringLiteral("floor_cpu_median_ms")).isNull());
    QCOMPARE(frame.value(QStringLiteral("tool_cpu_ms")).toArray().size(), bench::min_pairs);
    // Every pair lacks its CPU floor, so none counts, although the tool's 30 values are still
    // listed above.
    QCOMPARE(frame.value(QStringLiteral("pairs")).toInt(), 0);
    const QJsonObject listing = json.value(QStringLiteral("simulator_listing_cpu_ms"))
                                    .toObject()
                                    .value(QStringLiteral("absolute"))
                                    .toObject();
    QCOMPARE(listing.value(QStringLiteral("bare_dfu_util_median_ms")).toDouble(), 1.6);
    // By the clock the floor was measured.
    QVERIFY(std::abs(frame.value(QStringLiteral("clock_ratio")).toDouble() - 51.0 / 30.0) < 1e-9);

    // The write against the model's floor: reported, with no target.
    const QJsonObject write = json.value(QStringLiteral("write_ratio_to_model_floor")).toObject();
    const double floor_ms = bench::model_write_floor_ms(627548);
    // 70000 / 37180 is about 1.88. This figure informs and is not judged, so it has neither a
    // target nor a met or missed verdict.
    QVERIFY(std::abs(write.value(QStringLiteral("value")).toDouble() - 70000.0 / floor_ms) < 1e-9);
    QCOMPARE(write.value(QStringLiteral("verdict")).toString(), QStringLiteral("reported"));
    QVERIFY(!write.contains(QStringLiteral("target_max")));

    // No parallel figures: said why, and no verdict.
    const QJsonObject parallel = json.value(QStringLiteral("parallel_32_ratio_to_one")).toObject();
    QVERIFY(parallel.value(QStringLiteral("value")).isNull());
    QCOMPARE(parallel.value(QStringLiteral("note")).toString(), f.parallel_note);
    QCOMPARE(parallel.value(QStringLiteral("verdict")).toString(), QStringLiteral("no figure"));
    // The target is stated even though there is no value to hold against it.
    QCOMPARE(parallel.value(QStringLiteral("target_max")).toDouble(), 1.02);

    // With them: all at once against one alone, measured, not multiplied.
    f.parallel_ms = {81600};
    // The median of the single runs is 80000, so the ratio is 81600 / 80000 = 1.02. That is
    // exactly the target and counts as met: the limit itself is allowed.
    f.single_ms = {78000, 80000, 82000};
    const QJsonObject measured = bench::figures_json(f, bench::summarise(f))
                                     .value(QStringLiteral("parallel_32_ratio_to_one"))
                                     .toObject();
    QCOMPARE(measured.value(QStringLiteral("value")).toDouble(), 81600.0 / 80000.0);
    QCOMPARE(measured.value(QStringLiteral("verdict")).toString(), QStringLiteral("met"));
    const QJsonObject absolute = measured.value(QStringLiteral("absolute")).toObject();
    QCOMPARE(absolute.value(QStringLiteral("one_unit_median_s")).toDouble(), 80.0);
    QCOMPARE(absolute.value(QStringLiteral("units_at_once")).toInt(), 32);

    // The spawn floor at another rate is held at the tool's; without it, no figure.
    bench::Figures spawn = good_figures();
    // Half the listings in half the time, for 275 ms. Scaled to the tool's 120 listings this is
    // 550 ms again, so the ratio is the same 600 / 550 as before; unscaled it would be about 2.2.
    spawn.idle.spawn_listings = 60;
    spawn.idle.spawn_wall_ms = 30000;
    spawn.idle.spawn_cpu_ms = 275;
    // Without listings the launcher has no cost per listing, and the ratio has to be null instead
    // of a division by zero.
    spawn.idle_two_units.spawn_listings = 0;
    const QJsonObject spawn_json = bench::figures_json(spawn, bench::summarise(spawn));
    QVERIFY(std::abs(spawn_json.value(QStringLiteral("idle_ratio_to_spawn"))
                         .toObject()
                         .value(QStringLiteral("value"))
                         .toDouble() -
                     600.0 / 550.0) < 1e-9);
    const QJsonObject no_spawn =
        spawn_json.value(QStringLiteral("idle_ratio_to_spawn_two_units")).toObject();
    QVERIFY(no_spawn.value(QStringLiteral("value")).isNull());
    QCOMPARE(no_spawn.value(QStringLiteral("verdict")).toString(), QStringLiteral("no figure"));

    // Without a display: said why.
    bench::Figures no_x = good_figures();
    // Clears both the CPU and the clock series, so nothing at all was measured on X. The note then
    // explains the null value to the reader.
    no_x.first_frame_x = {};
    no_x.x_note = QStringLiteral("no Xvfb");
    const QJsonObject x = bench::figures_json(no_x, bench::summarise(no_x))
                              .value(QStringLiteral("first_frame_ratio_to_hello_x"))
                              .toObject();
    QVERIFY(x.value(QStringLiteral("value")).isNull());
    QCOMPARE(x.value(QStringLiteral("verdict")).toString(), QStringLiteral("no figure"));
    QCOMPARE(x.value(QStringLiteral("note")).toString(), no_x.x_note);
}

void TestBenchFigures::report_marks_each_target()
{
    bench::Figures f = good_figures();
    // A single run of 17 ms is its own median and lies above the 5 ms target, which gives the
    // report one row to mark as missed.
    f.simulator_listing_cpu_ms = {17};
    const QString report = bench::markdown_report(f, bench::summarise(f), "timeline.png");
    // Keeps the lines that start with a bar and a space, the rows of the report's table.
    const QStringList rows = report.split(QLatin1Char('\n')).filter(QRegularExpression("^\\| "));
    // Returns a row only if exactly one contains the text. An absent or repeated row gives an
    // empty string, on which the checks below fail.
    auto row = [&](const char *measure) {
        const QStringList found = rows.filter(QLatin1String(measure));
        return found.size() == 1 ? found.first() : QString();
    };
    QVERIFY(row("Felt overhead").endsWith(QLatin1String("| met |")));
    QVERIFY(row("simulator mode").endsWith(QLatin1String("| MISSED |")));
    QVERIFY(row("simulator mode").contains(QLatin1String("17.00 ms")));
    QVERIFY(row("info on one unit").endsWith(QLatin1String("| met |")));
    QVERIFY(row("info on one unit").contains(QLatin1String("medians of 30 pairs")));
    // The write against the model has no target, and the table says so in words instead of leaving
    // the cell empty.
    QVERIFY(row("model's floor").endsWith(QLatin1String("| none | reported |")));
    QVERIFY(report.contains(QLatin1String("Test CPU (4 logical CPUs)")));
    QVERIFY(report.contains(QLatin1String("2026-12-18 19:00 UTC")));
}

void TestBenchFigures::child_run_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("limit_ms");
    QTest::addColumn<bool>("exited");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QByteArray>("output");
    // A lower bound for the CPU time charged to the child. The counting loop in the second row
    // runs in a bash started by sh, and the `true` after it keeps the shell from replacing itself
    // with bash as its last command, so the work is really done by a grandchild.
    QTest::addColumn<double>("min_cpu_ms");
    // The script prints a variable that child_run() passes in, so this row checks the environment,
    // the output file and the exit code at once.
    QTest::newRow("exit code and output") << QStringLiteral("echo \"$BENCH_TEST_VALUE\"; exit 3")
                                          << 30000 << true << 3 << QByteArray("given\n") << 0.0;
    // A child's CPU includes the descendants it waited for.
    QTest::newRow("a grandchild's CPU counts")
        << QStringLiteral("bash -c 'i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done'; true")
        << 60000 << true << 0 << QByteArray() << 50.0;
    // `exec` puts sleep in the shell's place, so the process that is killed is the sleep itself
    // and none is left running for 30 seconds. A killed child reports exited as false and -1 as
    // its code.
    QTest::newRow("killed at its limit")
        << QStringLiteral("exec sleep 30") << 100 << false << -1 << QByteArray() << 0.0;
}

void TestBenchFigures::child_run()
{
    QFETCH(QString, script);
    QFETCH(int, limit_ms);
    QFETCH(bool, exited);
    QFETCH(int, exit_code);
    QFETCH(QByteArray, output);
    QFETCH(double, min_cpu_ms);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("out"));
    const bench::Child child =
        bench::start_child({QStringLiteral("sh"), QStringLiteral("-c"), script},
                           {QStringLiteral("BENCH_TEST_VALUE=given")}, out);
    // A failed start is reported through `error`. It is checked before waiting so that the message
    // shows the real cause.
    QVERIFY2(child.error.isEmpty(), qPrintable(child.error));
    const bench::ChildEnd end = bench::wait_child(child, limit_ms);
    QCOMPARE(end.exited, exited);
    QCOMPARE(end.exit_code, exit_code);
    // Read only after wait_child() has returned, when the child has ended and its output is
    // complete.
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), output);
    QVERIFY2(end.cpu.total_ms() >= min_cpu_ms, qPrintable(QString::number(end.cpu.total_ms())));
    // The peak memory has to be reported for the killed child too, not just for one that exits by
    // itself.
    QVERIFY(end.peak_rss_kib > 0);
}

// A program that does not exist must give an error text, and waiting for the child that never ran
// must come back with exited false instead of failing or reporting a normal end.
void TestBenchFigures::child_cannot_start()
{
    const bench::Child child =
        bench::start_child({QStringLiteral("/nonexistent/program")}, {}, QString());
    QVERIFY(!child.error.isEmpty());
    QVERIFY(!bench::wait_child(child, 1000).exited);
}

// Creates a QCoreApplication only, so these tests need no display. The include after it is
// required because the class with Q_OBJECT is defined in this .cpp file and its generated code
// must see the definition.
QTEST_GUILESS_MAIN(TestBenchFigures)
#include "tst_bench_figures.moc"
