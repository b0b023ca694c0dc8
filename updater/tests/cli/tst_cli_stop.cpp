// The front end's stop state: a pause ends as soon as a stop is asked for, not at its end.
#include "cli/unit_job.h"

#include <QElapsedTimer>
#include <QtTest>

#include <thread>

class TestCliStop : public QObject
{
    Q_OBJECT

  private slots:
    void pause_runs_its_time_without_a_stop();
    void pause_ends_when_a_stop_is_told_data();
    void pause_ends_when_a_stop_is_told();
};

void TestCliStop::pause_runs_its_time_without_a_stop()
{
    Cli::StopState stop;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(stop.pause(50));
    QVERIFY(clock.elapsed() >= 45);
}

void TestCliStop::pause_ends_when_a_stop_is_told_data()
{
    QTest::addColumn<bool>("interrupt");
    QTest::newRow("an interrupt") << true;
    QTest::newRow("standard output closed") << false;
}

void TestCliStop::pause_ends_when_a_stop_is_told()
{
    QFETCH(bool, interrupt);
    Cli::StopState stop;
    QElapsedTimer clock;
    clock.start();
    std::thread asker([&] {
        if (interrupt)
            ++stop.requests;
        else
            stop.output_closed = true;
        stop.tell();
    });
    const bool paused = stop.pause(60000);
    asker.join();
    QVERIFY(!paused);
    // Far below the minute asked for, with room for a loaded machine.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
}

QTEST_APPLESS_MAIN(TestCliStop)
#include "tst_cli_stop.moc"
