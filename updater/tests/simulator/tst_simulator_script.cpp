/*
 * Runs the dfu-util simulator script through the program's own command runner and DFU functions,
 * and compares exit codes, printed text and read-back files with what is expected. A test first
 * puts a named configuration on a simulated bus with prepare(), then scans, reads or writes it,
 * and has the Device and DFU functions judge the bytes that came back. The bus lives in a folder
 * named by an environment variable, so separate script runs see one another's effects, and a
 * variable must be set before the command it is meant for. init() gives each test and each data
 * row its own folder, image copy and command table, so no row depends on the one before it.
 */
#include "app/simulator.h"
#include "device/fw_info.h"
#include "device/otp_info.h"
#include "dfu/device_info.h"
#include "dfu/device_scan.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_util.h"
#include "dfu/firmware_transfer.h"

#include "file_io.h"
#include "simulated_bus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace
{

// Used only by standard_error(); the other calls reach the script through the runner's table. The
// macro must expand to a string literal, as it is joined to the file name at compile time.
const QString script_path = QStringLiteral(UPDATER_SIMULATOR_DIR "/dfu-util_simulator.sh");
// Bytes in the carried image. initTestCase() checks the file against it, but the text expected in
// download_then_verified_read_back() spells the same number out, so both change together.
constexpr int carried_size = 627548;
// The value EX_IOERR has in sysexits.h. The tests expect it whenever a transfer is refused or
// breaks off; 64 and 70 appear below as separate outcomes, for unknown names or options and for a
// state folder that is not accepted.
constexpr int ex_ioerr = 74;

// Serials of a scan, in listing order.
QStringList scanned_serials(const DFU::Runner &runner)
{
    // The scan's status is dropped here: two units give status 1 and still two serials. A caller
    // that has to know whether the scan accepted what it found checks make_scan().status itself.
    QStringList serials;
    for (const DFU::DeviceItem &item : DFU::make_scan(runner).devices)
        serials << item.serial;
    // Listing order matters to the callers, because they compare whole lists: the two_units rows
    // expect the later unit first.
    return serials;
}

} // namespace

// Qt Test calls initTestCase() once, then init() and cleanup() around each test function, or
// around each row where a function with the suffix _data supplies rows. A failed QCOMPARE or
// QVERIFY returns from the function at once, so clean-up that must happen belongs in init() or
// cleanup(), not at the end of a test.
class TestSimulatorScript : public QObject
{
    Q_OBJECT

    // Its table points at the simulator script.
    DFU::Runner runner;
    // Replaced in init(). Resetting the pointer destroys the previous QTemporaryDir, which deletes
    // its folder with the bus and the files read from it.
    QScopedPointer<QTemporaryDir> work;
    // Loaded once and shared by all tests, so a test that needs other contents works on a copy, as
    // image_with_prefix_like_start() does with left().
    QByteArray image;

    // Valid only once init() has run for the row. A _data function runs before that, which is why
    // the rows further down carry placeholders or bare names instead of full paths.
    QString path(const QString &name) const { return work->filePath(name); }

    // The words in extra come after the arguments the table holds for this command;
    // refuses_to_overwrite() builds the same sequence by hand for its direct call.
    DFU::CommandResult run(DFU::CmdID id, const QStringList &extra)
    {
        return runner.run({id, QString(), extra, DFU::OutputSink()});
    }

    // Yields 0 when the bus now holds the configuration, and 64 for an unknown name, in which case
    // the earlier bus stays as it was. Other commands work on whatever bus was prepared last in
    // the current state folder.
    int prepare(const QString &config)
    {
        return run(DFU::setup_prepared_config, {config}).exit_code;
    }

    DFU::CommandResult list() { return run(DFU::list, {}); }

    // Only the file name is passed, as the area to read is fixed for this command. The file must
    // not exist yet: an existing target is refused with ex_ioerr.
    DFU::CommandResult upload_OTP(const QString &file) { return run(DFU::upload_OTP, {file}); }

    DFU::CommandResult upload_FW_info(const QString &file)
    {
        return run(DFU::upload_FW_info, {file});
    }

    DFU::CommandResult upload_FW(const QString &file, int size)
    {
        // Unlike the two reads above, the size varies by call and so travels with it: 20000
        // becomes "0x08000000:20000". The file name has to follow -U directly.
        return run(DFU::upload_FW, {"-s", QString("0x08000000:%1").arg(size), "-U", file});
    }

    DFU::CommandResult download(const QString &file) { return run(DFU::download_FW, {file}); }

    // Runs the script directly, for what only standard error shows.
    static QByteArray standard_error(const QStringList &arguments, int *exit_code)
    {
        // The child process inherits this process's environment, so the state folder set with
        // qputenv() applies here just as it does to commands sent through the runner.
        QProcess p;
        p.start(script_path, arguments);
        // Also taken when the script cannot be started. exit_code is then left as the caller set
        // it, so the caller's starting value must be one its own comparison rejects.
        if (!p.waitForFinished(60000))
            return "did not finish";
        *exit_code = p.exitCode();
        return p.readAllStandardError();
    }

