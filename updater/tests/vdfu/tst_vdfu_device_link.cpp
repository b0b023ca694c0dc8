// The device link's functions with the carried dfu-util against virtual units.
#include "vdfu_harness.h"

#include "app/files.h"
#include "control/sm_a.h"
#include "device/product.h"
#include "dfu/device_info.h"
#include "dfu/device_scan.h"
#include "dfu/dfu_command.h"
#include "dfu/firmware_transfer.h"

#include <QFileInfo>
#include <QtTest>

#include <memory>

using namespace vdfu_harness;

// Runs the program's own scan, read, transfer and worker code through one shared runner. The
// runner is not told which bus to use, so each test creates its units, then calls
// export_environment(), and only then enters the device link. Results are checked against the bus
// as well as against what the link reports.
class TestVdfuDeviceLink : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void scan_data();
    void scan();
    void device_info_data();
    void device_info();
    void upgrade_data();
    void upgrade();
    void dfu_util_reaches_only_the_named_serial_data();
    void dfu_util_reaches_only_the_named_serial();
    void unit_swapped_before_the_write_is_not_written_data();
    void unit_swapped_before_the_write_is_not_written();

  private:
    DFU::Runner runner; // runs the carried dfu-util
    QString firmware_bin;
    QByteArray firmware;
    QByteArray older;
};

void TestVdfuDeviceLink::initTestCase()
{
    // A skip in initTestCase() skips the whole class, since every test here needs this executable.
    if (!QFileInfo(dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    QVERIFY(Files::external_dir.isValid());
    // The runner takes the folder that holds dfu-util, not the path of the executable.
    runner.path = QFileInfo(dfu_util_path()).path();
    firmware_bin = firmware_path(QStringLiteral("firmware.bin"));
    firmware = read_file(firmware_bin);
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    QVERIFY(!firmware.isEmpty() && !older.isEmpty());
}

// Status 0 is expected for exactly one unit; none and several both give 1.
void TestVdfuDeviceLink::scan_data()
{
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<int>("status");

    QTest::newRow("no unit") << QStringList() << 1;
    QTest::newRow("one unit") << QStringList{"3276365C3433"} << 0;
    QTest::newRow("two units") << QStringList{"3276365C3433", "11AA22BB33CC"} << 1;
}

void TestVdfuDeviceLink::scan()
{
    QFETCH(QStringList, serials);
    QFETCH(int, status);

    Bus bus;
    for (int i = 0; i < serials.size(); ++i) {
        UnitSetup u = unit(QStringLiteral("u%1").arg(i), older, make_otp(Device::SKRD));
        u.serial = serials[i];
        QVERIFY(bus.create(u));
    }
    // Must come before the scan, which receives only the runner and learns of the bus through the
    // environment.
    bus.export_environment();
    const DFU::ScanResult scan = DFU::make_scan(runner);
    QCOMPARE(scan.status, status);
    // With two units the status is 1, yet both serials must still be listed. Both lists are sorted
    // because the order in which units are found is not part of the check.
    QStringList found;
    for (const DFU::DeviceItem &d : scan.devices)
        found << d.serial;
    found.sort();
    serials.sort();
    QCOMPARE(found, serials);
}

// valid tells whether the unit could be read, not whether it is a known product: a blank OTP area
// gives valid with the type Device::invalid.
void TestVdfuDeviceLink::device_info_data()
{
    QTest::addColumn<QByteArray>("otp");
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("device_type");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<bool>("blank");

    QTest::newRow("labelled unit with an older revision")
        << make_otp(Device::SKRD) << older << QString() << 0 << true << int(Device::SKRD) << "D2"
        << false;
    QTest::newRow("labelled unit, up to date") << make_otp(Device::SKRD) << firmware << QString()
                                               << 0 << true << int(Device::SKRD) << "D3" << false;
    QTest::newRow("blank OTP area")
        << make_otp(-1) << firmware << QString() << 0 << true << int(Device::invalid) << "" << true;
    QTest::newRow("another product") << make_otp(Device::BRSK) << firmware << QString() << 0 << true
                                     << int(Device::BRSK) << "" << false;
    QTest::newRow("blank flash") << make_otp(Device::SKRD) << QByteArray() << QString() << 0 << true
                                 << int(Device::SKRD) << "" << false;
    // A record that could not be read must not be reported as blank, so valid and blank are both
    // false here.
    QTest::newRow("unit that cannot be opened")
        << make_otp(Device::SKRD) << firmware << "no-permission" << 74 << false
        << int(Device::invalid) << "" << false;
}

void TestVdfuDeviceLink::device_info()
{
    QFETCH(QByteArray, otp);
    QFETCH(QByteArray, flash);
    QFETCH(QString, fault);
    QFETCH(int, exit_code);
    QFETCH(bool, valid);
    QFETCH(int, device_type);
    QFETCH(QString, revision);
    QFETCH(bool, blank);

    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), flash, otp)));
    if (!fault.isEmpty())
        QVERIFY(bus.tool_ok({QStringLiteral("fault"), QStringLiteral("u1"), fault}));
    bus.export_environment();
    // The serial is taken from the bus's own record of the unit, so the test does not depend on
    // which one unit() assigns.
    const DFU::DeviceItem item{bus.state(QStringLiteral("u1")).value(QStringLiteral("serial"))};
    QVERIFY(!item.serial.isEmpty());
    DFU::DeviceInfo info;
    const DFU::CommandResult r = DFU::read_device_info(runner, &item, &info);
    QCOMPARE(r.exit_code, exit_code);
    QCOMPARE(info.valid, valid);
    QCOMPARE(int(info.device_type), device_type);
    QCOMPARE(info.FW_revision, revision);
    QCOMPARE(info.OTP_info.blank, blank);
}

