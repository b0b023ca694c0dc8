// The carried dfu-util 0.9, unchanged, against virtual bootloader units.
#include "vdfu_harness.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

using namespace vdfu_harness;

namespace
{

// Indexed by alternate setting, so the order is part of the contract: entry 0 is the flash that
// the downloads write, entry 2 the OTP area that the uploads read. The flash layout reads 4 x 16
// KB, 1 x 64 KB, 7 x 128 KB, so the first 128 KB sector starts after 64 + 64 KB, at 0x08020000.
const QStringList alt_names = {
    QStringLiteral("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"),
    QStringLiteral("@Option Bytes  /0x1FFFC000/01*016 e"),
    QStringLiteral("@OTP Memory /0x1FFF7800/01*512 e,01*016 e"),
    QStringLiteral("@Device Feature/0xFFFF0000/01*004 e"),
};

// Keeps the listing in the order it was printed and drops the version banner, notices and the
// empty piece that split() yields after the last newline.
QStringList found_lines(const QByteArray &out)
{
    QStringList lines;
    for (const QByteArray &line : out.split('\n'))
        if (line.startsWith("Found "))
            lines << QString::fromUtf8(line);
    return lines;
}

// What dfu-util lists for a unit, later alternate settings first; a name length of -2: a
// unit whose strings cannot be read.
QStringList expected_lines(const Bus &bus, const QString &unit, int name_length)
{
    // The device number and port come from the bus as it is now, so this must run after the
    // commands that replug a unit, or the lines would describe its earlier place on the bus.
    const QMap<QString, QString> st = bus.state(unit);
    QStringList lines;
    // The descending loop is what gives the tool's order. The device number and port go in first,
    // then the setting, then name and serial in one arg() call; alt is both the printed number and
    // the index into alt_names.
    for (int alt = 3; alt >= 0; --alt)
        lines << QStringLiteral(
                     "Found DFU: [0483:df11] ver=2200, devnum=%1, cfg=1, intf=0, path=\"1-%2\", "
                     "alt=%3, name=\"%4\", serial=\"%5\"")
                     .arg(st.value(QStringLiteral("devnum")), st.value(QStringLiteral("port")))
                     .arg(alt)
                     .arg(name_length == -2 ? QStringLiteral("UNKNOWN")
                          : name_length < 0 ? alt_names[alt]
                                            : alt_names[alt].left(name_length),
                          name_length == -2 ? QStringLiteral("UNKNOWN")
                                            : st.value(QStringLiteral("serial")));
    return lines;
}

// Splits at single spaces, so an argument cannot itself hold a space. Stops at the first command
// that fails; an empty list succeeds, which is how the row without units gets its bare bus.
bool run_tool_lines(const Bus &bus, const QStringList &commands)
{
    for (const QString &c : commands)
        if (!bus.tool_ok(c.split(QLatin1Char(' '))))
            return false;
    return true;
}

// Selects by vendor id alone, so it suits a bus with one matching unit; with two, the caller has
// to put a serial in front. The address is needed because a raw image carries none, and ":leave"
// makes the unit quit the bootloader after the write.
QStringList download_args(const QString &file)
{
    return {QStringLiteral("-d"), QStringLiteral("0483"),
            QStringLiteral("-a"), QStringLiteral("0"),
            QStringLiteral("-s"), QStringLiteral("0x08000000:leave"),
            QStringLiteral("-D"), file};
}

// The range is address:length in hexadecimal and decimal, for example 0x1FFF7800:512. It asks for
// no leave, so the unit is still on the bus for whatever the test does next.
QStringList upload_args(const QString &alt, const QString &range, const QString &file)
{
    return {QStringLiteral("-d"), QStringLiteral("0483"),
            QStringLiteral("-a"), alt,
            QStringLiteral("-s"), range,
            QStringLiteral("-U"), file};
}

} // namespace

// Qt Test runs initTestCase() first, then each slot once per row of the _data slot that shares its
// name. A test builds its own Bus, arms a fault if the row has one, runs the real dfu-util on it,
// and then judges three things: exit code, printed messages and the state the virtual unit was
// left in. Only the two images are shared between tests, and they are not changed after loading.
class TestVdfuDfuUtil : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void listing_data();
    void listing();
    void upload_data();
    void upload();
    void download_data();
    void download();
    void interrupted_download_data();
    void interrupted_download();
    void download_faults_data();
    void download_faults();
    void upload_faults_data();
    void upload_faults();
    void unit_that_stops_answering_data();
    void unit_that_stops_answering();
    void concurrent_downloads_to_two_units();
    void second_claim_of_a_held_unit_is_busy_data();
    void second_claim_of_a_held_unit_is_busy();
    void settings_changed_during_a_download_are_kept();
    void two_units_without_a_serial_are_left_alone();
    void product_option_labels_the_otp_area();
    void realistic_timing_waits_like_the_rom();
    void pulled_mid_operation_at_the_real_pace_data();
    void pulled_mid_operation_at_the_real_pace();

  private:
    // The image that the downloads write, whole or its first 4096 bytes, and the yardstick for
    // read-backs.
    QByteArray firmware;
    // What a unit holds before a download. It has to differ from the new image, and be no longer
    // than it, for the padded comparisons below to mean anything.
    QByteArray older;
};

