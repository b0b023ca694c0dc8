#include <QtTest>

#include "gui/progress_bar.h"

class TestProgressBar : public QObject
{
    Q_OBJECT

  private slots:
    void initialState();
    void start_data();
    void start();
    void runFillsAndFinishesOnce();
    void valueFollowsElapsedShare();
    void restartWhileRunning();
    void newTextKeepsDuration();
    void staleTickAfterStop();
    void accessibleText();
    void reportedProgressStopsTheClock();
};

void TestProgressBar::initialState()
{
    ProgressBar bar(nullptr);
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), 100);
    QCOMPARE(bar.duration_ms, 10000);
    QCOMPARE(bar.minimum_interval_ms, 50);
    QVERIFY(bar.timer);
    QCOMPARE(bar.timer->parent(), &bar);
    QVERIFY(!bar.timer->isActive());
    QCOMPARE(bar.styleSheet(), QString("\n"
                                       "QProgressBar {\n"
                                       "    border: 2px solid grey;\n"
                                       "    border-radius: 5px;\n"
                                       "    text-align: center;\n"
                                       "}\n"
                                       "\n"
                                       "QProgressBar::chunk {\n"
                                       "    background-color: rgba(160,240,140,100%);\n"
                                       "    width: 5px;\n"
                                       "}\n"));
}

void TestProgressBar::start_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("duration_ms");
    QTest::addColumn<int>("interval");

    QTest::newRow("download, 100 s: a tick per per cent") << 100.0 << 100000 << 1000;
    QTest::newRow("verify, 0.5 s: lower bound") << 0.5 << 500 << 50;
    QTest::newRow("zero: one millisecond") << 0.0 << 1 << 50;
    QTest::newRow("fraction of a millisecond is cut") << 2.0009 << 2000 << 50;
    QTest::newRow("just above the bound") << 5.1 << 5100 << 51;
    QTest::newRow("negative keeps the default 10 s") << -1.0 << 10000 << 100;
    QTest::newRow("absurd duration is clamped")
        << 1e12 << std::numeric_limits<qint32>::max() << std::numeric_limits<qint32>::max() / 100;
}

void TestProgressBar::start()
{
    QFETCH(double, duration);
    QFETCH(int, duration_ms);
    QFETCH(int, interval);

    QWidget parent;
    ProgressBar bar(&parent);
    bar.hide();
    bar.setValue(40);
    bar.startAutoProgress("Uploading & verifying", duration);
    QCOMPARE(bar.duration_ms, duration_ms);
    QCOMPARE(bar.timer->interval(), interval);
    QVERIFY(bar.timer->isActive());
    QCOMPARE(bar.steps, 100);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QString("Uploading & verifying"));
    QVERIFY(!bar.isHidden());
}

