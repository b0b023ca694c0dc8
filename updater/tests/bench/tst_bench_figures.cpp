#include "bench_measure.h"
#include "bench_report.h"
#include "bench_timeline.h"

#include <QtTest>

#include <cmath>

using bench::Span;

Q_DECLARE_METATYPE(bench::Verdict)
Q_DECLARE_METATYPE(bench::Figures)

class TestBenchFigures : public QObject
{
    Q_OBJECT

  private slots:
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
    void summary_data();
    void summary();
};

void TestBenchFigures::median_data()
{
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<double>("expected");
    QTest::newRow("none") << QVector<double>{} << std::nan("");
    QTest::newRow("one") << QVector<double>{7} << 7.0;
    QTest::newRow("odd count, unsorted") << QVector<double>{9, 1, 5, 3, 7} << 5.0;
    QTest::newRow("even count takes the middle two") << QVector<double>{4, 1, 3, 2} << 2.5;
    QTest::newRow("an outlier does not move it") << QVector<double>{10, 11, 12, 13, 900} << 12.0;
}

void TestBenchFigures::median()
{
    QFETCH(QVector<double>, values);
    QFETCH(double, expected);
    const double m = bench::median(values);
    if (std::isnan(expected))
        QVERIFY(std::isnan(m));
    else
        QCOMPARE(m, expected);
}

void TestBenchFigures::peak_rss_from_status_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<qint64>("expected");
    const QString typical =
        QStringLiteral("Name:\tbench_driver\nVmPeak:\t  812345 kB\nVmSize:\t  800000 kB\n"
                       "VmHWM:\t   41236 kB\nVmRSS:\t   40000 kB\nThreads:\t4\n");
    QTest::newRow("the high-water mark, not the current or the virtual size")
        << typical << qint64(41236);
    QTest::newRow("no such line") << QStringLiteral("Name:\tx\nVmRSS:\t 100 kB\n") << qint64(-1);
    QTest::newRow("only in a later line's value")
        << QStringLiteral("Name:\tVmHWM: 5 kB\n") << qint64(-1);
}

void TestBenchFigures::peak_rss_from_status()
{
    QFETCH(QString, status);
    QFETCH(qint64, expected);
    QCOMPARE(bench::peak_rss_kib_from_status(status), expected);
}

void TestBenchFigures::parse_log_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVector<double>>("stamps");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("padded seconds") << QStringLiteral("  2314.309 Starting sm_A\n")
                                    << QVector<double>{2314309} << QStringList{"Starting sm_A"};
    QTest::newRow("the further lines of a message are dropped")
        << QStringLiteral("123456.001 Device connected with:\nDeviceInfo:\n\tDevice "
                          "type:\t140\n123456.010 next\n")
        << QVector<double>{123456001, 123456010} << QStringList{"Device connected with:", "next"};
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
    QCOMPARE(lines.size(), stamps.size());
    for (int i = 0; i < lines.size(); ++i) {
        QCOMPARE(lines[i].t_ms, stamps[i]);
        QCOMPARE(lines[i].text, texts[i]);
    }
}

void TestBenchFigures::unwrap_stamps_data()
{
    const double period = 4294967296.0;
    QTest::addColumn<double>("logged");
    QTest::addColumn<double>("reference");
    QTest::addColumn<double>("expected");
    QTest::newRow("short uptime: unchanged") << 2314309.0 << 2314000.0 << 2314309.0;
    QTest::newRow("after a wrap") << 1000.0 << period + 900.0 << period + 1000.0;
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
    bench::unwrap_stamps(&lines, reference);
    QCOMPARE(lines[0].t_ms, expected);
}

// One upgrade as the tool logs it: the worker's and the state machine's trace
// lines, dfu-util start records and the guard and device lines in between.
static QString upgrade_log(const QStringList &drop = {})
{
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
        const QString line = QStringLiteral("%1.%2 %3\n")
                                 .arg(l.first / 1000, 6)
                                 .arg(l.first % 1000, 3, 10, QLatin1Char('0'))
                                 .arg(l.second);
        bool dropped = false;
        for (const QString &d : drop)
            dropped = dropped || line.contains(d);
        if (!dropped)
            text += line;
    }
    return text;
}

void TestBenchFigures::upgrade_phases_data()
{
    QTest::addColumn<QStringList>("drop");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QVector<double>>("lengths");
    QTest::addColumn<QString>("missing");
    QTest::newRow("whole cycle") << QStringList{}
                                 << QStringList{"start-up", "scan",   "reads", "click",
                                                "poll",     "write",  "away",  "re-read",
                                                "poll",     "verify", "done"}
                                 << QVector<double>{300, 50, 70,   5,    995, 60000,
                                                    580, 70, 1000, 1000, 1}
                                 << QString();
    // The second read must be the one after the write, not the first one again.
    QTest::newRow("no second read: stops at the write's end")
        << QStringList{" 62.000 ", " 62.070 "}
        << QStringList{"start-up", "scan", "reads", "click", "poll", "write"}
        << QVector<double>{300, 50, 70, 5, 995, 60000} << QStringLiteral("re-read");
    QTest::newRow("never clicked")
        << QStringList{"bench: clicking"} << QStringList{"start-up", "scan", "reads"}
        << QVector<double>{300, 50, 70} << QStringLiteral("poll");
    QTest::newRow("not done") << QStringList{"bench: upgrade done"}
                              << QStringList{"start-up", "scan", "reads",   "click", "poll",
                                             "write",    "away", "re-read", "poll",  "verify"}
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
    lines.prepend({0, QLatin1String(bench::process_started_line)});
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
    for (int i = 1; i < phases.size(); ++i)
        QCOMPARE(phases[i].start_ms, phases[i - 1].end_ms);
}