// The exit code and the state of the flash are separate expectations, as a download may report an
// error after every byte was written. The midway faults strike at 0x08050000, which is offset
// 0x50000 (320 KB) into the flash.
void TestVdfuDeviceLink::upgrade_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("download_exit_code");
    QTest::addColumn<bool>("verified");

    QTest::newRow("complete download") << QString() << 0 << true;
    QTest::newRow("unit vanishes midway") << "vanish --at 0x08050000" << 74 << false;
    QTest::newRow("transfer error midway") << "transfer-error --at 0x08050000" << 74 << false;
    // The flash is complete; only the answer to the last request got lost.
    QTest::newRow("unit vanishes while answering the final status")
        << "vanish-on-leave" << 74 << true;
}

// Download, reconnection, read-back and comparison, as the worker runs them.
void TestVdfuDeviceLink::upgrade()
{
    QFETCH(QString, fault);
    QFETCH(int, download_exit_code);
    QFETCH(bool, verified);

    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), older, make_otp(Device::SKRD), 20)));
    // The row's text is split at spaces into separate arguments: "vanish --at 0x08050000" becomes
    // three, appended to "fault" and "u1".
    if (!fault.isEmpty())
        QVERIFY(bus.tool_ok(QStringList{QStringLiteral("fault"), QStringLiteral("u1")} +
                            fault.split(' ')));
    bus.export_environment();
    QCOMPARE(DFU::download_FW_to_device(runner, firmware_bin), download_exit_code);
    // The unit may be off the bus after the download, and the read-back needs it attached again.
    QTRY_VERIFY_WITH_TIMEOUT(bus.plugged(QStringLiteral("u1")), 10000);
    QTemporaryDir dir;
    const QString uploaded = dir.path() + QStringLiteral("/uploaded_FW.bin");
    QCOMPARE(DFU::upload_and_compare_FW_bin(runner, firmware_bin, uploaded), verified);
    // Compares the bus's own copy of the flash with the image, so the link's verdict is checked
    // both ways: it must not accept a damaged image nor reject a complete one.
    QCOMPARE(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware, verified);
}

void TestVdfuDeviceLink::dfu_util_reaches_only_the_named_serial_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("named_serial_attached");

    // Gives four rows, each operation with and without the named serial. addRow() formats like
    // printf, hence qPrintable() for the name.
    for (const QString operation : {"read", "write"}) {
        QTest::addRow("%s, serial attached", qPrintable(operation)) << operation << true;
        QTest::addRow("%s, serial not attached", qPrintable(operation)) << operation << false;
    }
}

void TestVdfuDeviceLink::dfu_util_reaches_only_the_named_serial()
{
    QFETCH(QString, operation);
    QFETCH(bool, named_serial_attached);

    Bus bus;
    UnitSetup u = unit(QStringLiteral("u1"), older, make_otp(Device::SKRD));
    u.serial = QStringLiteral("3276365C3433");
    QVERIFY(bus.create(u));
    // The absent serial differs from the attached one in its last digit only, so a loose match
    // would be caught.
    const QString serial = named_serial_attached ? u.serial : QStringLiteral("3276365C3434");
    bus.export_environment();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("otp.bin"));

    // dfu-util itself, then the device link's call (a write sends the unit away).
    const Run direct = bus.dfu_util({"-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U",
                                     dir.filePath(QStringLiteral("direct.bin")), "-S", serial});
    QCOMPARE(direct.exit_code, named_serial_attached ? 0 : 74);
    // The exit code alone could come from another failure; the message shows that dfu-util found
    // no unit with that serial.
    if (!named_serial_attached)
        QVERIFY2(direct.err.contains("No DFU capable USB device available"),
                 direct.err.constData());

    // Only the read call fills this in, so for a write it keeps its initial state and valid is
    // expected to be false.
    Device::OTP_Info otp;
    const DFU::CommandResult run = operation == "read"
                                       ? DFU::read_OTP_Info(runner, serial, &otp, file)
                                       : DFU::write_FW_to_device(runner, firmware_bin, serial);
    QCOMPARE(run.exit_code, named_serial_attached ? 0 : 74);
    QCOMPARE(otp.valid, named_serial_attached && operation == "read");
    // Asks the bus whether the unit was written: a wrong serial must leave it alone, and so must a
    // read.
    QCOMPARE(bus.written(QStringLiteral("u1")), named_serial_attached && operation == "write");
}