void TestVdfuDfuUtil::initTestCase()
{
    // A skip raised here skips the whole class, so a checkout that has not been bootstrapped
    // reports skipped tests and not a row of failures.
    if (!QFileInfo(dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    firmware = read_file(firmware_path(QStringLiteral("firmware.bin")));
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    // The small-image tests take the first 4096 bytes and count on getting two full 2048-byte
    // blocks.
    QVERIFY(firmware.size() > 4096);
    QVERIFY(!older.isEmpty());
    // If the old image were a prefix of the new one, flash left untouched in that range would look
    // the same as flash written correctly.
    QVERIFY(older != firmware.left(older.size()));
}

// A row gives the tool commands that set up the bus, then the units expected in the listing; a
// listed unit stands for four lines, one per alternate setting.
void TestVdfuDfuUtil::listing_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QStringList>("listed"); // units in the order dfu-util prints them
    QTest::addColumn<int>("name_length");    // -1: the full interface strings, -2: unreadable
    QTest::addColumn<bool>("cannot_open");

    QTest::newRow("no unit") << QStringList() << QStringList() << -1 << false;
    QTest::newRow("one unit") << QStringList{"create u1 --serial 3276365C3433"} << QStringList{"u1"}
                              << -1 << false;
    QTest::newRow("unplugged unit")
        << QStringList{"create u1 --unplugged"} << QStringList() << -1 << false;
    QTest::newRow("two units, the later one first")
        << QStringList{"create u1", "create u2"} << QStringList{"u2", "u1"} << -1 << false;
    // Order follows arrival on the bus, not creation: u1 was made first, but after its replug it
    // is the newest device and is printed first.
    QTest::newRow("a replugged unit counts as the later one")
        << QStringList{"create u1", "create u2", "unplug u1", "plug u1"} << QStringList{"u1", "u2"}
        << -1 << false;
    // Twelve characters cut the flash name to "@Internal Fl"; the other three names are cut at the
    // same length.
    QTest::newRow("truncated interface strings")
        << QStringList{"create u1", "fault u1 truncated-name --length 12"} << QStringList{"u1"}
        << 12 << false;
    QTest::newRow("strings that cannot be read are listed as UNKNOWN")
        << QStringList{"create u1", "fault u1 string-error"} << QStringList{"u1"} << -2 << false;
    // The unit that cannot be opened shows up only as a message on the error output. The other
    // unit is still listed and the exit code stays 0.
    QTest::newRow("a unit without permission is not listed")
        << QStringList{"create u1", "create u2", "fault u1 no-permission"} << QStringList{"u2"}
        << -1 << true;
}

void TestVdfuDfuUtil::listing()
{
    QFETCH(QStringList, commands);
    QFETCH(QStringList, listed);
    QFETCH(int, name_length);
    QFETCH(bool, cannot_open);

    Bus bus;
    QVERIFY(bus.valid());
    QVERIFY(run_tool_lines(bus, commands));
    Run r = bus.dfu_util({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")});
    QCOMPARE(r.exit_code, 0);
    QVERIFY(r.out.startsWith("dfu-util 0.9\n"));
    // One list for all units, compared as a whole, so a missing, extra or misplaced line fails as
    // surely as a wrong one.
    QStringList expected;
    for (const QString &unit : listed)
        expected << expected_lines(bus, unit, name_length);
    QCOMPARE(found_lines(r.out), expected);
    // Checked in both directions: the rows that do not expect the message fail if it appears.
    QCOMPARE(r.err.contains("dfu-util: Cannot open DFU device 0483:df11\n"), cannot_open);
}

void TestVdfuDfuUtil::upload_data()
{
    QTest::addColumn<QString>("alt");
    QTest::addColumn<QString>("range");
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<QByteArray>("otp");
    QTest::addColumn<QByteArray>("expected");

    // 512 bytes, the size of the OTP data area. The 16 lock bytes are appended behind them, so
    // they sit at 0x1FFF7800 + 0x200 = 0x1FFF7A00, the address the lock row reads, and at
    // locked.mid(512).
    const QByteArray labelled = make_otp(0x8C);
    QByteArray locked = labelled + QByteArray::fromHex("00ffffffffffffffffffffffffffff00");
    QTest::newRow("OTP area of a labelled unit")
        << "2"
        << "0x1FFF7800:512" << QByteArray() << labelled << labelled;
    // Nothing was stored in this unit, so its memory has to read as erased, 0xFF throughout.
    QTest::newRow("OTP area of a blank unit")
        << "2"
        << "0x1FFF7800:512" << QByteArray() << QByteArray() << QByteArray(512, char(0xFF));
    QTest::newRow("OTP lock bytes") << "2"
                                    << "0x1FFF7A00:16" << QByteArray() << locked << locked.mid(512);
    QTest::newRow("first 2048 bytes of flash")
        << "0"
        << "0x08000000:2048" << firmware << QByteArray() << firmware.left(2048);
    QTest::newRow("first 2048 bytes of a blank unit")
        << "0"
        << "0x08000000:2048" << QByteArray() << QByteArray() << QByteArray(2048, char(0xFF));
    // The length is taken from the image, so the row keeps covering the whole file if firmware.bin
    // is replaced.
    QTest::newRow("read-back of a whole image, last block short")
        << "0" << QStringLiteral("0x08000000:%1").arg(firmware.size()) << firmware << QByteArray()
        << firmware;
    // Starts 0x1000 = 4096 bytes into the flash and runs for 3000, that is one full 2048-byte
    // block and a short one of 952. It shows that the address offset is honoured.
    QTest::newRow("read-back from inside the flash")
        << "0"
        << "0x08001000:3000" << firmware << QByteArray() << firmware.mid(0x1000, 3000);
}

void TestVdfuDfuUtil::upload()
{
    QFETCH(QString, alt);
    QFETCH(QString, range);
    QFETCH(QByteArray, flash);
    QFETCH(QByteArray, otp);
    QFETCH(QByteArray, expected);

    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), flash, otp)));
    // A fresh directory per row, so what is read back can only come from this run.
    QTemporaryDir out;
    const QString file = out.path() + QStringLiteral("/uploaded.bin");
    Run r = bus.dfu_util(upload_args(alt, range, file));
    QCOMPARE(r.exit_code, 0);
    QVERIFY(r.out.contains("\nUpload done.\n"));
    // Compared as hex, so that a mismatch in binary data prints as plain digits.
    QCOMPARE(read_file(file).toHex(), expected.toHex());
    // Reading must not make the unit leave the bootloader.
    QVERIFY(bus.plugged(QStringLiteral("u1")));
}

