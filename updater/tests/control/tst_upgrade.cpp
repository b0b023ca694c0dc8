#include "app/simulator.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "fake_units.h"
#include "recorder.h"

#include <QSemaphore>
#include <QtTest>

#include <memory>

namespace
{

const QString X = QStringLiteral("3276365C3433");
const QString Y = QStringLiteral("327A36553433");
const QString desired_revision = QStringLiteral("D3");

void ignore_messages(QtMsgType, const QMessageLogContext &, const QString &) {}

// The worker and the machine wired as the program wires them, without a window,
// against the fake units.
struct Upgrade {
    FakeUnits fake;
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<SM_B> machine;

    Upgrade()
    {
        QFile image(fake.path("firmware.bin"));
        if (image.open(QIODevice::WriteOnly))
            image.write(FakeUnits::image(desired_revision));
        image.close();
        worker.reset(new SM_A(fake.path("firmware.dfu"), fake.path("firmware.bin"),
                              fake.path("uploaded_FW.bin")));
        worker->rescan_delay_ms = 10;
        worker->poll_interval_ms = 10;
        machine.reset(new SM_B(worker.get(), Device::Type(0x8C), desired_revision));
        SM_A *w = worker.get();
        QObject::connect(machine.get(), &QStateMachine::started, [w] { w->start(); });
    }

    ~Upgrade()
    {
        machine->stop();
        worker->do_stop();
        worker->wait();
        machine.reset();
    }

    QString state() const
    {
        const auto active = machine->configuration();
        return active.size() == 1 ? (*active.begin())->objectName().left(2) : QStringLiteral("?");
    }
};

// The simulator pointed at a directory of its own. The worker's runs inherit
// the environment, and changing it while a thread starts a process is a race:
// made before the worker exists and undone after it has gone.
struct Simulated {
    QTemporaryDir dir;

    explicit Simulated(const QByteArray &carried)
    {
        QFile image(dir.filePath("firmware.bin"));
        if (image.open(QIODevice::WriteOnly))
            image.write(carried);
        image.close();
        // The simulator makes its state folder itself: one it did not make it refuses.
        qputenv("DFU_UTIL_SIMULATOR_STATE", dir.filePath("state").toLocal8Bit());
        qputenv("DFU_UTIL_SIMULATOR_FIRMWARE", dir.filePath("firmware.bin").toLocal8Bit());
        qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", "0");
    }

    ~Simulated()
    {
        qunsetenv("DFU_UTIL_SIMULATOR_STATE");
        qunsetenv("DFU_UTIL_SIMULATOR_FIRMWARE");
        qunsetenv("DFU_UTIL_SIMULATOR_RETURN_DELAY");
    }

    bool ok() const { return dir.isValid(); }
};

} // namespace

class TestUpgrade : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void end_to_end_data();
    void end_to_end();
    void install_for_a_replaced_unit_writes_nothing();
    void with_the_simulator_data();
    void with_the_simulator();
};

void TestUpgrade::initTestCase()
{
    simulator::directory = QStringLiteral(UPDATER_SIMULATOR_DIR);
    // The guard lines go to standard output anyway; the log would only drown them.
    qInstallMessageHandler(ignore_messages);
}

void TestUpgrade::end_to_end_data()
{
    QTest::addColumn<quint8>("type");
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<bool>("otp_fails");
    QTest::addColumn<QString>("install_in");
    QTest::addColumn<QString>("final_state");
    QTest::addColumn<QStringList>("downloaded_to");

    const QByteArray current = FakeUnits::image(desired_revision);
    QByteArray damaged = current;
    damaged[3000] = 0x00;

    QTest::newRow("needs the upgrade: written, read again, verified")
        << quint8(0x8C) << FakeUnits::image("D2") << false << "B2"
        << "B6" << QStringList{X};
    QTest::newRow("up to date: verified without a click") << quint8(0x8C) << current << false << ""
                                                          << "B6" << QStringList{};
    QTest::newRow("up to date but damaged: written again, then verified")
        << quint8(0x8C) << damaged << false << "B7"
        << "B6" << QStringList{X};
    QTest::newRow("other product: refused") << quint8(0x04) << current << false << ""
                                            << "B8" << QStringList{};
    QTest::newRow("unit that cannot be read: nothing happens")
        << quint8(0x8C) << FakeUnits::image("D2") << true << ""
        << "B1" << QStringList{};
}

void TestUpgrade::end_to_end()
{
    QFETCH(quint8, type);
    QFETCH(QByteArray, flash);
    QFETCH(bool, otp_fails);
    QFETCH(QString, install_in);
    QFETCH(QString, final_state);
    QFETCH(QStringList, downloaded_to);

    Upgrade run;
    QVERIFY(run.fake.ok());
    run.fake.add_unit(X, type, flash);
    if (otp_fails)
        run.fake.fail_otp(X);
    run.fake.plug({X});
    Recorder recorder(run.worker.get());

    run.machine->start();
    if (!install_in.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(run.state(), install_in, 10000);
        run.machine->do_download();
    }
    if (otp_fails)
        QTRY_VERIFY_WITH_TIMEOUT(recorder.count("DeviceError") == 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), final_state, 10000);
    // Nothing more happens while the unit stays.
    const int polls = run.fake.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(run.fake.list_calls() >= polls + 3, 10000);
    QCOMPARE(run.state(), final_state);
    QCOMPARE(run.fake.downloads(), downloaded_to);
    if (!downloaded_to.isEmpty())
        QCOMPARE(run.fake.flash(X), FakeUnits::image(desired_revision));
}

