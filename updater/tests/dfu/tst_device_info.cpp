/*
 * Runs the carried dfu-util against units set up by the harness and checks what a
 * device-information read returns, logs and leaves untouched. A read row puts two units on a bus,
 * may inject a transfer error or swap the OTP read for a script, plants another unit's data in the
 * working directory, then compares result, info, byte counters and log. The runner is rebuilt
 * before each row, while the working directory and the decoded carried firmware last for the whole
 * process. Text form and caching are checked without a bus.
 */
#include "app/files.h"
#include "device/fw_info.h"
#include "device/otp_record.h"
#include "dfu/device_info.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_progress.h"

#include "fake_program.h"
#include "file_io.h"
#include "log_capture.h"
#include "vdfu_harness.h"

#include <QtTest>

namespace
{

// A 512-byte OTP area with one record at offset 0.
QByteArray otp_area(unsigned char type, const QByteArray &spare = QByteArray::fromHex("ffffff"))
{
    // The three default bytes, like any three given, overwrite three bytes in place, so the area
    // keeps its length and differs from make_otp's only in the spare bytes.
    QByteArray area = vdfu_harness::make_otp(type);
    area.replace(Device::otp_record::spare_at, spare.size(), spare);
    return area;
}

// The start of flash as the firmware-information read sees it.
QByteArray fw_head(int type, const QString &revision)
{
    // Builds a 4096-byte image and keeps its first 2048 bytes, the length upload_FW_info asks for
    // with 0x08000000:2048.
    return vdfu_harness::make_firmware(type, revision, 4096).left(2048);
}

QString working_file(const QString &name)
{
    return Files::external_dir.path() + "/" + name;
}

const QString serial = QStringLiteral("3276365C3433");

// Must equal the logged text to the byte: the read test also uses its length to cut it off the end
// of the output. An empty `fw` gives the text of a block that could not be read.
QString mismatch_text(const QString &otp_product, const QByteArray &fw)
{
    return "FW assumed invalid because of product type mismatch.\nOTP contains" + otp_product +
           "\nwhereas FW contains\n" + QString(Device::make_FW_Info(fw));
}

} // namespace