// The leaves column drives several checks in download(): the manifest message, whether the unit is
// still plugged, and how many lines a later listing has.
void TestVdfuDfuUtil::download_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("leaves");

    const QString bin = firmware_path(QStringLiteral("firmware.bin"));
    const QString dfu = firmware_path(QStringLiteral("firmware.dfu"));
    QTest::newRow("raw image with leave, over an older firmware")
        << download_args(bin) << older << true;
    QTest::newRow("raw image with leave, blank unit") << download_args(bin) << QByteArray() << true;
    // 0.9 sends the leave request only when the -s option asks for it.
    QTest::newRow("DfuSe file without -s stays in the bootloader")
        << QStringList{"-d", "0483", "-a", "0", "-D", dfu} << older << false;
    // No address in front of ":leave": a DfuSe file names its own target addresses, unlike the raw
    // image in the first two rows.
    QTest::newRow("DfuSe file with -s :leave")
        << QStringList{"-d", "0483", "-a", "0", "-s", ":leave", "-D", dfu} << older << true;
}

void TestVdfuDfuUtil::download()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, before);
    QFETCH(bool, leaves);

    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), before)));
    Run r = bus.dfu_util(args);
    QCOMPARE(r.exit_code, 0);
    // The two file kinds end with different messages, so either one is accepted. The flash
    // comparison below is what proves the write.
    QVERIFY2(r.out.contains("\nDownload done.\n") || r.out.contains("done parsing DfuSe file"),
             r.out.constData());
    // Compares a bool, so a failure does not print the whole image.
    QCOMPARE(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware, true);
    QCOMPARE(r.out.contains("Transitioning to dfuMANIFEST state"), leaves);
    // The unit must still be away both here and for the listing that follows, so its default
    // reconnect delay has to outlast these two steps.
    QCOMPARE(bus.plugged(QStringLiteral("u1")), !leaves);
    Run listing =
        bus.dfu_util({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")});
    // A unit that stayed shows its four alternate settings; one that left shows none.
    QCOMPARE(found_lines(listing.out).size(), leaves ? 0 : 4);
}

// The faults strike well inside the image: 0x08040000 is 256 KB in and starts a 128 KB sector,
// 0x08050000 lies in the middle of that sector, and 0x08060000 starts the next one. By then some
// of the old contents are gone and the new image is incomplete.
void TestVdfuDfuUtil::interrupted_download_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("vanishes");

    QTest::newRow("transfer error midway")
        << "transfer-error --at 0x08040000"
        << QByteArray("dfuse_download: libusb_control_transfer returned -1") << false;
    QTest::newRow("unit vanishes halfway through a block")
        << "vanish --op program --at 0x08040000"
        << QByteArray("dfu-util: Error during download get_status") << true;
    QTest::newRow("unit vanishes halfway through an erase")
        << "vanish --op erase --at 0x08040000"
        << QByteArray("dfu-util: Error during special command \"ERASE_PAGE\" get_status") << true;
    QTest::newRow("errPROG on a chunk")
        << "status-error --op program --at 0x08050000 --status errPROG"
        << QByteArray("Failed to write whole chunk") << false;
    QTest::newRow("errTARGET on a set-address")
        << "status-error --op set-address --at 0x08050000 --status errTARGET"
        << QByteArray("SET_ADDRESS not correctly executed") << false;
    QTest::newRow("GETSTATUS fails after a chunk")
        << "getstatus-error --op program --at 0x08050000"
        << QByteArray("Error during download get_status") << false;
    QTest::newRow("GETSTATUS fails after an erase")
        << "getstatus-error --op erase --at 0x08060000"
        << QByteArray("Error during special command \"ERASE_PAGE\" get_status") << false;
    // Reached only if the image extends past 0x60000 = 393216 bytes; a shorter firmware.bin would
    // finish without meeting this fault.
    QTest::newRow("erase fails with errERASE")
        << "status-error --op erase --at 0x08060000 --status errERASE"
        << QByteArray("ERASE_PAGE not correctly executed") << false;
}

