#include "app/simulator.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/dfu_command.h"

#include "fake_program.h"
#include "file_io.h"
#include "recorder.h"
#include "vdfu_harness.h"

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
// against the units of a virtual bus (or, without one, whatever the runner's table
// is pointed at later).
struct UpgradeRun {
    DFU::Runner runner;
    vdfu_harness::Bus bus;
    QTemporaryDir files;
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<SM_B> machine;

    explicit UpgradeRun(const QByteArray &carried, bool on_bus = true)
    {
        write_file(files.filePath("firmware.bin"), carried);
        if (on_bus) {
            bus.export_environment();
            for (auto &entry : runner.commands)
                entry.second.program = vdfu_harness::dfu_util_path();
            // The listings run the carried dfu-util too; they are only counted.
            runner.commands[DFU::list].program =
                write_fake_program(files, "listing-dfu-util",
                                   "echo >> \"$0.runs\"\nexec '" +
                                       vdfu_harness::dfu_util_path().toUtf8() + "' \"$@\"");
        }
        worker.reset(new SM_A(files.filePath("firmware.dfu"), files.filePath("firmware.bin"),
                              files.filePath("uploaded_FW.bin"), runner));
        worker->rescan_delay_ms = 10;
        worker->poll_interval_ms = 10;
        machine.reset(new SM_B(worker.get(), Device::Type(0x8C), desired_revision));
        SM_A *w = worker.get();
        QObject::connect(machine.get(), &QStateMachine::started, [w] { w->start(); });
    }

    ~UpgradeRun()
    {
        machine->stop();
        worker->do_stop();
        worker->wait();
        machine.reset();
    }

    bool ok() const { return bus.valid() && files.isValid(); }

    // A unit that comes back at once after it left, as after a write.
    bool add_unit(const QString &name, const QString &serial, quint8 type, const QByteArray &flash,
                  bool plugged = true) const
    {
        vdfu_harness::UnitSetup unit =
            vdfu_harness::unit(name, flash, vdfu_harness::make_otp(type), 0);
        unit.serial = serial;
        unit.plugged = plugged;
        return bus.create(unit);
    }

    int listings() const { return read_file(files.filePath("listing-dfu-util.runs")).count('\n'); }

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
    void damaged_unit_written_by_sector();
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
    QTest::addColumn<bool>("written");

    const QByteArray current = vdfu_harness::make_firmware(0x8C, desired_revision);
    const QByteArray older = vdfu_harness::make_firmware(0x8C, "D2");
    QByteArray damaged = current;
    damaged[3000] = 0x00;

    QTest::newRow("needs the upgrade: written, read again, verified")
        << quint8(0x8C) << older << false << "B2"
        << "B6" << true;
    QTest::newRow("up to date: verified without a click") << quint8(0x8C) << current << false << ""
                                                          << "B6" << false;
    QTest::newRow("up to date but damaged: written again, then verified")
        << quint8(0x8C) << damaged << false << "B7"
        << "B6" << true;
    QTest::newRow("other product: refused") << quint8(0x04) << current << false << ""
                                            << "B8" << false;
    QTest::newRow("unit that cannot be read: nothing happens")
        << quint8(0x8C) << older << true << ""
        << "B1" << false;
}

void TestUpgrade::end_to_end()
{
    QFETCH(quint8, type);
    QFETCH(QByteArray, flash);
    QFETCH(bool, otp_fails);
    QFETCH(QString, install_in);
    QFETCH(QString, final_state);
    QFETCH(bool, written);

    const QByteArray carried = vdfu_harness::make_firmware(0x8C, desired_revision);
    UpgradeRun run(carried);
    QVERIFY(run.ok());
    QVERIFY(run.add_unit("x", X, type, flash));
    if (otp_fails)
        QVERIFY(run.bus.tool_ok({"fault", "x", "transfer-error", "--op", "upload", "--at",
                                 "0x1FFF7800", "--times", "0"}));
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
    const int polls = run.listings();
    QTRY_VERIFY_WITH_TIMEOUT(run.listings() >= polls + 3, 10000);
    QCOMPARE(run.state(), final_state);
    QCOMPARE(run.bus.written("x"), written);
    QCOMPARE(run.bus.flash("x", flash.size()), written ? carried : flash);
}

// The window's install after a differing read-back writes the sector that differs and the
// one with the information block, not the whole image.
void TestUpgrade::damaged_unit_written_by_sector()
{
    const QByteArray carried = vdfu_harness::make_firmware(0x8C, desired_revision, 0x30000);
    QByteArray damaged = carried;
    damaged[0x28000] = char(~damaged.at(0x28000)); // in the 128 KB sector from 0x08020000
    UpgradeRun run(carried);
    QVERIFY(run.ok());
    QVERIFY(run.add_unit("x", X, 0x8C, damaged));
    run.machine->start();
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), QStringLiteral("B7"), 10000);
    QCOMPARE(run.bus.state("x").value("sectors_erased"), QString("0"));
    run.machine->do_download();
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), QStringLiteral("B6"), 10000);
    QCOMPARE(run.bus.flash("x", carried.size()), carried);
    // A whole write would have erased the six sectors the image spans.
    QCOMPARE(run.bus.state("x").value("sectors_erased"), QString("2"));
    QCOMPARE(run.bus.state("x").value("leaves"), QString("1"));
}

void TestUpgrade::install_for_a_replaced_unit_writes_nothing()
{
    const QByteArray older = vdfu_harness::make_firmware(0x8C, "D2");
    UpgradeRun run(vdfu_harness::make_firmware(0x8C, desired_revision));
    QVERIFY(run.ok());
    QVERIFY(run.add_unit("x", X, 0x8C, older));
    QVERIFY(run.add_unit("y", Y, 0x8C, older, false));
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
    QVERIFY(run.bus.tool_ok({"unplug", "x"}));
    QVERIFY(run.bus.tool_ok({"plug", "y"}));
    QVERIFY(y_read.tryAcquire(1, 10000));
    QCOMPARE(run.state(), QStringLiteral("B2"));
    *stage = 2;
    run.machine->do_download();
    QCOMPARE(run.state(), QStringLiteral("B3"));
    // The worker gets to the command before the machine hears of Y.
    QVERIFY(worker_moved_on.tryAcquire(1, 10000));

    QTRY_COMPARE_WITH_TIMEOUT(run.state(), QStringLiteral("B2"), 10000);
    const int polls = run.listings();
    QTRY_VERIFY_WITH_TIMEOUT(run.listings() >= polls + 3, 10000);
    QVERIFY(!run.bus.written("x"));
    QVERIFY(!run.bus.written("y"));

    // Now the machine judged Y, and an install reaches it.
    run.machine->do_download();
    QTRY_COMPARE_WITH_TIMEOUT(run.bus.state("y").value("leaves"), QString("1"), 10000);
    QVERIFY(run.bus.written("y"));
    QVERIFY(!run.bus.written("x"));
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
    const QByteArray carried = vdfu_harness::make_firmware(0x8C, desired_revision, 8192);
    // Before the run, so that it outlives the worker.
    Simulated simulated(carried);
    QVERIFY(simulated.ok());
    UpgradeRun run(carried, false);
    QVERIFY(run.ok());
    simulator::point_at_simulator(&run.runner, simulator::fast_progress);
    QCOMPARE(simulator::sim_setup_prepared_config(run.runner, config), 0);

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
