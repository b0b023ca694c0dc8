#include "app/files.h"
#include "device/fw_info.h"
#include "dfu/device_info.h"
#include "dfu/dfu_command.h"

#include "command_table_guard.h"
#include "dfu_test_support.h"

#include <QtTest>

namespace
{

// A 512-byte OTP area with one record at offset 0.
QByteArray otp_area(unsigned char type, const QByteArray &spare = QByteArray::fromHex("ffffff"))
{
    QByteArray area = QByteArray::fromHex("11472301") + char(type) + spare +
                      QByteArray::fromHex("0102030405060708");
    return area + QByteArray(512 - area.size(), '\xff');
}

QByteArray text_field(const QByteArray &text)
{
    return text + QByteArray(32 - text.size(), '\0');
}

// The first 2048 bytes of flash, with the information block where the
// carried image has it.
QByteArray fw_head(unsigned char type, const QByteArray &revision)
{
    QByteArray head = QByteArray::fromHex("00000220") + QByteArray(424, '\x11');
    head += QByteArray::fromHex("12472301") + char(type) + QByteArray::fromHex("ffffff");
    head += text_field("R6") + text_field(revision);
    head += text_field("Build date") + text_field("2026-12-18T09:00:00+01:00");
    head += QByteArray::fromHex("13472301");
    return head + QByteArray(2048 - head.size(), '\xff');
}

const QString otp_output =
    QStringLiteral("Opening DFU capable USB device...\nID 0483:df11\nUpload done.\n");

QString working_file(const QString &name)
{
    return Files::external_dir.path() + "/" + name;
}

const QString serial = QStringLiteral("3276365C3433");

// Both reads address the unit by the serial it was listed with.
QStringList otp_args()
{
    return {"-d", "0483",
            "-a", "2",
            "-s", "0x1FFF7800:512",
            "-U", working_file(Files::uploaded_OTP_fileName_bin),
            "-S", serial};
}

QStringList fw_info_args()
{
    return {"-d", "0483",
            "-a", "0",
            "-s", "0x08000000:2048",
            "-U", working_file(Files::uploaded_FW_info_fileName_bin),
            "-S", serial};
}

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
    CommandTableGuard table;
    FakeDfuUtil *fake = nullptr;

