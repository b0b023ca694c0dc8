// The time left of a write or a read-back, as both front ends show it: the pace of what is
// done so far, each part weighted by what the units' bootloader takes for it.
#include "control/time_left.h"

#include <QtTest>

Q_DECLARE_METATYPE(Upgrade::TimeLeft)

namespace
{

// The runs of a repair: the 128 KB sector at 0x08040000, then with the leave the first
// 16 KB sector, which holds the information block.
std::vector<DFU::SectorRun> two_sectors()
{
    DFU::SectorRun far{0x08040000, 0x40000, 128 * 1024, false};
    DFU::SectorRun block{0x08000000, 0, 16 * 1024, true};
    return {far, block};
}

} // namespace

class TestTimeLeft : public QObject
{
    Q_OBJECT

  private slots:
    void estimate_data();
    void estimate();
    void reports_carry_it();
};

void TestTimeLeft::estimate_data()
{
    // The reports in order, each "bytes done@ms", and the seconds left after the last.
    QTest::addColumn<Upgrade::TimeLeft>("plan");
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<int>("left");

    // A read-back is all bytes: the pace since the first report.
    const Upgrade::TimeLeft read = Upgrade::read_back_time(100);
    QTest::newRow("halfway after 30 s") << read << QStringList{"0@0", "50@30000"} << 30;
    QTest::newRow("first seen at 20: the pace from there")
        << read << QStringList{"20@0", "60@20000"} << 20;
    QTest::newRow("10 to 40 in 30 s: 60 s, in the window and in the front end")
        << read << QStringList{"10@0", "40@30000"} << 60;
    QTest::newRow("rounded up to a whole second") << read << QStringList{"0@0", "30@10000"} << 24;
    QTest::newRow("under a second: no guess yet") << read << QStringList{"0@0", "10@900"} << -1;
    QTest::newRow("nothing done since the first report")
        << read << QStringList{"40@0", "40@5000"} << -1;
    QTest::newRow("all read: nothing left") << read << QStringList{"0@0", "100@5000"} << 0;

    // A whole write ends with the leave, which takes its time at the pace of the rest.
    const Upgrade::TimeLeft write = Upgrade::write_time(100 * 2048);
    QTest::newRow("a write halfway: the rest and the leave")
        << write << QStringList{"0@0", "102400@30000"} << 31;
    QTest::newRow("a write at its last byte: the leave")
        << write << QStringList{"0@0", "204800@60000"} << 1;

    // A repair of two sectors as the bootloader's own pace took it: 17 s, of which 15 s
    // were left at 4 %. Its first 128 KB erase is no sign of a slow write (at the rate of the
    // bytes alone: 39 s).
    const Upgrade::TimeLeft repair = Upgrade::repair_time(two_sectors());
    QTest::newRow("a repair after its first erase")
        << repair << QStringList{"0@0", "5898@1643"} << 16;
    QTest::newRow("a repair after its first sector: a run's start and an erase to come")
        << repair << QStringList{"0@0", "131072@14600"} << 3;
    QTest::newRow("a repair that goes twice as slow as expected")
        << repair << QStringList{"0@0", "65536@15600"} << 19;
}

void TestTimeLeft::estimate()
{
    QFETCH(Upgrade::TimeLeft, plan);
    QFETCH(QStringList, reports);
    int left = -2;
    for (const QString &report : reports)
        left = Upgrade::seconds_left(&plan, report.section('@', 0, 0).toLongLong(),
                                     report.section('@', 1).toLongLong());
    QTEST(left, "left");
}

// The session's sink puts the estimate on each report, from the bytes dfu-util printed
// or, without them, from the percent.
void TestTimeLeft::reports_carry_it()
{
    std::vector<DFU::Progress> seen;
    const DFU::ProgressSink sink = Upgrade::with_time_left(
        [&seen](const DFU::Progress &p) { seen.push_back(p); }, Upgrade::read_back_time(1000));
    DFU::Progress first{QStringLiteral("Upload"), 0, 0};
    sink(first);
    DFU::Progress no_bytes{QStringLiteral("Upload"), 30, -1};
    sink(no_bytes);
    DFU::Progress none;
    sink(none);
    QCOMPARE(int(seen.size()), 3);
    QCOMPARE(seen[0].seconds_left, -1); // the first report: no pace yet
    QCOMPARE(seen[1].percent, 30);
    QCOMPARE(seen[2].seconds_left, -1);
    QVERIFY(!Upgrade::with_time_left(DFU::ProgressSink(), Upgrade::read_back_time(1)));
}

QTEST_APPLESS_MAIN(TestTimeLeft)
#include "tst_time_left.moc"