class TestDeviceInfo : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // The runner of every dfu-util run of these tests, set up afresh for each.
    DFU::Runner runner;

  private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(Files::external_dir.isValid());
        // A skip in initTestCase skips every test of the class, the text form included, although
        // that one starts no program.
        if (!QFileInfo(vdfu_harness::dfu_util_path()).isExecutable())
            QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    }

    void init()
    {
        // QtTest calls init() before each data row, so the script one row puts in place of the OTP
        // read is gone before the next.
        runner = DFU::Runner();
        for (auto &entry : runner.commands)
            entry.second.program = vdfu_harness::dfu_util_path();
    }

    void text_form_data()
    {
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<QString>("text");

        QTest::newRow("fresh") << false << 0 << QString() << "DeviceInfo:\nInvalid";
        // Type and revision are set here, yet the text stops at "Invalid": `valid` alone decides
        // whether they are printed.
        QTest::newRow("not read, fields ignored") << false << 0x8C << "D3"
                                                  << "DeviceInfo:\nInvalid";
        // The type is printed in decimal, so 0x8C appears as 140.
        QTest::newRow("carried product")
            << true << 0x8C << "D3"
            << "DeviceInfo:\n\tDevice type:\t140\n\tFW_revision:\tD3\n";
        QTest::newRow("blank unit")
            << true << 0 << QString() << "DeviceInfo:\n\tDevice type:\t0\n\tFW_revision:\t\n";
    }

    void text_form()
    {
        QFETCH(bool, valid);
        QFETCH(int, type);
        QFETCH(QString, revision);
        QFETCH(QString, text);

        DFU::DeviceInfo info;
        info.valid = valid;
        info.device_type = Device::Type(type);
        info.FW_revision = revision;
        QCOMPARE(QString(info), text);

        // Unquoted, and the next item is quoted again.
        QString logged;
        // The temporary stream ends with the statement, so `logged` is complete before it is
        // compared. The blank after each item comes from QDebug; the one after the closing quote
        // shows that automatic spacing is still on after the info.
        QDebug(&logged) << info << QString("next");
        QCOMPARE(logged, text + " \"next\" ");
    }

    // The unit of `serial` shares the bus with one of another product, so a read that
    // does not address it by its serial fails.
    void read_device_info_data()
    {
        QTest::addColumn<QByteArray>("otp");
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("broken_otp_read"); // a broken program in dfu-util's place
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<int>("uploaded"); // bytes read from the unit
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("device_type");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<bool>("fw_valid");
        QTest::addColumn<QString>("mismatch");
        QTest::addColumn<bool>("blank");

        const QByteArray skrd = fw_head(0x8C, "D3");
        const QByteArray brsk = fw_head(0x2B, "B7");
        // An all-0xFF area is an OTP that was never written, which must be told apart from one
        // that holds a type nobody knows.
        const QByteArray blank(512, '\xff');
        // The test puts this text into the revision before the read. A row that expects it back
        // shows that the read did not assign the field; an empty expectation shows that it did.
        const QString untouched = "before";

        // Then the 16 option bytes are read, to tell a read-protected unit.
        QTest::newRow("OTP upload fails")
            << otp_area(0x8C) << skrd << "transfer-error --op upload --at 0x1FFF7800" << QString()
            << 74 << 16 << false << 0 << untouched << false << QString() << false;
        // A full read takes 512 bytes of OTP and 2048 of firmware information, 2560 in all. The
        // revision is taken from the firmware block.
        QTest::newRow("same product")
            << otp_area(0x8C) << skrd << QString() << QString() << 0 << 512 + 2048 << true << 0x8C
            << "D3" << true << QString() << false;
        // The first spare byte is 01 instead of ff; the comparison with the firmware must go by
        // the product type and not by the whole record.
        QTest::newRow("same type, other spare bytes")
            << otp_area(0x8C, QByteArray::fromHex("01ffff")) << skrd << QString() << QString() << 0
            << 512 + 2048 << true << 0x8C << "D3" << true << QString() << false;
        // A mismatch spoils the firmware side only: the info stays valid with the OTP's type 140,
        // while the firmware information turns invalid and the revision keeps its old text.
        QTest::newRow("other product")
            << otp_area(0x8C) << brsk << QString() << QString() << 0 << 512 + 2048 << true << 0x8C
            << untouched << false << mismatch_text("ProductInfo: SKRD (140)", brsk) << false;
        QTest::newRow("blank OTP")
            << blank << skrd << QString() << QString() << 0 << 512 + 2048 << true << 0 << untouched
            << false << mismatch_text("ProductInfo: invalid (0)", skrd) << true;
        // Ends in type 0 like a blank OTP, but must not be logged as blank, since 0x55 was
        // written.
        QTest::newRow("unknown OTP type")
            << otp_area(0x55) << skrd << QString() << QString() << 0 << 512 + 2048 << true << 0
            << untouched << false << mismatch_text("ProductInfo: invalid (0)", skrd) << false;
        // The exit code stays 0 because the result is that of the OTP read, which went well. The
        // 512 bytes counted are the OTP alone.
        QTest::newRow("firmware-information upload fails")
            << otp_area(0x8C) << skrd << "transfer-error --op upload --at 0x08000000" << QString()
            << 0 << 512 << true << 0x8C << untouched << false
            << mismatch_text("ProductInfo: SKRD (140)", QByteArray()) << false;
        // Here the upload itself succeeds, hence the full count, but the bytes hold no block that
        // decodes. The outcome equals that of a failed upload.
        QTest::newRow("firmware block missing")
            << otp_area(0x8C) << QByteArray() << QString() << QString() << 0 << 512 + 2048 << true
            << 0x8C << untouched << false << mismatch_text("ProductInfo: SKRD (140)", QByteArray())
            << false;
        // Nothing readable on either side names type 0x00 twice: no mismatch.
        QTest::newRow("OTP file not written, firmware block unreadable")
            << otp_area(0x8C) << skrd << "transfer-error --op upload --at 0x08000000"
            << "exit 0" << 0 << 0 << true << 0 << QString() << false << QString() << false;
    }

    void read_device_info()
    {
        QFETCH(QByteArray, otp);
        QFETCH(QByteArray, flash);
        QFETCH(QString, fault);
        QFETCH(QString, broken_otp_read);
        QFETCH(int, exit_code);
        QFETCH(int, uploaded);
        QFETCH(bool, valid);
        QFETCH(int, device_type);
        QFETCH(QString, revision);
        QFETCH(bool, fw_valid);
        QFETCH(QString, mismatch);
        QFETCH(bool, blank);

        vdfu_harness::Bus bus;
        vdfu_harness::UnitSetup unit = vdfu_harness::unit("u1", flash, otp);
        unit.serial = serial;
        // Same product as the stale files planted below, so a read from the wrong unit and a
        // decode of an old file would both show as type 0x2B.
        vdfu_harness::UnitSetup other =
            vdfu_harness::unit("other", fw_head(0x2B, "B7"), otp_area(0x2B));
        other.serial = "11AA22BB33CC";
        QVERIFY(bus.create(unit));
        QVERIFY(bus.create(other));
        // The fault text is split at blanks into separate arguments for the tool. An empty text is
        // left out, as splitting it would still yield one empty argument.
        if (!fault.isEmpty())
            QVERIFY(bus.tool_ok(QStringList{"fault", "u1"} + fault.split(' ')));
        bus.export_environment();
        // Only the OTP read gets the script; the firmware-information read still runs dfu-util.
        // "exit 0" thus stands for a run that reports success and writes no file.
        if (!broken_otp_read.isEmpty())
            runner.commands[DFU::upload_OTP].program =
                write_fake_program(dir, "broken", broken_otp_read.toUtf8());

        // Copies from an earlier unit, of another product; dfu-util would refuse
        // to write over them and they must never be decoded for this one.
        QVERIFY(write_file(working_file(Files::uploaded_OTP_fileName_bin), otp_area(0x2B)));
        QVERIFY(
            write_file(working_file(Files::uploaded_FW_info_fileName_bin), fw_head(0x2B, "B7")));

        DFU::DeviceItem item{serial};
        DFU::DeviceInfo info;
        info.FW_revision = "before";
        LogCapture log;
        const DFU::CommandResult result = DFU::read_device_info(runner, &item, &info);

        QCOMPARE(result.exit_code, exit_code);
        // An empty `mismatch` matches any output here, so for rows without one the proof lies in
        // the fields and log lines checked below.
        QVERIFY2(result.output.endsWith(mismatch), qPrintable(result.output));
        // The output is the OTP read's, with the mismatch after it.
        const QString otp_output = result.output.left(result.output.size() - mismatch.size());
        // The script prints nothing although it exits with 0, so the link between dfu-util's
        // closing message and the exit code holds only for the real program.
        if (broken_otp_read.isEmpty())
            QCOMPARE(otp_output.contains("Upload done."), exit_code == 0);
        QCOMPARE(info.valid, valid);
        QCOMPARE(info.serial, valid ? serial : QString());
        QCOMPARE(int(info.device_type), device_type);
        QCOMPARE(info.FW_revision, revision);
        QCOMPARE(info.FW_info.valid, fw_valid);
        QCOMPARE(bus.state("u1").value("bytes_uploaded").toInt(), uploaded);
        // A read addressed to the wrong unit would raise this counter. It is compared as text
        // because the state holds strings.
        QCOMPARE(bus.state("other").value("bytes_uploaded"), QString("0"));

        const QStringList lines = LogCapture::lines();
        // Blankness is logged in one record, right behind the OTP read's output, so the expected
        // line is built from the output without the mismatch.
        const QString blank_line = "info: " + DFU::output_for_log(otp_output) + "OTP is blank.\n";
        QCOMPARE(lines.contains(blank_line), blank);
        QVERIFY2(blank || !LogCapture::joined().contains("OTP is blank."),
                 qPrintable(LogCapture::joined()));
        // Three outcomes log differently: a failed OTP read must leave the OTP part at its
        // defaults, a match logs both decoded forms, and a mismatch logs the whole output
        // including the mismatch text.
        if (exit_code != 0) {
            QCOMPARE(info.OTP_info.product.raw_type, 0);
            QVERIFY(!info.OTP_info.blank);
        } else if (mismatch.isEmpty()) {
            QVERIFY2(lines.contains("info: " + QString(info)), qPrintable(LogCapture::joined()));
            QVERIFY2(lines.contains("info: " + QString(info.FW_info)),
                     qPrintable(LogCapture::joined()));
        } else {
            QVERIFY2(lines.contains("info: " + DFU::output_for_log(result.output)),
                     qPrintable(LogCapture::joined()));
            // Everything else read from the firmware block is kept for the log and the judge.
            QCOMPARE(info.FW_info.product,
                     Device::make_FW_Info(uploaded == 512 ? QByteArray() : flash).product);
        }
    }

    // The cache is process-wide, so this is the only test that touches it.
    void desired_FW_Info_decodes_once()
    {
        const QString carried = working_file(Files::desired_FW_fileName_bin);
        // Removed first, so that the image read below is the one just extracted and not a
        // leftover.
        QFile::remove(carried);
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, true));

        LogCapture log;
        const Device::FW_Info &first = DFU::desired_FW_Info();
        QVERIFY(first.valid);
        QCOMPARE(int(first.product.type), 0x8C);
        QCOMPARE(first.revision, QString("D3"));

        // Another image in its place changes neither the cache nor its reference.
        QFile::remove(carried);
        QVERIFY(write_file(carried, fw_head(0x2B, "B7")));
        const Device::FW_Info &second = DFU::desired_FW_Info();
        // Compares addresses, not values: callers may hold the reference, so a second call must
        // hand out the same object.
        QCOMPARE(&second, &first);
        QCOMPARE(int(second.product.type), 0x8C);
        QCOMPARE(second.revision, QString("D3"));

        QStringList reads;
        for (const QString &line : LogCapture::lines())
            if (line.contains("Reading desired FW_Info from"))
                reads << line;
        // Two calls and one read record: the second call did not open the file again.
        QCOMPARE(reads.size(), 1);
        QVERIFY2(reads.first().startsWith("debug: ") && reads.first().contains(carried),
                 qPrintable(reads.first()));

        // The uncached read sees the file as it is now and runs no command.
        const Device::FW_Info now = DFU::read_FW_Info_from_desired_FW();
        QCOMPARE(int(now.product.type), 0x2B);
        QCOMPARE(now.revision, QString("B7"));
        QVERIFY2(!LogCapture::joined().contains("Start "), qPrintable(LogCapture::joined()));
    }
};

QTEST_GUILESS_MAIN(TestDeviceInfo)
#include "tst_device_info.moc"