void TestBenchFigures::plain_cycle_spans()
{
    const QString output = QStringLiteral("1766064000.100000 1766064000.130000 list 0\n"
                                          "plain_cycle: something on the wrong stream\n"
                                          "1766064000.130500 1766064000.200250 otp 0\n"
                                          "1766064000.300000 1766064070.300000 write 74\n");
    const QVector<Span> spans =
        bench::shifted(bench::spans_from_plain_cycle(output), 1766064000100.0);
    QCOMPARE(spans.size(), 3);
    QCOMPARE(spans[0].label, QStringLiteral("list"));
    QCOMPARE(spans[0].start_ms, 0.0);
    QVERIFY(std::abs(spans[0].length_ms() - 30.0) < 0.01);
    QCOMPARE(spans[1].label, QStringLiteral("otp"));
    QVERIFY(std::abs(spans[1].start_ms - 30.5) < 0.01);
    QVERIFY(std::abs(spans[1].length_ms() - 69.75) < 0.01);
    QCOMPARE(spans[2].label, QStringLiteral("write"));
    QVERIFY(std::abs(spans[2].length_ms() - 70000.0) < 0.01);
}

void TestBenchFigures::panels_around_the_write()
{
    const bench::Lane tool{QStringLiteral("tool"),
                           {{"reads", 0, 300},
                            {"poll", 300, 1300},
                            {"write", 1300, 61300},
                            {"away", 61300, 61800},
                            {"verify", 61800, 62900}}};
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
    QCOMPARE(before.last().end_ms, 1300.0);
    QCOMPARE(after.size(), 2);
    QCOMPARE(after[0].label, QStringLiteral("away"));
    QCOMPARE(after[0].start_ms, 0.0); // counted from the write's end
    QCOMPARE(after[1].end_ms, 1600.0);

    const QVector<bench::Panel> only_whole =
        bench::around_pivot({no_write}, QStringLiteral("write"), "cycle");
    QCOMPARE(only_whole.size(), 1);
}

void TestBenchFigures::summary_data()
{
    QTest::addColumn<bench::Figures>("figures");
    QTest::addColumn<double>("remainder_percent");
    QTest::addColumn<bench::Verdict>("overhead");
    QTest::addColumn<double>("idle_cpu_percent");
    QTest::addColumn<bench::Verdict>("idle");
    QTest::addColumn<bench::Verdict>("startup");
    QTest::addColumn<bench::Verdict>("memory");

    bench::Figures good;
    good.rescan_delay_ms = 500;
    good.poll_interval_ms = 1000;
    // Medians 72 s and 68 s: 4 s overhead, 1.5 s of it beyond the 2.5 s of fixed pauses.
    good.tool_ms = {72000, 71000, 90000, 72500, 71500};
    good.plain_ms = {68000, 67000, 69000, 68500, 67500};
    good.idle_wall_ms = 60000;
    good.idle_tool_cpu_ms = 120;
    good.idle_children_cpu_ms = 240;
    good.idle_listings = 100;
    good.startup_ms = {300, 310, 290, 900, 305, 295, 301, 299, 302, 298};
    good.peak_rss_kib = {40000, 45000, 41000};
    QTest::newRow("all within") << good << 100.0 * 1500 / 68000 << bench::Verdict::met << 0.6
                                << bench::Verdict::met << bench::Verdict::met
                                << bench::Verdict::met;

    bench::Figures slow = good;
    slow.tool_ms = {78000, 78000, 78000};
    slow.idle_children_cpu_ms = 600; // 720 ms in 60 s: 1.2 % of a core
    slow.startup_ms = {600, 700, 400};
    slow.peak_rss_kib = {40000, 70000}; // the worst round counts: 71.7 MB
    QTest::newRow("all missed") << slow << 100.0 * 7500 / 68000 << bench::Verdict::missed << 1.2
                                << bench::Verdict::missed << bench::Verdict::missed
                                << bench::Verdict::missed;

    // Failed rounds must not look like a met target.
    bench::Figures empty;
    QTest::newRow("nothing measured")
        << empty << std::nan("") << bench::Verdict::no_figure << std::nan("")
        << bench::Verdict::no_figure << bench::Verdict::no_figure << bench::Verdict::no_figure;
    bench::Figures no_plain = good;
    no_plain.plain_ms.clear();
    QTest::newRow("no plain script figure")
        << no_plain << std::nan("") << bench::Verdict::no_figure << 0.6 << bench::Verdict::met
        << bench::Verdict::met << bench::Verdict::met;
}

void TestBenchFigures::summary()
{
    QFETCH(bench::Figures, figures);
    QFETCH(double, remainder_percent);
    QFETCH(bench::Verdict, overhead);
    QFETCH(double, idle_cpu_percent);
    QFETCH(bench::Verdict, idle);
    QFETCH(bench::Verdict, startup);
    QFETCH(bench::Verdict, memory);
    const bench::Summary s = bench::summarise(figures);
    auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) < 1e-9;
    };
    QVERIFY2(same(s.remainder_percent, remainder_percent),
             qPrintable(QString::number(s.remainder_percent)));
    QCOMPARE(s.overhead, overhead);
    QVERIFY2(same(s.idle_cpu_percent, idle_cpu_percent),
             qPrintable(QString::number(s.idle_cpu_percent)));
    QCOMPARE(s.idle, idle);
    QCOMPARE(s.startup, startup);
    QCOMPARE(s.memory, memory);
    if (!figures.tool_ms.isEmpty() && !figures.plain_ms.isEmpty())
        QCOMPARE(s.fixed_pauses_ms, 2500.0);
}

QTEST_GUILESS_MAIN(TestBenchFigures)
#include "tst_bench_figures.moc"