// A download that stops midway leaves a unit whose read-back does not match,
// and the next complete download repairs it.
void TestVdfuDfuUtil::interrupted_download()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, message);
    QFETCH(bool, vanishes);

    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), older, QByteArray(), 20)));
    // Armed after the unit exists and before the download starts. The row's text is split into
    // arguments, giving for example: fault u1 transfer-error --at 0x08040000.
    QVERIFY(
        bus.tool_ok(QStringList{QStringLiteral("fault"), QStringLiteral("u1")} + fault.split(' ')));
    const QString bin = firmware_path(QStringLiteral("firmware.bin"));
    Run r = bus.dfu_util(download_args(bin));
    QCOMPARE(r.exit_code, 74);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY(!r.out.contains("File downloaded successfully"));

    // Each departure from the bus starts a new generation of the unit.
    QCOMPARE(bus.state(QStringLiteral("u1")).value(QStringLiteral("generation")),
             vanishes ? QStringLiteral("1") : QStringLiteral("0"));
    // A unit that vanished has to come back before it can be read; one that only reported an error
    // is still there, and this passes at once.
    QTRY_VERIFY_WITH_TIMEOUT(bus.plugged(QStringLiteral("u1")), 10000);
    QTemporaryDir out;
    const QString file = out.path() + QStringLiteral("/uploaded.bin");
    Run readback = bus.dfu_util(upload_args(
        QStringLiteral("0"), QStringLiteral("0x08000000:%1").arg(firmware.size()), file));
    QCOMPARE(readback.exit_code, 0);
    const QByteArray flash = read_file(file);
    QCOMPARE(flash.size(), firmware.size());
    // Together these two checks pin down a half-done write: not the new image, and not the old one
    // padded with erased bytes to the same length either.
    QVERIFY(flash != firmware);
    QVERIFY(flash != older.leftJustified(firmware.size(), char(0xFF)));

    // The fault is not cleared in between, so this also relies on its having been used up by the
    // first run.
    Run again = bus.dfu_util(download_args(bin));
    QCOMPARE(again.exit_code, 0);
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
}

// Exit code and result are separate columns because they can disagree: a unit that vanishes while
// answering the final status makes dfu-util fail although the image is completely written.
void TestVdfuDfuUtil::download_faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("written"); // flash holds the new image, else still the older one
    QTest::addColumn<bool>("gone");

    QTest::newRow("no fault") << QString() << 0 << QByteArray() << true << true;
    QTest::newRow("vanishes while answering the final status")
        << "vanish-on-leave" << 74 << QByteArray("dfu-util: Error during download get_status")
        << true << true;
    QTest::newRow("never returns after leave") << "no-return" << 0 << QByteArray() << true << true;
    QTest::newRow("no permission")
        << "no-permission" << 74 << QByteArray("dfu-util: Cannot open DFU device 0483:df11")
        << false << false;
    // Twenty characters leave "@Internal Flash  /0x". The name stops inside the start address, so
    // no sector layout can be read from it and the run ends before the flash is touched.
    QTest::newRow("truncated interface string")
        << "truncated-name --length 20" << 74
        << QByteArray("dfu-util: Failed to parse memory layout") << false << false;
    QTest::newRow("GETSTATUS fails at once")
        << "getstatus-error" << 74 << QByteArray("dfu-util: error get_status") << false << false;
}

void TestVdfuDfuUtil::download_faults()
{
    QFETCH(QString, fault);
    QFETCH(int, exit_code);
    QFETCH(QByteArray, message);
    QFETCH(bool, written);
    QFETCH(bool, gone);

    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), older, QByteArray(), 20)));
    if (!fault.isEmpty())
        QVERIFY(bus.tool_ok(QStringList{QStringLiteral("fault"), QStringLiteral("u1")} +
                            fault.split(' ')));
    Run r = bus.dfu_util(download_args(firmware_path(QStringLiteral("firmware.bin"))));
    QCOMPARE(r.exit_code, exit_code);
    QVERIFY2(r.err.contains(message), r.err.constData());
    const QByteArray flash = bus.flash(QStringLiteral("u1"), firmware.size());
    // When nothing was written, the flash must equal the old image followed by 0xFF up to the new
    // image's length, which shows that no sector was erased either.
    QVERIFY(flash == (written ? firmware : older.leftJustified(firmware.size(), char(0xFF))));
    // One snapshot serves both the generation check and the return time further down, so they
    // describe the same moment.
    const QMap<QString, QString> st = bus.state(QStringLiteral("u1"));
    QCOMPARE(st.value(QStringLiteral("generation")),
             gone ? QStringLiteral("1") : QStringLiteral("0"));
    if (!gone)
        return;
    // A unit that left comes back after its reconnect delay unless it was told not to.
    if (fault == QLatin1String("no-return")) {
        // Zero means that no return is scheduled, which tells a unit that stays away from one that
        // is merely still on its way back.
        QCOMPARE(st.value(QStringLiteral("return_at")), QStringLiteral("0"));
        QVERIFY(!bus.plugged(QStringLiteral("u1")));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(bus.plugged(QStringLiteral("u1")), 10000);
    }
}