  private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(Files::external_dir.isValid());
        if (!QFile::exists("/bin/sh"))
            QSKIP("the fake programs need /bin/sh");
        fake = new FakeDfuUtil(dir);
    }

    void cleanupTestCase() { delete fake; }

    void init()
    {
        fake->reset();
        table.restore();
        fake->take_over_commands();
    }

    void cleanup() { table.restore(); }

    void text_form_data()
    {
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<QString>("text");

        QTest::newRow("fresh") << false << 0 << QString() << "DeviceInfo:\nInvalid";
        QTest::newRow("not read, fields ignored") << false << 0x8C << "D3"
                                                  << "DeviceInfo:\nInvalid";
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
        QDebug(&logged) << info << QString("next");
        QCOMPARE(logged, text + " \"next\" ");
    }

    void read_device_info_data()
    {
        QTest::addColumn<int>("otp_exit");
        QTest::addColumn<QByteArray>("otp");
        QTest::addColumn<int>("fw_exit");
        QTest::addColumn<QByteArray>("fw");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("device_type");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<bool>("fw_valid");
        QTest::addColumn<QString>("mismatch");
        QTest::addColumn<bool>("blank");

        const QByteArray skrd = fw_head(0x8C, "D3");
        const QByteArray brsk = fw_head(0x2B, "B7");
        const QByteArray blank(512, '\xff');
        const QString untouched = "before";

        QTest::newRow("OTP upload fails") << 74 << otp_area(0x8C) << 0 << skrd << false << 0
                                          << untouched << false << QString() << false;
        QTest::newRow("same product") << 0 << otp_area(0x8C) << 0 << skrd << true << 0x8C << "D3"
                                      << true << QString() << false;
        QTest::newRow("same type, other spare bytes")
            << 0 << otp_area(0x8C, QByteArray::fromHex("01ffff")) << 0 << skrd << true << 0x8C
            << "D3" << true << QString() << false;
        QTest::newRow("other product")
            << 0 << otp_area(0x8C) << 0 << brsk << true << 0x8C << untouched << false
            << mismatch_text("ProductInfo: SKRD (140)", brsk) << false;
        QTest::newRow("blank OTP") << 0 << blank << 0 << skrd << true << 0 << untouched << false
                                   << mismatch_text("ProductInfo: invalid (0)", skrd) << true;
        QTest::newRow("unknown OTP type")
            << 0 << otp_area(0x55) << 0 << skrd << true << 0 << untouched << false
            << mismatch_text("ProductInfo: invalid (0)", skrd) << false;
        QTest::newRow("firmware-information upload fails")
            << 0 << otp_area(0x8C) << 74 << skrd << true << 0x8C << untouched << false
            << mismatch_text("ProductInfo: SKRD (140)", QByteArray()) << false;
        QTest::newRow("firmware block missing")
            << 0 << otp_area(0x8C) << 0 << QByteArray(2048, '\xff') << true << 0x8C << untouched
            << false << mismatch_text("ProductInfo: SKRD (140)", QByteArray()) << false;
        // Nothing readable on either side names type 0x00 twice: no mismatch.
        QTest::newRow("OTP file not written, firmware block unreadable")
            << 0 << QByteArray() << 74 << skrd << true << 0 << QString() << false << QString()
            << false;
    }

    void read_device_info()
    {
        QFETCH(int, otp_exit);
        QFETCH(QByteArray, otp);
        QFETCH(int, fw_exit);
        QFETCH(QByteArray, fw);
        QFETCH(bool, valid);
        QFETCH(int, device_type);
        QFETCH(QString, revision);
        QFETCH(bool, fw_valid);
        QFETCH(QString, mismatch);
        QFETCH(bool, blank);

        // Copies from an earlier unit, of another product; dfu-util would refuse
        // to write over them and they must never be decoded for this one.
        QVERIFY(write_file(working_file(Files::uploaded_OTP_fileName_bin), otp_area(0x2B)));
        QVERIFY(
            write_file(working_file(Files::uploaded_FW_info_fileName_bin), fw_head(0x2B, "B7")));

        if (!otp.isEmpty())
            fake->set_source("otp", otp);
        fake->set_exit("otp", otp_exit);
        fake->set_source("fwinfo", fw);
        fake->set_exit("fwinfo", fw_exit);

        DFU::DeviceItem item{serial};
        DFU::DeviceInfo info;
        info.FW_revision = "before";
        LogCapture log;
        const DFU::CommandResult result = DFU::read_device_info(&item, &info);

        QCOMPARE(result.exit_code, otp_exit);
        QCOMPARE(result.output, otp_output + mismatch);
        QCOMPARE(info.valid, valid);
        QCOMPARE(info.serial, valid ? serial : QString());
        QCOMPARE(int(info.device_type), device_type);
        QCOMPARE(info.FW_revision, revision);
        QCOMPARE(info.FW_info.valid, fw_valid);

        const QList<QStringList> expected_calls =
            otp_exit == 0 ? QList<QStringList>{otp_args(), fw_info_args()}
                          : QList<QStringList>{otp_args()};
        QCOMPARE(fake->calls(), expected_calls);

        const QStringList lines = LogCapture::lines();
        const QString blank_line = "info: " + otp_output + "OTP is blank.\n";
        QCOMPARE(lines.contains(blank_line), blank);
        QVERIFY2(blank || !LogCapture::joined().contains("OTP is blank."),
                 qPrintable(LogCapture::joined()));
        if (otp_exit != 0) {
            QCOMPARE(info.OTP_info.product.raw_type, 0);
            QVERIFY(!info.OTP_info.blank);
        } else if (mismatch.isEmpty()) {
            QVERIFY2(lines.contains("info: " + QString(info)), qPrintable(LogCapture::joined()));
            QVERIFY2(lines.contains("info: " + QString(info.FW_info)),
                     qPrintable(LogCapture::joined()));
        } else {
            QVERIFY2(lines.contains("info: " + result.output), qPrintable(LogCapture::joined()));
            // Everything else read from the firmware block is kept for the log and the judge.
            QCOMPARE(info.FW_info.product,
                     Device::make_FW_Info(fw_exit == 0 ? fw : QByteArray()).product);
        }
    }

    // The cache is process-wide, so this is the only test that touches it.
    void desired_FW_Info_decodes_once()
    {
        const QString carried = working_file(Files::desired_FW_fileName_bin);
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
        QCOMPARE(&second, &first);
        QCOMPARE(int(second.product.type), 0x8C);
        QCOMPARE(second.revision, QString("D3"));

        QStringList reads;
        for (const QString &line : LogCapture::lines())
            if (line.contains("Reading desired FW_Info from"))
                reads << line;
        QCOMPARE(reads.size(), 1);
        QVERIFY2(reads.first().startsWith("debug: ") && reads.first().contains(carried),
                 qPrintable(reads.first()));

        // The uncached read sees the file as it is now and runs no command.
        const Device::FW_Info now = DFU::read_FW_Info_from_desired_FW();
        QCOMPARE(int(now.product.type), 0x2B);
        QCOMPARE(now.revision, QString("B7"));
        QVERIFY(fake->calls().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDeviceInfo)
#include "tst_device_info.moc"