    // The pauses the unit asked dfu-util for so far, in milliseconds (the poll time-outs
    // of its status replies). Wall-clock times alone would measure the machine's load.
    qint64 pauses_asked(const QString &unit = "r6") const
    {
        QProcess vdfu;
        // Asks the bus in path("state") directly, whatever the environment variable says at that
        // moment. The figure is a running total, so a caller takes one reading before a transfer
        // and one after it, and subtracts.
        vdfu.start(QStringLiteral(UPDATER_SIMULATOR_DIR "/vdfu"),
                   {"-C", path("state"), "show", unit});
        if (!vdfu.waitForFinished(10000) || vdfu.exitCode() != 0)
            return -1;
        // Picks one number out of the printed status: "poll_ms_requested=1975" gives 1975.
        const QRegularExpressionMatch m =
            QRegularExpression("poll_ms_requested=(\\d+)")
                .match(QString::fromUtf8(vdfu.readAllStandardOutput()));
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    }

  private slots:
    void initTestCase()
    {
        // Set before the first init(), which points the runner at the simulator.
        simulator::directory = QStringLiteral(UPDATER_SIMULATOR_DIR);
        image = read_file(QStringLiteral(CARRIED_IMAGE));
        // Size and revision are checked first because many rows below rest on them. A failure in
        // initTestCase() keeps the other tests from running, so a replaced image shows up here and
        // not as a string of puzzling differences.
        QCOMPARE(image.size(), carried_size);
        QCOMPARE(Device::make_FW_Info(image).revision, QString("D3"));
    }

    void init()
    {
        // The new folder is made before the old one is deleted, so the two never share a path.
        work.reset(new QTemporaryDir);
        QVERIFY(work->isValid());
        // The program extracts its image beside the files its reads are written to.
        QVERIFY(write_file(path("firmware.bin"), image));
        // Only the name is chosen here; the simulator has to create the folder itself. An empty
        // folder made in advance would be refused, as state_folder_rules() shows.
        qputenv("DFU_UTIL_SIMULATOR_STATE", path("state").toLocal8Bit());
        // The usual delay before a written unit is back on the bus. Tests override it with "600"
        // to keep the unit away until they plug it back, or with "0" when the next command follows
        // without waiting.
        qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", "2");
        // A test that failed between setting and unsetting this variable would leave it behind,
        // and cleanup() does not touch it. Cleared here, it cannot lead the next row to an image
        // in a deleted folder.
        qunsetenv("DFU_UTIL_SIMULATOR_FIRMWARE");
        // A new table undoes what a test did to the old one; transfer_time() switches its runner
        // to the normal pace.
        runner = DFU::Runner();
        simulator::point_at_simulator(&runner, simulator::fast_progress);
    }

    void cleanup()
    {
        qunsetenv("DFU_UTIL_SIMULATOR_STATE");
        qunsetenv("DFU_UTIL_SIMULATOR_RETURN_DELAY");
    }