// The partial size follows from the fault address: 0x08001000 is 4096 bytes in, so two 2048-byte
// blocks arrive first; 0x08000800 is 2048 bytes in, so one does.
void TestVdfuDfuUtil::upload_faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("partial"); // bytes written to the file before the failure

    QTest::newRow("transfer error")
        << "transfer-error --op upload --at 0x08001000"
        << QByteArray("dfuse_upload: libusb_control_msg returned -1") << 4096;
    QTest::newRow("unit vanishes")
        << "vanish --op upload --at 0x08000800"
        << QByteArray("dfuse_upload: libusb_control_msg returned -4") << 2048;
}

void TestVdfuDfuUtil::upload_faults()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, message);
    QFETCH(int, partial);

    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), firmware)));
    QVERIFY(
        bus.tool_ok(QStringList{QStringLiteral("fault"), QStringLiteral("u1")} + fault.split(' ')));
    QTemporaryDir out;
    const QString file = out.path() + QStringLiteral("/uploaded.bin");
    Run r = bus.dfu_util(upload_args(QStringLiteral("0"),
                                     QStringLiteral("0x08000000:%1").arg(firmware.size()), file));
    QCOMPARE(r.exit_code, 74);
    QVERIFY2(r.err.contains(message), r.err.constData());
    // The file keeps exactly the blocks received before the failure. A file that exists after a
    // failed upload is therefore a correct start, not a complete read-back.
    QCOMPARE(read_file(file), firmware.left(partial));
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
}

// The held_at value 0x4000 is 16384 bytes, eight 2048-byte blocks: everything before the block at
// 0x08004000 where the fault strikes. The listed column is false for the download rows, which
// print no "Found DFU" lines even when they succeed.
void TestVdfuDfuUtil::unit_that_stops_answering_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("download"); // else a listing
    QTest::addColumn<int>("held_at");   // bytes programmed while it waits, -1: not a write
    QTest::addColumn<QString>("release");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("listed"); // the listing shows the unit
    QTest::addColumn<bool>("written");

    QTest::newRow("listing waits until the hang is cleared")
        << "hang --op list" << false << -1 << "clear" << 0 << QByteArray() << true << false;
    // A listing ends with exit code 0 even when the unit it waited for is gone; only the error
    // output tells.
    QTest::newRow("listing of a unit pulled while it waits")
        << "hang --op list" << false << -1 << "unplug" << 0
        << QByteArray("dfu-util: Cannot open DFU device 0483:df11") << false << false;
    QTest::newRow("write waits at its probe of the bus too")
        << "hang --op list" << true << -1 << "clear" << 0 << QByteArray() << false << true;
    // The ROM keeps saying busy, with a poll time-out, until the fault is cleared.
    QTest::newRow("write held busy at a block goes on once cleared")
        << "busy --op program --at 0x08004000" << true << 0x4000 << "clear" << 0 << QByteArray()
        << false << true;
    QTest::newRow("write held busy at a block, unit pulled")
        << "busy --op program --at 0x08004000" << true << 0x4000 << "unplug" << 74
        << QByteArray("dfu-util: Error during download get_status") << false << false;
    // libusb ends the request at 0.9's time-out of 5 s.
    QTest::newRow("write to a unit that stops answering at a block ends after 5 s")
        << "hang --op program --at 0x08004000" << true << 0x4000 << QString() << 74
        << QByteArray("dfuse_download: libusb_control_transfer returned -7") << false << false;
}