void TestProgressBar::runFillsAndFinishesOnce()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QList<int> values;
    connect(&bar, &QProgressBar::valueChanged, [&](int v) { values << v; });
    qint64 elapsed_at_finish = -1;
    QElapsedTimer since_start;
    connect(&bar, &ProgressBar::finished, [&] { elapsed_at_finish = since_start.elapsed(); });

    since_start.start();
    bar.startAutoProgress("Upgrading firmware", 0.3);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);

    QVERIFY2(elapsed_at_finish >= 300, qPrintable(QString::number(elapsed_at_finish)));
    QCOMPARE(bar.value(), 100);
    QVERIFY(!bar.timer->isActive());
    QVERIFY(!values.isEmpty());
    for (int i = 1; i < values.size(); ++i)
        QVERIFY2(values[i] >= values[i - 1], "the bar went backwards");
    for (int v : values)
        QVERIFY(v >= 0 && v <= 100);
    QVERIFY(!bar.isHidden());

    // Another start runs again and ends once more.
    bar.startAutoProgress("Uploading & verifying", 0.0);
    QCOMPARE(bar.value(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
    QCOMPARE(bar.value(), 100);
}

void TestProgressBar::valueFollowsElapsedShare()
{
    ProgressBar bar(nullptr);
    bar.startAutoProgress("x", 2.0);
    QTRY_VERIFY_WITH_TIMEOUT(bar.value() >= 5, 10000);
    QVERIFY(bar.timer->isActive());
    const qint64 before = bar.clock.elapsed();
    bar.increase();
    const qint64 after = bar.clock.elapsed();
    QVERIFY(bar.value() >= int(100.0 * before / 2000));
    if (after <= 2000)
        QVERIFY(bar.value() <= int(100.0 * after / 2000));
}

void TestProgressBar::restartWhileRunning()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    // Long enough that it cannot end before the test sees it move, however slow the machine.
    bar.startAutoProgress("first", 30.0);
    QTRY_VERIFY_WITH_TIMEOUT(bar.value() > 0, 10000);
    QCOMPARE(finished.count(), 0);

    bar.startAutoProgress("second", 0.3);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QString("second"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QVERIFY(!bar.timer->isActive());
}

void TestProgressBar::newTextKeepsDuration()
{
    ProgressBar bar(nullptr);
    bar.startAutoProgress("Upgrading firmware", 100.0);
    QCOMPARE(bar.duration_ms, 100000);
    bar.startAutoProgress(QString("Again"));
    QCOMPARE(bar.duration_ms, 100000);
    QCOMPARE(bar.timer->interval(), 1000);
    QCOMPARE(bar.format(), QString("Again"));
    bar.startAutoProgress();
    QCOMPARE(bar.format(), QString("Again"));
    QCOMPARE(bar.value(), 0);
    QVERIFY(bar.timer->isActive());
}

void TestProgressBar::staleTickAfterStop()
{
    // The wiring stops the timer itself when a verification ends; a tick that
    // still arrives must not report a second end or move the bar.
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress("FW differs", 0.0);
    bar.timer->stop();
    bar.setValue(bar.minimum());
    QTRY_VERIFY_WITH_TIMEOUT(bar.clock.elapsed() > bar.duration_ms, 1000);
    bar.increase();
    QCOMPARE(finished.count(), 0);
    QCOMPARE(bar.value(), 0);

    ProgressBar never_started(nullptr);
    never_started.increase();
    QCOMPARE(never_started.value(), never_started.minimum() - 1);
}

void TestProgressBar::accessibleText()
{
    ProgressBar bar(nullptr);
    bar.startAutoProgress("Upgrading firmware", 100.0);
    QCOMPARE(bar.accessibleName(), QString("Upgrading firmware"));
    QCOMPARE(bar.accessibleDescription(), QString("0 percent done"));

    bar.timer->stop();
    bar.setValue(bar.maximum());
    bar.setFormat("Done. Disconnect USB cable.");
    QCOMPARE(bar.accessibleName(), QString("Done. Disconnect USB cable."));
    QCOMPARE(bar.accessibleDescription(), QString("100 percent done"));

    bar.setFormat("%p%");
    bar.setValue(42);
    QCOMPARE(bar.accessibleName(), QString("42%"));
    QCOMPARE(bar.accessibleDescription(), QString("42 percent done"));
}

void TestProgressBar::reportedProgressStopsTheClock()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress("Upgrading firmware", 0.0);
    bar.show_progress(45, "Upgrading firmware: 45 %, about 40 s left");
    QVERIFY(!bar.timer->isActive());
    QCOMPARE(bar.value(), 45);
    QCOMPARE(bar.text(), QString("Upgrading firmware: 45 %, about 40 s left"));
    QCOMPARE(bar.accessibleName(), QString("Upgrading firmware: 45 %, about 40 s left"));
    QVERIFY(bar.isVisible());
    // A tick still queued from the clock's run changes nothing.
    bar.increase();
    QCOMPARE(bar.value(), 45);
    QCOMPARE(finished.count(), 0);

    bar.show_progress(140, "over the top");
    QCOMPARE(bar.value(), bar.maximum());
}

QTEST_MAIN(TestProgressBar)
#include "tst_progress_bar.moc"