void TestVdfuDeviceLink::unit_swapped_before_the_write_is_not_written_data()
{
    QTest::addColumn<QString>("swap");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("product");
    QTest::addColumn<bool>("written");

    const QString same = QStringLiteral("3276365C3433");
    QTest::newRow("unit stays: written") << "" << same << int(Device::SKRD) << true;
    // Both found by the fresh read of the record right before the write.
    QTest::newRow("same serial, another product, after the decision")
        << "after the decision" << same << int(Device::BRSK) << false;
    QTest::newRow("same serial, blank record, after the decision")
        << "after the decision" << same << -1 << false;
    // Past every check of the program: dfu-util itself refuses the other serial.
    QTest::newRow("another serial, just before the write")
        << "just before the write" << QStringLiteral("11AA22BB33CC") << int(Device::SKRD) << false;
}

// The worker against the carried dfu-util: a unit replaced behind its back is
// never written with the image meant for the one it judged.
void TestVdfuDeviceLink::unit_swapped_before_the_write_is_not_written()
{
    QFETCH(QString, swap);
    QFETCH(QString, serial);
    QFETCH(int, product);
    QFETCH(bool, written);

    Bus bus;
    UnitSetup first = unit(QStringLiteral("u1"), older, make_otp(Device::SKRD));
    first.serial = QStringLiteral("3276365C3433");
    QVERIFY(bus.create(first));
    // Prepared in advance but off the bus, so that it can take the place of the first unit at a
    // chosen moment, even under the same serial.
    UnitSetup second = unit(QStringLiteral("u2"), older, make_otp(product));
    second.serial = serial;
    second.plugged = false;
    QVERIFY(bus.create(second));
    bus.export_environment();

    QTemporaryDir dir;
    auto worker = std::make_unique<SM_A>(QString(), firmware_bin,
                                         dir.filePath(QStringLiteral("uploaded_FW.bin")), runner);
    // Short intervals keep the worker's polling from dominating the run time of the test.
    worker->rescan_delay_ms = 10;
    worker->poll_interval_ms = 10;
    SM_A *w = worker.get();
    const Bus *b = &bus;
    // Unplugs before plugging, so the two units are never attached together, and stops if the
    // unplugging fails. The result tells whether the whole swap took place.
    const auto swap_units = [b] {
        return b->tool_ok({QStringLiteral("unplug"), QStringLiteral("u1")}) &&
               b->tool_ok({QStringLiteral("plug"), QStringLiteral("u2")});
    };
    // The handlers hold these by shared pointer because they update them while the test function
    // reads them.
    auto swapped = std::make_shared<bool>(false);
    auto announced = std::make_shared<int>(0);
    auto downloaded = std::make_shared<int>(0);
    // A direct connection runs the handler in the thread that emits, so the worker cannot go on
    // until the swap is complete. A queued one would let it race ahead.
    QObject::connect(
        w, &SM_A::sig_DevConn, w,
        [w, swap, swap_units, swapped, announced] {
            // Only the first announcement gives the command and makes the swap; later ones are
            // merely counted, which the wait below relies on.
            if (++*announced != 1)
                return;
            // The command is given while the first unit is still attached, so the swap that
            // follows happens after the decision to write.
            w->set_command(SM_A::download);
            if (swap == "after the decision")
                *swapped = swap_units();
        },
        Qt::DirectConnection);
    // This signal precedes the write, and the direct connection holds the worker there, so the
    // swap falls after its last look at the unit.
    QObject::connect(
        w, &SM_A::sig_FwDownloading, w,
        [swap, swap_units, swapped] {
            if (swap == "just before the write")
                *swapped = swap_units();
        },
        Qt::DirectConnection);
    QObject::connect(
        w, &SM_A::sig_FwDownloaded, w, [downloaded] { ++*downloaded; }, Qt::DirectConnection);

    worker->start();
    // After an early swap no download is expected; a second announcement shows that the worker has
    // gone on to the replaced unit. The other rows wait for sig_FwDownloaded, which is expected
    // even when dfu-util refuses, so it does not stand for success.
    if (swap == "after the decision")
        QTRY_VERIFY_WITH_TIMEOUT(*announced >= 2, 20000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(*downloaded, 1, 60000);
    worker->do_stop();
    // The thread must have ended before the results are read, or a write still under way could be
    // missed.
    QVERIFY(worker->wait(60000));

    // Without this check a swap that failed, or never ran, would let the row pass without testing
    // anything.
    QCOMPARE(*swapped, !swap.isEmpty());
    QCOMPARE(bus.written(QStringLiteral("u1")), written);
    // The replacement must stay unwritten in every row, including the one where it is never
    // plugged in.
    QVERIFY(!bus.written(QStringLiteral("u2")));
    if (written)
        QCOMPARE(bus.flash(QStringLiteral("u1"), firmware.size()), firmware);
}

QTEST_GUILESS_MAIN(TestVdfuDeviceLink)
#include "tst_vdfu_device_link.moc"