void TestVdfuDfuUtil::unit_that_stops_answering()
{
    QFETCH(QString, fault);
    QFETCH(bool, download);
    QFETCH(int, held_at);
    QFETCH(QString, release);
    QFETCH(int, exit_code);
    QFETCH(QByteArray, message);
    QFETCH(bool, listed);
    QFETCH(bool, written);

    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), older)));
    QVERIFY(
        bus.tool_ok(QStringList{QStringLiteral("fault"), QStringLiteral("u1")} + fault.split(' ')));
    // Started directly and not through bus.dfu_util(), because the test has to look at the unit
    // and release it while dfu-util is still running.
    QProcess p;
    p.setProcessEnvironment(bus.environment());
    // Started before the process, so the measured time cannot come out shorter than the wait
    // inside dfu-util.
    QElapsedTimer timer;
    timer.start();
    p.start(dfu_util_path(), download ? download_args(firmware_path(QStringLiteral("firmware.bin")))
                                      : QStringList{QStringLiteral("-l")});
    QVERIFY(p.waitForStarted());
    // Waits until the write has reached the fault. Without this, the check that the process is
    // still running could pass merely because the write was still on its way there.
    if (held_at >= 0) {
        QTRY_COMPARE_WITH_TIMEOUT(
            bus.state(QStringLiteral("u1")).value(QStringLiteral("bytes_programmed")).toInt(),
            held_at, 20000);
    }
    // A healthy run of either kind ends well within this on fast timing.
    QVERIFY2(!p.waitForFinished(800), p.readAllStandardError().constData());
    // The same count after the pause shows that the write is really held and not just slow.
    if (held_at >= 0)
        QCOMPARE(bus.state(QStringLiteral("u1")).value(QStringLiteral("bytes_programmed")).toInt(),
                 held_at);

    // "clear" lets the waiting request go on, "unplug" takes the unit away under it. The row
    // without a release leaves dfu-util to run into its own time-out.
    if (!release.isEmpty())
        QVERIFY(bus.tool_ok({release, QStringLiteral("u1")}));
    QVERIFY(p.waitForFinished(60000));
    if (release.isEmpty())
        QVERIFY2(timer.elapsed() >= 5000, qPrintable(QString::number(timer.elapsed())));
    const QByteArray out = p.readAllStandardOutput(), err = p.readAllStandardError();
    QCOMPARE(p.exitCode(), exit_code);
    QVERIFY2(err.contains(message), err.constData());
    QCOMPARE(out.contains("Found DFU: [0483:df11]"), listed);
    QCOMPARE(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware, written);
}

// Both runs share one bus. Distinct serials are needed because the vendor id matches both units,
// and -S ties each process to its own.
void TestVdfuDfuUtil::concurrent_downloads_to_two_units()
{
    Bus bus;
    UnitSetup u1 = unit(QStringLiteral("u1"), older), u2 = unit(QStringLiteral("u2"), older);
    u1.serial = QStringLiteral("111111111111");
    u2.serial = QStringLiteral("222222222222");
    QVERIFY(bus.create(u1));
    QVERIFY(bus.create(u2));
    QProcess a, b;
    for (QProcess *p : {&a, &b})
        p->setProcessEnvironment(bus.environment());
    const QStringList args = download_args(firmware_path(QStringLiteral("firmware.bin")));
    a.start(dfu_util_path(),
            QStringList{QStringLiteral("-S"), QStringLiteral("111111111111")} + args);
    b.start(dfu_util_path(),
            QStringList{QStringLiteral("-S"), QStringLiteral("222222222222")} + args);
    // Both processes are already running, so waiting for them one after the other does not make
    // the downloads take turns.
    QVERIFY(a.waitForFinished(120000));
    QVERIFY(b.waitForFinished(120000));
    QCOMPARE(a.exitCode(), 0);
    QCOMPARE(b.exitCode(), 0);
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
    QVERIFY(bus.flash(QStringLiteral("u2"), firmware.size()) == firmware);
}

void TestVdfuDfuUtil::second_claim_of_a_held_unit_is_busy_data()
{
    QTest::addColumn<bool>("kill"); // the holder is killed, else its write runs to its end

    QTest::newRow("until the write has ended") << false;
    QTest::newRow("until its process is killed") << true;
}

// As on a real kernel: while one dfu-util has the unit's interface claimed, another one's
// claim fails (listing it still works), and the claim goes with its holder.
void TestVdfuDfuUtil::second_claim_of_a_held_unit_is_busy()
{
    QFETCH(bool, kill);

    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), older, make_otp(0x8C), 0)));
    // The busy fault parks the holder's write at a known block, which keeps its claim for as long
    // as the test needs it.
    QVERIFY(bus.tool_ok({"fault", "u1", "busy", "--op", "program", "--at", "0x08004000"}));
    QProcess holder;
    holder.setProcessEnvironment(bus.environment());
    holder.start(dfu_util_path(), download_args(firmware_path(QStringLiteral("firmware.bin"))));
    QVERIFY(holder.waitForStarted());
    // With 0x4000 bytes programmed the holder is sure to have the interface; a second run started
    // earlier might get there first.
    QTRY_COMPARE_WITH_TIMEOUT(
        bus.state(QStringLiteral("u1")).value(QStringLiteral("bytes_programmed")).toInt(), 0x4000,
        20000);

    QTemporaryDir dir;
    const QString refused = dir.filePath("refused.bin");
    // Asks for the OTP area while the holder writes flash, yet is refused: the alternate settings
    // belong to one interface, and the claim covers it as a whole.
    Run second = bus.dfu_util(upload_args("2", "0x1FFF7800:512", refused));
    QCOMPARE(second.exit_code, 74);
    QVERIFY2(second.err.contains("dfu-util: Cannot claim interface"), second.err.constData());
    // The refusal comes before the output file is created.
    QVERIFY(!QFileInfo::exists(refused));
    QVERIFY(bus.dfu_util({"-l"}).out.contains("Found DFU: [0483:df11]"));

    // Once released, the unit ends the block a killed holder left it busy with.
    if (kill)
        holder.kill();
    // Needed in both rows: it lets a living holder finish its write, and frees the unit from the
    // block that a killed one left unfinished.
    QVERIFY(bus.tool_ok({QStringLiteral("clear"), QStringLiteral("u1")}));
    QVERIFY(holder.waitForFinished(60000));
    QCOMPARE(holder.exitStatus(), kill ? QProcess::CrashExit : QProcess::NormalExit);
    // A written unit leaves and comes back as a new device.
    QTRY_VERIFY_WITH_TIMEOUT(bus.plugged(QStringLiteral("u1")), 20000);
    const QString taken = dir.filePath("taken.bin");
    second = bus.dfu_util(upload_args("2", "0x1FFF7800:512", taken));
    QVERIFY2(second.exit_code == 0, second.err.constData());
    // The unit's OTP contents may go on past the data area, so only the 512 bytes that were asked
    // for are compared.
    QCOMPARE(read_file(taken), bus.otp(QStringLiteral("u1")).left(512));
}