    void version_banner()
    {
        // Checks the program's own start-up test first, then the exact banner text that test
        // relies on.
        QVERIFY(DFU::dfu_util::execution_test(runner));
        const DFU::CommandResult result = run(DFU::version, {});
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.output, DFU::dfu_util::expected_output_of_execution_test);
#ifdef UPDATER_DFU_UTIL
        // Built only where the path of a real dfu-util is defined. If that tool does not run here
        // the test is skipped, but by then the comparisons above have already passed.
        QProcess real;
        real.start(UPDATER_DFU_UTIL, {"-V"});
        if (!real.waitForFinished(10000) || real.exitCode() != 0)
            QSKIP("the pinned dfu-util does not run here (run scripts/bootstrap)");
        QCOMPARE(result.output, QString::fromUtf8(real.readAllStandardOutput()));
#endif
    }

    // What each prepared configuration shows to the reads the program makes when a unit
    // appears: the scan, the OTP record and the information block at the start of flash.
    void configurations_data()
    {
        // After a non-zero otp_exit or info_exit the columns that describe the record or the block
        // are not compared. Scan and reads are judged separately, since one can refuse a unit that
        // the other handles.
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("scan_status");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<int>("otp_exit");
        QTest::addColumn<bool>("otp_valid");
        QTest::addColumn<bool>("otp_blank");
        QTest::addColumn<int>("otp_raw_type");
        QTest::addColumn<int>("info_exit");
        QTest::addColumn<int>("fw_type");
        QTest::addColumn<QString>("fw_revision");

        const QStringList r6{"3276365C3433"};
        // Status 1 stands for several situations: no unit, two units, or a unit whose alternate
        // settings do not fit. The serials column tells these rows apart.
        QTest::newRow("no unit") << "no_unit" << 1 << QStringList{} << ex_ioerr << false << false
                                 << 0 << ex_ioerr << 0 << QString();
        QTest::newRow("older revision")
            << "needs_upgrade" << 0 << r6 << 0 << true << false << 0x8C << 0 << 0x8C << "D2";
        QTest::newRow("up to date")
            << "up_to_date" << 0 << r6 << 0 << true << false << 0x8C << 0 << 0x8C << "D3";
        QTest::newRow("up to date, flash differs") << "up_to_date_flash_differs" << 0 << r6 << 0
                                                   << true << false << 0x8C << 0 << 0x8C << "D3";
        QTest::newRow("blank OTP")
            << "blank_otp" << 0 << r6 << 0 << false << true << 0 << 0 << 0x8C << "D2";
        QTest::newRow("other product") << "other_product" << 0 << QStringList{"2F5A37713530"} << 0
                                       << true << false << 0x2B << 0 << 0x2B << "B7";
        // Neither valid nor blank: the record has contents, but its product byte 0x55 is not a
        // known one. The raw byte must survive the parsing, so it is compared as well.
        QTest::newRow("unknown product byte")
            << "unknown_product" << 0 << r6 << 0 << false << false << 0x55 << 0 << 0x8C << "D2";
        // The reads in this test name no serial, and with two units on the bus such a read is
        // refused. device_information() covers the addressed case.
        QTest::newRow("two units, the later one listed first")
            << "two_units" << 1 << QStringList{"3976325B3038", "3276365C3433"} << ex_ioerr << false
            << false << 0 << ex_ioerr << 0 << QString();
        // The scan turns this unit down, yet both reads work and return ordinary contents. The
        // refusal therefore has to come from the scan.
        QTest::newRow("three alternate settings")
            << "three_alternates" << 1 << r6 << 0 << true << false << 0x8C << 0 << 0x8C << "D2";
        // Only the OTP area fails here; the information block in flash is still read with exit
        // code 0.
        QTest::newRow("OTP read fails")
            << "otp_read_fails" << 0 << r6 << ex_ioerr << false << false << 0 << 0 << 0x8C << "D2";
        QTest::newRow("download fails")
            << "download_fails" << 0 << r6 << 0 << true << false << 0x8C << 0 << 0x8C << "D2";
        QTest::newRow("download fails once")
            << "download_fails_once" << 0 << r6 << 0 << true << false << 0x8C << 0 << 0x8C << "D2";
        QTest::newRow("download loses its last status")
            << "download_status_lost" << 0 << r6 << 0 << true << false << 0x8C << 0 << 0x8C << "D2";
        QTest::newRow("read-back fails")
            << "readback_fails" << 0 << r6 << 0 << true << false << 0x8C << 0 << 0x8C << "D3";
        QTest::newRow("read-back short")
            << "readback_short" << 0 << r6 << 0 << true << false << 0x8C << 0 << 0x8C << "D3";
    }

    void configurations()
    {
        QFETCH(QString, config);
        QFETCH(int, scan_status);
        QFETCH(QStringList, serials);
        QFETCH(int, otp_exit);
        QFETCH(bool, otp_valid);
        QFETCH(bool, otp_blank);
        QFETCH(int, otp_raw_type);
        QFETCH(int, info_exit);
        QFETCH(int, fw_type);
        QFETCH(QString, fw_revision);

        QCOMPARE(prepare(config), 0);

        const DFU::ScanResult scan = DFU::make_scan(runner);
        QCOMPARE(scan.status, scan_status);
        QStringList found;
        for (const DFU::DeviceItem &item : scan.devices)
            found << item.serial;
        QCOMPARE(found, serials);

        // The reads go straight to the script, even in rows whose scan status is 1, so that the
        // simulator's answer is seen without the program's own decision in front of it.
        const DFU::CommandResult otp = upload_OTP(path("uploaded_OTP.bin"));
        QCOMPARE(otp.exit_code, otp_exit);
        if (otp_exit == 0) {
            QCOMPARE(read_file(path("uploaded_OTP.bin")).size(), 512);
            QVERIFY(otp.output.endsWith("Upload done.\n"));
            const Device::OTP_Info record = Device::make_OTP_Info(path("uploaded_OTP.bin"));
            QCOMPARE(record.valid, otp_valid);
            QCOMPARE(record.blank, otp_blank);
            QCOMPARE(record.product.raw_type, otp_raw_type);
        } else {
            // A failed read may leave nothing or a part behind; what it must not leave is a full
            // record of 512 bytes that could be taken for a good one.
            QVERIFY(read_file(path("uploaded_OTP.bin")).size() < 512);
        }

        const DFU::CommandResult info = upload_FW_info(path("uploaded_FW_info.bin"));
        QCOMPARE(info.exit_code, info_exit);
        if (info_exit == 0) {
            QCOMPARE(read_file(path("uploaded_FW_info.bin")).size(), 2048);
            const Device::FW_Info block = Device::make_FW_Info(path("uploaded_FW_info.bin"));
            // Has no column of its own because each row whose block can be read expects a valid
            // one, including those with a blank or unknown OTP record.
            QVERIFY(block.valid);
            QCOMPARE(int(block.product.type), fw_type);
            QCOMPARE(block.revision, fw_revision);
            QCOMPARE(block.details.size(), 4);
        }
    }

    // The record the worker hands to the state machine, read from each configuration.
    void device_information_data()
    {
        // Here valid tells that the unit was read, not that it may be upgraded: a blank record
        // gives exit code 0 and valid, but device type 0.
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("device_type");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<bool>("fw_valid");

        const QString r6 = QStringLiteral("3276365C3433");
        QTest::newRow("older revision")
            << "needs_upgrade" << r6 << 0 << true << 0x8C << "D2" << true;
        QTest::newRow("up to date") << "up_to_date" << r6 << 0 << true << 0x8C << "D3" << true;
        // configurations() finds a readable D2 block on this same unit, but read_device_info() is
        // expected to report no revision and no valid firmware information when the record names
        // no known product.
        QTest::newRow("blank OTP") << "blank_otp" << r6 << 0 << true << 0x00 << "" << false;
        QTest::newRow("other product") << "other_product"
                                       << "2F5A37713530" << 0 << true << 0x2B << "B7" << true;
        // The unit on the bus has a different serial, so the addressed read finds nothing. A read
        // that ignored the serial would return the other product's data and fail this row.
        QTest::newRow("unit of another serial")
            << "other_product" << r6 << ex_ioerr << false << 0x00 << "" << false;
        QTest::newRow("unknown product byte")
            << "unknown_product" << r6 << 0 << true << 0x00 << "" << false;
        QTest::newRow("OTP read fails")
            << "otp_read_fails" << r6 << ex_ioerr << false << 0x00 << "" << false;
        QTest::newRow("no unit") << "no_unit" << r6 << ex_ioerr << false << 0x00 << "" << false;
        // dfu-util refuses two units unless told which one it is to read.
        QTest::newRow("two units, the second one addressed")
            << "two_units"
            << "3976325B3038" << 0 << true << 0x8C << "D1" << true;
        QTest::newRow("two units, none addressed")
            << "two_units" << QString() << ex_ioerr << false << 0x00 << "" << false;
    }

    void device_information()
    {
        QFETCH(QString, config);
        QFETCH(QString, serial);
        QFETCH(int, exit_code);
        QFETCH(bool, valid);
        QFETCH(int, device_type);
        QFETCH(QString, revision);
        QFETCH(bool, fw_valid);

        // The reads land in the program's working directory, where no image lies here.
        qputenv("DFU_UTIL_SIMULATOR_FIRMWARE", path("firmware.bin").toLocal8Bit());
        QCOMPARE(prepare(config), 0);
        // The image is needed only while the bus is prepared. The reads that follow must manage
        // without the variable.
        qunsetenv("DFU_UTIL_SIMULATOR_FIRMWARE");

        const DFU::DeviceItem item{serial};
        DFU::DeviceInfo info;
        QCOMPARE(DFU::read_device_info(runner, &item, &info).exit_code, exit_code);
        // Compared after a failed read too: info must then still be invalid, with type 0 and no
        // revision. QString treats a null and an empty string as equal, so either form of "no
        // revision" passes.
        QCOMPARE(info.valid, valid);
        QCOMPARE(int(info.device_type), device_type);
        QCOMPARE(info.FW_revision, revision);
        QCOMPARE(info.FW_info.valid, fw_valid);
    }

    // The lines of one unit exactly as dfu-util prints them for the bootloader.
    void listing_lines()
    {
        QCOMPARE(prepare("needs_upgrade"), 0);
        // section('\n', 7) below drops the first seven lines, the banner, and keeps the rest with
        // its final newline. The settings are listed from 3 down to 0; transfers elsewhere in
        // these tests use 0 for flash and 2 for the OTP area.
        const DFU::CommandResult result = list();
        QCOMPARE(result.exit_code, 0);
        // The bus numbers a unit anew each time it is plugged.
        QCOMPARE(
            result.output.section('\n', 7).replace(QRegularExpression("devnum=\\d+"), "devnum=9"),
            QString(
                R"(Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path="1-1", alt=3, name="@Device Feature/0xFFFF0000/01*004 e", serial="3276365C3433"
Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path="1-1", alt=2, name="@OTP Memory /0x1FFF7800/01*512 e,01*016 e", serial="3276365C3433"
Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path="1-1", alt=1, name="@Option Bytes  /0x1FFFC000/01*016 e", serial="3276365C3433"
Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path="1-1", alt=0, name="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", serial="3276365C3433"
)"));
    }

    void download_then_verified_read_back()
    {
        // Away after the write until the test brings it back.
        qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", "600");
        QCOMPARE(prepare("needs_upgrade"), 0);
        const QString serial = "3276365C3433";
        const QString desired = path("firmware.bin");
        const QString uploaded = path("uploaded_FW.bin");

        // The exact end of the output matters as well as the exit code: nothing may be printed
        // after the transition line, although the unit leaves the bus at that point.
        const DFU::CommandResult result = download(desired);
        QCOMPARE(result.exit_code, 0);
        QVERIFY(result.output.contains("Downloading to address = 0x08000000, size = 627548\n"));
        QVERIFY(result.output.endsWith(
            "Download done.\nFile downloaded successfully\nTransitioning to dfuMANIFEST state\n"));

        // The unit runs its new firmware now: off the bus until it is reconnected.
        QVERIFY(scanned_serials(runner).isEmpty());
        // The same file name is used again once the unit is back, and an existing target would be
        // refused. This failed read must therefore leave no file behind.
        QCOMPARE(upload_FW_info(path("uploaded_FW_info.bin")).exit_code, ex_ioerr);
        QVERIFY(!DFU::upload_and_compare_FW_bin(runner, desired, uploaded));
        QVERIFY(plug_back_units(simulator::directory, path("state")));
        // Polls, because the unit need not be on the bus the moment plug_back_units() returns.
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(runner).status, 0, 20000);
        QCOMPARE(scanned_serials(runner), QStringList{serial});

        QCOMPARE(upload_FW_info(path("uploaded_FW_info.bin")).exit_code, 0);
        QCOMPARE(Device::make_FW_Info(path("uploaded_FW_info.bin")).revision, QString("D3"));
        QVERIFY(DFU::upload_and_compare_FW_bin(runner, desired, uploaded));
        QVERIFY(read_file(uploaded) == image);
    }

    void download_of_a_missing_file()
    {
        QCOMPARE(prepare("needs_upgrade"), 0);
        QCOMPARE(DFU::download_FW_to_device(runner, path("missing.bin")), ex_ioerr);
        // The write was refused before it changed the unit's mode, so the unit is still there
        // without any reconnect.
        QCOMPARE(DFU::make_scan(runner).status, 0);
    }

    // An image that begins with 01 00 looks to dfu-util 0.9 like one with a foreign prefix:
    // its first 8 bytes never reach the flash, and only the verification shows it.
    void image_with_prefix_like_start()
    {
        QCOMPARE(prepare("needs_upgrade"), 0);
        // The read-back below follows the download without waiting, so the unit has to return at
        // once. The value is set after prepare(), which is early enough, as only the download
        // makes the unit leave.
        qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", "0");
        // With 8 of 8192 bytes dropped, dfu-util reports 8184. The flash then starts with byte 8
        // of the file, which is why the read-back is compared with odd.mid(8).
        QByteArray odd = image.left(8192);
        odd[0] = 0x01;
        odd[1] = 0x00;
        QVERIFY(write_file(path("odd.bin"), odd));

        const DFU::CommandResult result = download(path("odd.bin"));
        QCOMPARE(result.exit_code, 0);
        QVERIFY(result.output.contains("size = 8184\n"));
        // Returns false but leaves the bytes it read in uploaded_FW.bin, where the next check
        // looks at them.
        QVERIFY(!DFU::upload_and_compare_FW_bin(runner, path("odd.bin"), path("uploaded_FW.bin")));
        QCOMPARE(read_file(path("uploaded_FW.bin")).left(8184), odd.mid(8));
    }

    void read_backs_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<bool>("full_size");
        QTest::addColumn<int>("differing_bytes"); // -1: not compared
        QTest::addColumn<bool>("verified");

        QTest::newRow("up to date") << "up_to_date" << 0 << true << 0 << true;
        QTest::newRow("one byte differs") << "up_to_date_flash_differs" << 0 << true << 1 << false;
        QTest::newRow("older firmware, erased behind it")
            << "needs_upgrade" << 0 << true << -1 << false;
        QTest::newRow("read-back breaks off")
            << "readback_fails" << ex_ioerr << false << -1 << false;
        // The hardest case to notice: exit code 0 and no wrong byte among those that arrived. Only
        // the length shows that the check is incomplete, so verification must compare sizes too.
        QTest::newRow("read-back ends early with success")
            << "readback_short" << 0 << false << 0 << false;
    }

    void read_backs()
    {
        QFETCH(QString, config);
        QFETCH(int, exit_code);
        QFETCH(bool, full_size);
        QFETCH(int, differing_bytes);
        QFETCH(bool, verified);

        QCOMPARE(prepare(config), 0);
        QCOMPARE(upload_FW(path("uploaded_FW.bin"), carried_size).exit_code, exit_code);
        const QByteArray back = read_file(path("uploaded_FW.bin"));
        if (full_size)
            QCOMPARE(back.size(), carried_size);
        else
            QVERIFY2(back.size() < carried_size, qPrintable(QString::number(back.size())));
        // The loop runs over the bytes that came back, so a short file is judged only on what it
        // holds. The size check above keeps back from being longer than image, and with it the
        // index in range.
        if (differing_bytes >= 0) {
            int differing = 0;
            for (int i = 0; i < back.size(); ++i)
                differing += back[i] != image[i];
            QCOMPARE(differing, differing_bytes);
        }
        // Reads the flash a second time into the file made above. As a plain upload refuses an
        // existing target, the rows that expect true also show that this function copes with a
        // file left from an earlier read.
        QCOMPARE(
            DFU::upload_and_compare_FW_bin(runner, path("firmware.bin"), path("uploaded_FW.bin")),
            verified);
    }

    void erased_flash_reads_as_ff()
    {
        QCOMPARE(prepare("needs_upgrade"), 0);
        QCOMPARE(upload_FW(path("uploaded_FW.bin"), 20000).exit_code, 0);
        const QByteArray back = read_file(path("uploaded_FW.bin"));
        QCOMPARE(back.size(), 20000);
        QCOMPARE(Device::make_FW_Info(back).revision, QString("D2"));
        // The older firmware ends within the first 8192 bytes, so the remaining 11808 of the 20000
        // must read as erased flash. A longer older image would need a larger offset here.
        QCOMPARE(back.mid(8192), QByteArray(20000 - 8192, '\xff'));
    }

    void carried_image_from_the_environment()
    {
        const QString elsewhere = path("elsewhere.bin");
        QVERIFY(write_file(elsewhere, image));
        // With the copy beside the reads gone, the variable is the only way to the image.
        QVERIFY(QFile::remove(path("firmware.bin")));
        qputenv("DFU_UTIL_SIMULATOR_FIRMWARE", elsewhere.toLocal8Bit());
        QCOMPARE(prepare("up_to_date"), 0);
        qunsetenv("DFU_UTIL_SIMULATOR_FIRMWARE");
        QVERIFY(QFile::remove(elsewhere)); // the bus took its own copy

        QCOMPARE(upload_FW(path("uploaded_FW.bin"), carried_size).exit_code, 0);
        QVERIFY(read_file(path("uploaded_FW.bin")) == image);
    }

    void download_failure_leaves_unit_in_dfu_mode()
    {
        QCOMPARE(prepare("download_fails"), 0);
        const DFU::CommandResult result = download(path("firmware.bin"));
        QCOMPARE(result.exit_code, ex_ioerr);
        QVERIFY(!result.output.contains("File downloaded successfully"));
        // No waiting here: a failed write does not make the unit leave, so the scan has to find it
        // at once.
        QCOMPARE(DFU::make_scan(runner).status, 0);

        // Part of the image made it: the block reads as the new one, the rest does not match.
        QCOMPARE(upload_FW(path("uploaded_FW.bin"), carried_size).exit_code, 0);
        const QByteArray back = read_file(path("uploaded_FW.bin"));
        // The revision sits at the start of the image and arrives before the write breaks off. The
        // block alone would thus pass for a finished upgrade; only the comparison of the whole
        // flash tells otherwise.
        QCOMPARE(Device::make_FW_Info(back).revision, QString("D3"));
        QVERIFY(back != image);
    }

    void downloads_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QList<int>>("exit_codes"); // of successive downloads
        QTest::addColumn<bool>("leaves");           // the unit is off the bus after the last
        QTest::addColumn<bool>("verified");         // the flash then holds the image

        QTest::newRow("works") << "needs_upgrade" << QList<int>{0} << true << true;
        QTest::newRow("breaks off")
            << "download_fails" << QList<int>{ex_ioerr, ex_ioerr} << false << false;
        QTest::newRow("breaks off once, then works")
            << "download_fails_once" << QList<int>{ex_ioerr, 0} << true << true;
        // The exit code reports a failure although the whole image is in flash and the unit has
        // left. A non-zero code does not prove that the write failed; the read-back decides.
        QTest::newRow("written, but the last status is lost")
            << "download_status_lost" << QList<int>{ex_ioerr} << true << true;
    }

    void downloads()
    {
        QFETCH(QString, config);
        QFETCH(QList<int>, exit_codes);
        QFETCH(bool, leaves);
        QFETCH(bool, verified);

        // A unit that left stays away until the test brings it back.
        qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", "600");
        QCOMPARE(prepare(config), 0);
        // The bus is not prepared again between downloads, so the simulator has to remember across
        // script runs that it has already failed once.
        for (int expected : exit_codes)
            QCOMPARE(DFU::download_FW_to_device(runner, path("firmware.bin")), expected);
        QCOMPARE(scanned_serials(runner).isEmpty(), leaves);
        // Called for each row, so it must also succeed when the unit never left the bus.
        QVERIFY(plug_back_units(simulator::directory, path("state")));
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(runner).status, 0, 20000);
        QCOMPARE(
            DFU::upload_and_compare_FW_bin(runner, path("firmware.bin"), path("uploaded_FW.bin")),
            verified);
    }

    void refuses_to_overwrite_data()
    {
        // Passed as an int so that the enum needs no metatype for QFETCH; the test casts it back.
        QTest::addColumn<int>("id");
        QTest::newRow("OTP read") << int(DFU::upload_OTP);
        QTest::newRow("information area read") << int(DFU::upload_FW_info);
        QTest::newRow("read-back") << int(DFU::upload_FW);
    }

    void refuses_to_overwrite()
    {
        QFETCH(int, id);
        QCOMPARE(prepare("up_to_date"), 0);
        const QString target = path("existing.bin");
        QVERIFY(write_file(target, "keep me"));

        QStringList extra{target};
        // The other two commands take only a file name, while the read-back needs its address,
        // size and -U spelled out.
        if (id == DFU::upload_FW)
            extra = QStringList{"-s", "0x08000000:4096", "-U", target};
        QCOMPARE(run(DFU::CmdID(id), extra).exit_code, ex_ioerr);
        QCOMPARE(read_file(target), QByteArray("keep me"));

        // The run above shows the exit code but not the message, which goes to standard error. The
        // script is therefore started again directly with the same arguments, and the target still
        // exists for it to refuse.
        int code = 0;
        const QByteArray err =
            standard_error(runner.commands[DFU::CmdID(id)].arguments + extra, &code);
        QCOMPARE(code, ex_ioerr);
        QVERIFY2(err.contains("dfu-util: Cannot open file " + target.toLocal8Bit() +
                              " for writing: File exists\n"),
                 err.constData());
    }

    void failures_like_dfu_util_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QByteArray>("message");

        // @OUT@, @FW@ and @MISSING@ are filled in by the test, because the row's folder does not
        // exist yet when this function runs.
        const QStringList otp{"--dfu-util-command", "upload_OTP", "-d",   "0483", "-a", "2", "-s",
                              "0x1FFF7800:512",     "-U",         "@OUT@"};
        const QStringList dl{"--dfu-util-command", "download_FW", "-d",  "0483", "-a", "0", "-s",
                             "0x08000000:leave",   "-D",          "@FW@"};
        QTest::newRow("no unit") << "no_unit" << otp << ex_ioerr
                                 << QByteArray("dfu-util: No DFU capable USB device available\n");
        QTest::newRow("two units, upload")
            << "two_units" << otp << ex_ioerr
            << QByteArray("dfu-util: More than one DFU capable USB device found! Try `--list' and "
                          "specify the serial number or disconnect all but one device\n");
        QTest::newRow("two units, download")
            << "two_units" << dl << ex_ioerr << QByteArray("dfu-util: More than one DFU capable");
        QTest::newRow("OTP read fails")
            << "otp_read_fails" << otp << ex_ioerr
            << QByteArray("dfu-util: dfuse_upload: libusb_control_msg returned -1\n");
        QTest::newRow("download fails")
            << "download_fails" << dl << ex_ioerr
            << QByteArray("dfu-util: dfuse_download: libusb_control_transfer returned -1\n");
        QTest::newRow("download of a missing file")
            << "needs_upgrade"
            << QStringList{"--dfu-util-command", "download_FW", "-d",       "0483", "-a", "0", "-s",
                           "0x08000000:leave",   "-D",          "@MISSING@"}
            << ex_ioerr << QByteArray(" for reading: No such file or directory\n");
        QTest::newRow("address outside the memory")
            << "needs_upgrade"
            << QStringList{"--dfu-util-command", "upload_FW", "-d",   "0483", "-a", "0", "-s",
                           "0x20000000:16",      "-U",        "@OUT@"}
            << ex_ioerr << QByteArray("dfu-util: Page at 0x20000000 is not readable\n");
        QTest::newRow("address that is no number")
            << "needs_upgrade"
            << QStringList{"--dfu-util-command",   "upload_FW", "-d",   "0483", "-a", "0", "-s",
                           "a[$(touch @OUT@)]:16", "-U",        "@OUT@"}
            << ex_ioerr << QByteArray("dfu-util: Invalid dfuse address");
        QTest::newRow("unknown option")
            << "needs_upgrade" << QStringList{"--dfu-util-command", "list", "-x"} << 64
            << QByteArray("dfu-util: invalid option -- 'x'\nUsage: dfu-util [options] ...\n");
        QTest::newRow("unknown command name")
            << "needs_upgrade" << QStringList{"--dfu-util-command", "flash_it", "-l"} << 64
            << QByteArray("unknown command 'flash_it'");
    }

    void failures_like_dfu_util()
    {
        QFETCH(QString, config);
        QFETCH(QStringList, arguments);
        QFETCH(int, exit_code);
        QFETCH(QByteArray, message);

        QCOMPARE(prepare(config), 0);
        // Index 2 lies just behind the command name, ahead of dfu-util's own options:
        // "--dfu-util-command list -x" becomes "--dfu-util-command list --fast-progress -x". The
        // message for that row must still complain about x alone.
        if (arguments.size() > 2)
            arguments.insert(2, "--fast-progress");
        const QString out = path("out.bin");
        // Replaces inside strings, not just whole arguments, as one row has the placeholder in the
        // middle of its address. The comparison at the end looks for that address with the path
        // already filled in.
        arguments.replaceInStrings("@OUT@", out);
        arguments.replaceInStrings("@FW@", path("firmware.bin"));
        arguments.replaceInStrings("@MISSING@", path("missing.bin"));

        int code = 0;
        const QByteArray err = standard_error(arguments, &code);
        QCOMPARE(code, exit_code);
        QVERIFY2(err.contains(message), err.constData());
        if (arguments.contains("0x20000000:16") || arguments.contains("a[$(touch " + out + ")]:16"))
            QCOMPARE(read_file(out), QByteArray());
    }

    // File names are data: whatever they hold, the upload lands exactly there.
    void upload_file_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("spaces") << "my uploads/otp area.bin";
        QTest::newRow("shell characters") << "$(touch pwned) `id` ; | & *.bin";
        QTest::newRow("quotes and backslash") << "it's \"a\" \\ file";
        QTest::newRow("leading dash") << "-U";
        QTest::newRow("printf directives") << "%s%n\\x41.bin";
    }

    void upload_file_names()
    {
        QFETCH(QString, name);
        QCOMPARE(prepare("needs_upgrade"), 0);
        // One row names a file in this subfolder. It is made for each row, so the upload itself
        // need not create folders.
        QVERIFY(QDir(work->path()).mkpath("my uploads"));
        const QString target = path(name);

        QCOMPARE(upload_OTP(target).exit_code, 0);
        QCOMPARE(read_file(target).left(8), QByteArray::fromHex("114723018cffffff"));
        // If the name were run as shell text, touch would create the file relative to the
        // directory the script runs in. Both the row's folder and the current directory are
        // checked.
        QVERIFY(!QFile::exists(path("pwned")));
        QVERIFY(!QFile::exists(QDir::current().filePath("pwned")));
    }

    // The state folder is the simulator's own or it is left alone: a folder it did not make
    // keeps whatever it holds and its permissions, and no command runs on it.
    void state_folder_rules_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("message");

        QTest::newRow("new folder") << "new" << true << QString();
        QTest::newRow("its own folder") << "own" << true << QString();
        QTest::newRow("empty folder it did not make")
            << "empty" << false << "was not made by the simulator";
        QTest::newRow("folder with someone's files")
            << "files" << false << "was not made by the simulator";
        QTest::newRow("its own folder, writable by the group")
            << "group" << false << "may be written by others";
        QTest::newRow("link to its own folder") << "link" << false << "is a symbolic link";
        QTest::newRow("a file") << "file" << false << "is not a folder";
    }

    void state_folder_rules()
    {
        QFETCH(QString, kind);
        QFETCH(bool, accepted);
        QFETCH(QString, message);

        // A bus with two units is set up first in the simulator's own folder. It serves as the
        // subject of some rows and as the witness for others: if a refused command had still run
        // there, one unit would be left and not two.
        const QString own = path("own");
        qputenv("DFU_UTIL_SIMULATOR_STATE", own.toLocal8Bit());
        QCOMPARE(prepare("two_units"), 0);
        QString state = path("tried");
        // The parent folder does not exist either, so the simulator has to create both levels.
        if (kind == "new")
            state = path("new/state");
        else if (kind == "own")
            state = own;
        else if (kind == "empty")
            QVERIFY(QDir().mkdir(state));
        else if (kind == "files") {
            QVERIFY(QDir().mkpath(state + "/units/1"));
            QVERIFY(write_file(state + "/config", "mine"));
        } else if (kind == "group") {
            state = own;
            QVERIFY(QFile::setPermissions(own, QFileInfo(own).permissions() | QFile::WriteGroup));
        } else if (kind == "link")
            QVERIFY(QFile::link(own, state));
        else if (kind == "file")
            QVERIFY(write_file(state, "mine"));
        // Taken after the row has arranged its folder and before any command runs on it. For the
        // link this reads the permissions of the folder it points to, so a change made through the
        // link would show.
        const QFileDevice::Permissions before = QFileInfo(state).permissions();
        const QStringList entries_before = QDir(state).entryList(QDir::AllEntries | QDir::Hidden);
        qputenv("DFU_UTIL_SIMULATOR_STATE", state.toLocal8Bit());

        // Starts at -1 because 0 is a result the accepted rows expect; a script that did not
        // finish must not look like success.
        int code = -1;
        const QByteArray err =
            standard_error({"--dfu-util-command", "setup_prepared_config", "needs_upgrade"}, &code);
        const DFU::CommandResult listing = list();
        if (accepted) {
            QCOMPARE(code, 0);
            // For the simulator's own folder this also shows that the new configuration replaced
            // the two units. In the permission check below, 0x0077 covers the read, write and
            // execute bits of group and others, which must all be off.
            QCOMPARE(scanned_serials(runner), QStringList{"3276365C3433"});
            // A folder of its own is private.
            QCOMPARE(QFileInfo(state).permissions() & QFileDevice::Permissions(0x0077),
                     QFileDevice::Permissions());
            return;
        }
        QCOMPARE(code, 70);
        QVERIFY2(err.contains(message.toUtf8()) && err.contains(state.toUtf8()), err.constData());
        // The setup above was refused, and a plain listing on the same folder must be refused too,
        // without inventing any units.
        QVERIFY(listing.exit_code != 0);
        QVERIFY(!listing.output.contains("Found DFU"));
        QCOMPARE(QFileInfo(state).permissions(), before);
        QCOMPARE(QDir(state).entryList(QDir::AllEntries | QDir::Hidden), entries_before);
        if (kind == "files")
            QCOMPARE(read_file(state + "/config"), QByteArray("mine"));
        // In these two rows the folder tried was the simulator's own, directly or through the
        // link. Group write access has to be taken away first, or the scan would be refused for
        // that reason and say nothing about the bus.
        if (kind == "group" || kind == "link") {
            // The bus in its own folder was not touched either.
            QVERIFY(QFile::setPermissions(own, QFileInfo(own).permissions() & ~QFile::WriteGroup));
            qputenv("DFU_UTIL_SIMULATOR_STATE", own.toLocal8Bit());
            QCOMPARE(scanned_serials(runner).size(), 2);
        }
    }

    void separate_states_do_not_meet()
    {
        QCOMPARE(prepare("two_units"), 0);
        QTemporaryDir other;
        QVERIFY(other.isValid());
        // The runner stays the same; the variable alone selects the bus, and it is read anew for
        // each command.
        qputenv("DFU_UTIL_SIMULATOR_STATE", other.filePath("state").toLocal8Bit());
        QCOMPARE(prepare("no_unit"), 0);
        QVERIFY(scanned_serials(runner).isEmpty());
        qputenv("DFU_UTIL_SIMULATOR_STATE", path("state").toLocal8Bit());
        QCOMPARE(scanned_serials(runner).size(), 2);
    }

    void rejected_configuration_keeps_the_bus()
    {
        QCOMPARE(prepare("two_units"), 0);
        // The name must be rejected before anything on the bus is cleared, or the count below
        // would be 0.
        QCOMPARE(prepare("no_such_config"), 64);
        QCOMPARE(scanned_serials(runner).size(), 2);
    }

    // Without --fast-progress the units pause as a tenth of the ROM does, so a download
    // shows its progress; with it they answer at once.
    void transfer_time()
    {
        QCOMPARE(prepare("needs_upgrade"), 0);
        // 160000 bytes are 78 blocks of 2048 and a last one of 256, hence the 79 blocks mentioned
        // below.
        const QByteArray part = image.left(160000);
        QVERIFY(write_file(path("part.bin"), part));
        qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", "0");

        const qint64 start = pauses_asked();
        QCOMPARE(download(path("part.bin")).exit_code, 0);
        const qint64 fast_ms = pauses_asked() - start;

        // Only the pace changes. The state folder is the same, so the total read by pauses_asked()
        // runs on and the subtraction still works.
        runner = DFU::Runner();
        simulator::point_at_simulator(&runner, simulator::normal);
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(runner).status, 0, 20000);
        // Read after the unit is back and the scans are over, so that pauses from the fast
        // download and the polling do not count towards the normal one.
        const qint64 between = pauses_asked();
        QElapsedTimer normal;
        normal.start();
        QCOMPARE(download(path("part.bin")).exit_code, 0);
        const qint64 normal_elapsed = normal.elapsed();
        const qint64 normal_ms = pauses_asked() - between;

        // 79 blocks, each with its address set: about 2 s of pauses, and dfu-util takes them.
        QCOMPARE(fast_ms, 0);
        // The range leaves room around the expected 2 s. It applies to the pauses asked for, which
        // do not depend on how busy the machine is; measured time is used only as a lower bound,
        // since load can make it longer but not shorter.
        QVERIFY2(normal_ms >= 1500 && normal_ms <= 4000, qPrintable(QString::number(normal_ms)));
        QVERIFY2(normal_elapsed >= normal_ms, qPrintable(QString::number(normal_elapsed)));
    }
};

// The guiless variant creates a QCoreApplication, which is enough for QProcess and the polling
// macros and needs no display. The moc file is included afterwards because the class with Q_OBJECT
// is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestSimulatorScript)
#include "tst_simulator_script.moc"