void TestUpgrade::install_for_a_replaced_unit_writes_nothing()
{
    Upgrade run;
    run.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    run.fake.add_unit(Y, 0x8C, FakeUnits::image("D2"));
    run.fake.plug({X});
    run.machine->start();
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), QStringLiteral("B2"), 10000);

    // Y replaces X and is read while the GUI thread is busy, so the machine
    // still offers the install for X when the click comes.
    QSemaphore y_read, worker_moved_on;
    auto stage = std::make_shared<int>(0);
    SM_A *worker = run.worker.get();
    QObject::connect(
        worker, &SM_A::sig_DevConn, worker,
        [stage, &y_read] {
            if (*stage == 0) {
                *stage = 1;
                y_read.release();
            }
        },
        Qt::DirectConnection);
    QObject::connect(
        worker, &SM_A::sig_scanning, worker,
        [stage, &worker_moved_on] {
            if (*stage == 2) {
                *stage = 3;
                worker_moved_on.release();
            }
        },
        Qt::DirectConnection);
    run.fake.plug({Y});
    QVERIFY(y_read.tryAcquire(1, 10000));
    QCOMPARE(run.state(), QStringLiteral("B2"));
    *stage = 2;
    run.machine->do_download();
    QCOMPARE(run.state(), QStringLiteral("B3"));
    // The worker gets to the command before the machine hears of Y.
    QVERIFY(worker_moved_on.tryAcquire(1, 10000));

    QTRY_COMPARE_WITH_TIMEOUT(run.state(), QStringLiteral("B2"), 10000);
    const int polls = run.fake.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(run.fake.list_calls() >= polls + 3, 10000);
    QCOMPARE(run.fake.downloads(), QStringList{});
    QCOMPARE(run.fake.flash(Y), FakeUnits::image("D2"));

    // Now the machine judged Y, and an install reaches it.
    run.machine->do_download();
    QTRY_COMPARE_WITH_TIMEOUT(run.fake.downloads(), QStringList{Y}, 10000);
}

void TestUpgrade::with_the_simulator_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("install_in");
    QTest::addColumn<QString>("final_state");

    // Every configuration ends in a state the machine keeps while the unit stays.
    QTest::newRow("needs_upgrade") << "needs_upgrade"
                                   << "B2"
                                   << "B6";
    QTest::newRow("download_fails") << "download_fails"
                                    << "B2"
                                    << "B7";
    QTest::newRow("up_to_date") << "up_to_date"
                                << ""
                                << "B6";
    QTest::newRow("up_to_date_flash_differs") << "up_to_date_flash_differs"
                                              << ""
                                              << "B7";
    QTest::newRow("readback_fails") << "readback_fails"
                                    << ""
                                    << "B7";
    QTest::newRow("readback_short") << "readback_short"
                                    << ""
                                    << "B7";
    QTest::newRow("other_product") << "other_product"
                                   << ""
                                   << "B8";
    QTest::newRow("unknown_product") << "unknown_product"
                                     << ""
                                     << "B8";
    QTest::newRow("blank_otp") << "blank_otp"
                               << ""
                               << "B9";
    QTest::newRow("otp_read_fails") << "otp_read_fails"
                                    << ""
                                    << "B1";
    QTest::newRow("two_units") << "two_units"
                               << ""
                               << "B1";
    QTest::newRow("three_alternates") << "three_alternates"
                                      << ""
                                      << "B1";
    QTest::newRow("no_unit") << "no_unit"
                             << ""
                             << "B1";
}

void TestUpgrade::with_the_simulator()
{
    QFETCH(QString, config);
    QFETCH(QString, install_in);
    QFETCH(QString, final_state);

    if (QStandardPaths::findExecutable("bash").isEmpty())
        QSKIP("the simulator script needs bash");
    if (!QFileInfo(simulator::dfu_util_path("dfu-util_simulator.sh")).isExecutable())
        QSKIP("the simulator script is not in the simulator directory");

    // Large enough for the configurations that change a byte behind the information block.
    const QByteArray carried = FakeUnits::image(desired_revision, 0x8C, 8192);
    // Before the run, so that it outlives the worker.
    Simulated simulated(carried);
    QVERIFY(simulated.ok());
    Upgrade run;
    QFile image(run.fake.path("firmware.bin"));
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(carried);
    image.close();
    simulator::setup_for_simulated_dfu_util(simulator::fast_progress);
    QCOMPARE(simulator::sim_setup_prepared_config(config), 0);

    Recorder recorder(run.worker.get());
    run.machine->start();
    if (!install_in.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(run.state(), install_in, 20000);
        run.machine->do_download();
    }
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), final_state, 20000);
    if (config == "otp_read_fails") {
        // The worker waits quietly for the faulty unit to go.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count("DeviceError"), 1, 20000);
    } else {
        const int scans = recorder.count("scanning");
        QTRY_VERIFY_WITH_TIMEOUT(recorder.count("scanning") >= scans + 2, 20000);
    }
    QCOMPARE(run.state(), final_state);
    QCOMPARE(recorder.count("FwDownloading"), install_in.isEmpty() ? 0 : 1);
}

QTEST_GUILESS_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