// The tool and dfu-util write the same state file; the unit's lock keeps every change.
void TestVdfuDfuUtil::settings_changed_during_a_download_are_kept()
{
    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), older)));
    QProcess download;
    download.setProcessEnvironment(bus.environment());
    download.start(dfu_util_path(), download_args(firmware_path(QStringLiteral("firmware.bin"))));
    QVERIFY(download.waitForStarted());
    // Doubles as counter and payload. Every change writes a new value, so the one found at the end
    // shows whether the last change survived.
    int last = 0;
    // Keeps changing the setting until the download is seen to end, with 400 changes as the upper
    // limit.
    while (download.state() != QProcess::NotRunning && last < 400) {
        ++last;
        QVERIFY(bus.tool_ok({QStringLiteral("set"), QStringLiteral("u1"),
                             QStringLiteral("--reconnect"), QString::number(100000 + last)}));
    }
    QVERIFY(download.waitForFinished(120000));
    QCOMPARE(download.exitCode(), 0);
    // At least two changes must have been made, or the run has hardly tested two writers on one
    // unit.
    QVERIFY(last > 1);
    // After 37 changes, say, this must read 100037. A lower number would mean that dfu-util had
    // written back an older copy of the settings.
    QCOMPARE(bus.state(QStringLiteral("u1")).value(QStringLiteral("reconnect_ms")),
             QString::number(100000 + last));
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
}

void TestVdfuDfuUtil::two_units_without_a_serial_are_left_alone()
{
    Bus bus;
    QVERIFY(bus.create(unit(QStringLiteral("u1"), older)));
    QVERIFY(bus.create(unit(QStringLiteral("u2"), older)));
    // The arguments name only the vendor, which fits both units. dfu-util has to give up before
    // writing to either, not pick one.
    Run r = bus.dfu_util(download_args(firmware_path(QStringLiteral("firmware.bin"))));
    QCOMPARE(r.exit_code, 74);
    QVERIFY(r.err.contains("dfu-util: More than one DFU capable USB device found!"));
    QVERIFY(!bus.written(QStringLiteral("u1")));
    QVERIFY(!bus.written(QStringLiteral("u2")));
    QVERIFY(bus.plugged(QStringLiteral("u1")) && bus.plugged(QStringLiteral("u2")));
}

// The command-line tool's --product and the harness's make_otp() must produce the same 512 bytes;
// otherwise units made by hand would differ from those the tests build.
void TestVdfuDfuUtil::product_option_labels_the_otp_area()
{
    Bus bus;
    QVERIFY(bus.tool_ok({QStringLiteral("create"), QStringLiteral("u1"),
                         QStringLiteral("--product"), QStringLiteral("0x8C")}));
    QTemporaryDir out;
    const QString file = out.path() + QStringLiteral("/otp.bin");
    QCOMPARE(bus.dfu_util(upload_args(QStringLiteral("2"), QStringLiteral("0x1FFF7800:512"), file))
                 .exit_code,
             0);
    QCOMPARE(read_file(file).toHex(), make_otp(0x8C).toHex());
}

// Two 2048-byte chunks into one 16 KB sector: one erase (250 ms typical) and,
// per chunk, the ROM's poll time-outs after set-address (104 ms) and programming (100 ms).
void TestVdfuDfuUtil::realistic_timing_waits_like_the_rom()
{
    Bus bus;
    UnitSetup u1 = unit(QStringLiteral("u1"));
    u1.timing = QStringLiteral("realistic");
    QVERIFY(bus.create(u1));
    QTemporaryDir dir;
    const QString small = dir.path() + QStringLiteral("/small.bin");
    // 4096 bytes are the two chunks reckoned with above, and they fit in the first 16 KB sector,
    // so one erase is enough.
    QVERIFY(write_file(small, firmware.left(4096)));
    QElapsedTimer timer;
    timer.start();
    Run r = bus.dfu_util(download_args(small));
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(r.exit_code, 0);
    // The lower limit is 250 + 2 x 204 = 658 ms. There is no upper limit, as a busy machine may
    // take longer.
    QVERIFY2(elapsed >= 250 + 2 * (104 + 100), qPrintable(QString::number(elapsed)));
    QVERIFY(bus.flash(QStringLiteral("u1"), 4096) == firmware.left(4096));
}

