#include "app/simulator.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/dfu_command.h"

#include "command_table_guard.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace
{

void ignore_messages(QtMsgType, const QMessageLogContext &, const QString &) {}

// The worker and the state machine wired as the program wires them, without a window,
// on the simulated bus of one prepared configuration.
struct Flow {
    QTemporaryDir dir;
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<SM_B> machine;

    Flow()
    {
        QFile::copy(QStringLiteral(CARRIED_IMAGE), dir.filePath("firmware.bin"));
        worker.reset(new SM_A(dir.filePath("firmware.dfu"), dir.filePath("firmware.bin"),
                              dir.filePath("uploaded_FW.bin")));
        worker->rescan_delay_ms = 20;
        worker->poll_interval_ms = 20;
        machine.reset(new SM_B(worker.get(), Device::Type(0x8C), QStringLiteral("D3")));
        SM_A *w = worker.get();
        QObject::connect(machine.get(), &QStateMachine::started, [w] { w->start(); });
    }

    ~Flow()
    {
        machine->stop();
        worker->do_stop();
        worker->wait(20000);
        machine.reset();
    }

    QString state() const
    {
        const auto active = machine->configuration();
        return active.size() == 1 ? (*active.begin())->objectName().left(2) : QStringLiteral("?");
    }
};

} // namespace

class TestSimulatorFlow : public QObject
{
    Q_OBJECT

    CommandTableGuard table;

  private slots:
    void initTestCase()
    {
        simulator::directory = QStringLiteral(UPDATER_SIMULATOR_DIR);
        qInstallMessageHandler(ignore_messages);
        simulator::setup_for_simulated_dfu_util(simulator::fast_progress);
    }

    void cleanupTestCase() { table.restore(); }

    // Each prepared configuration, from the unit's arrival to the state the user is left in;
    // "install" lists the states in which the user clicks install, in order.
    void configurations_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("install");
        QTest::addColumn<QString>("final_state");
        QTest::addColumn<bool>("device_error");

        QTest::newRow("older revision: written, back, verified")
            << "needs_upgrade" << QStringList{"B2"} << "B6" << false;
        QTest::newRow("up to date: verified by itself")
            << "up_to_date" << QStringList{} << "B6" << false;
        QTest::newRow("flash differs: found, written again, verified")
            << "up_to_date_flash_differs" << QStringList{"B7"} << "B6" << false;
        QTest::newRow("blank OTP: refused") << "blank_otp" << QStringList{} << "B9" << false;
        QTest::newRow("other product: refused")
            << "other_product" << QStringList{} << "B8" << false;
        QTest::newRow("unknown product byte: refused")
            << "unknown_product" << QStringList{} << "B8" << false;
        QTest::newRow("no unit") << "no_unit" << QStringList{} << "B1" << false;
        QTest::newRow("two units: none taken") << "two_units" << QStringList{} << "B1" << false;
        QTest::newRow("three alternate settings: not taken")
            << "three_alternates" << QStringList{} << "B1" << false;
        QTest::newRow("OTP read fails: nothing happens")
            << "otp_read_fails" << QStringList{} << "B1" << true;
        QTest::newRow("download fails: the part written does not verify")
            << "download_fails" << QStringList{"B2"} << "B7" << false;
        QTest::newRow("download fails once: the second install works")
            << "download_fails_once" << QStringList{"B2", "B7"} << "B6" << false;
        QTest::newRow("last status lost: written all the same")
            << "download_status_lost" << QStringList{"B2"} << "B6" << false;
        QTest::newRow("read-back fails") << "readback_fails" << QStringList{} << "B7" << false;
        QTest::newRow("read-back short") << "readback_short" << QStringList{} << "B7" << false;
    }

    void configurations()
    {
        QFETCH(QString, config);
        QFETCH(QStringList, install);
        QFETCH(QString, final_state);
        QFETCH(bool, device_error);

        Flow flow;
        QVERIFY(flow.dir.isValid());
        qputenv("DFU_UTIL_SIMULATOR_STATE", flow.dir.filePath("state").toLocal8Bit());
        qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", "0.5");
        qputenv("DFU_UTIL_SIMULATOR_FIRMWARE", flow.dir.filePath("firmware.bin").toLocal8Bit());
        QCOMPARE(simulator::sim_setup_prepared_config(config), 0);

        QSignalSpy errors(flow.worker.get(), &SM_A::sig_DeviceError);
        flow.machine->start();
        for (const QString &state : install) {
            QTRY_COMPARE_WITH_TIMEOUT(flow.state(), state, 20000);
            flow.machine->do_download();
        }
        QTRY_COMPARE_WITH_TIMEOUT(flow.state(), final_state, 20000);
        if (device_error) {
            QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 20000);
        } else {
            // And there it stays while the unit stays.
            QSignalSpy polls(flow.worker.get(), &SM_A::sig_scanning);
            QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 3, 20000);
            QCOMPARE(errors.count(), 0);
        }
        QCOMPARE(flow.state(), final_state);
    }
};

QTEST_GUILESS_MAIN(TestSimulatorFlow)
#include "tst_simulator_flow.moc"