// Expected flash contents for a 4096-byte image sent to the 128 KB sector at 0x08020000. In the
// last row the first block is whole and the second half done, 2048 + 1024 = 3072 bytes, on a fully
// erased sector.
void TestVdfuDfuUtil::pulled_mid_operation_at_the_real_pace_data()
{
    QTest::addColumn<QString>("fault"); // empty: the test pulls the unit during the erase
    QTest::addColumn<int>("erased");    // bytes of the 128 KB sector erased, -1: some
    QTest::addColumn<int>("written");   // bytes of the image written into it
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("pulled during the erase")
        << QString() << -1 << 0 << QByteArray("dfu-util: Error during special command");
    QTest::newRow("gone halfway through the erase")
        << "vanish --op erase --at 0x08020000" << 64 * 1024 << 0
        << QByteArray("dfu-util: Error during special command \"ERASE_PAGE\" get_status");
    QTest::newRow("gone halfway through the second block")
        << "vanish --op program --at 0x08020800" << 128 * 1024 << 2048 + 1024
        << QByteArray("dfu-util: Error during download get_status");
}

// The cable pulled while the unit erases a sector or programs a block leaves it partly
// done, as on the ROM: the start of the sector erased, the rest as it was; the start of the
// block written.
void TestVdfuDfuUtil::pulled_mid_operation_at_the_real_pace()
{
    QFETCH(QString, fault);
    QFETCH(int, erased);
    QFETCH(int, written);
    QFETCH(QByteArray, message);

    Bus bus;
    UnitSetup u1 = unit(QStringLiteral("u1"), older);
    u1.timing = QStringLiteral("realistic");
    QVERIFY(bus.create(u1));
    // The row without a fault is pulled by hand further down, at a moment that cannot be fixed
    // beforehand; hence its -1 for the erased size.
    if (!fault.isEmpty())
        QVERIFY(bus.tool_ok(QStringList{QStringLiteral("fault"), QStringLiteral("u1")} +
                            fault.split(' ')));
    QTemporaryDir dir;
    const QString small = dir.filePath(QStringLiteral("small.bin"));
    QVERIFY(write_file(small, firmware.left(4096)));
    QProcess p;
    p.setProcessEnvironment(bus.environment());
    // A 128 KB sector takes about a second to erase.
    p.start(dfu_util_path(), {"-d", "0483", "-a", "0", "-s", "0x08020000", "-D", small});
    QVERIFY(p.waitForStarted());
    if (fault.isEmpty()) {
        // Both values must hold at once, so that the unplug lands while the erase is in progress
        // and not before or after it.
        QTRY_VERIFY_WITH_TIMEOUT(bus.state(QStringLiteral("u1")).value("op") == "erase" &&
                                     bus.state(QStringLiteral("u1")).value("dfu_state") == "4",
                                 20000);
        QVERIFY(bus.tool_ok({QStringLiteral("unplug"), QStringLiteral("u1")}));
    }
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 74);
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(err.contains(message), err.constData());
    QVERIFY(!bus.plugged(QStringLiteral("u1")));

    // The sector's offset in the flash and its size: 0x08020000 - 0x08000000 = 0x20000, after the
    // four 16 KB sectors and the 64 KB one.
    const int base = 0x20000, size = 128 * 1024;
    const QByteArray sector = bus.flash(QStringLiteral("u1"), base + size).mid(base);
    const QByteArray before = older.leftJustified(base + size, char(0xFF)).mid(base);
    // Measures how far the erase got by counting leading 0xFF bytes. This needs old data in the
    // sector: if older.bin ended before 0x20000, the sector would be 0xFF throughout and the count
    // would reach its end.
    if (erased < 0) {
        int n = 0;
        while (n < size && uchar(sector[n]) == 0xFF)
            ++n;
        // Whole words, some but not all of them.
        QVERIFY2(n > 0 && n < size, qPrintable(QString::number(n)));
        // Rounds down to a whole 4-byte word: 4099 becomes 4096. The three bytes dropped are old
        // data that happened to be 0xFF, and they are still checked as such against the old
        // contents.
        erased = n & ~3;
    }
    // Built in the order the unit works: erased bytes first, the untouched old contents behind
    // them, then the image laid over the start. The replacement is as long as what it replaces, so
    // the size stays at 128 KB.
    QByteArray expected = QByteArray(erased, char(0xFF)) + before.mid(erased);
    expected.replace(0, written, firmware.left(written));
    // Finds the first differing byte, so a failure reports an offset and does not dump the sector.
    int diff = 0;
    while (diff < size && sector[diff] == expected[diff])
        ++diff;
    QVERIFY2(diff == size, qPrintable(QStringLiteral("differs at %1 of %2").arg(diff).arg(size)));
}

// Runs on a core application without a display, which is enough for QProcess and the timed
// retries. The .moc include below is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestVdfuDfuUtil)
#include "tst_vdfu_dfu_util.moc"
