#include "device/otp_info.h"
#include "device/otp_record.h"
#include "log_capture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <vector>

using namespace Device;

namespace
{

QByteArray ff(int n)
{
    return QByteArray(n, '\xff');
}

QByteArray zeros(int n)
{
    return QByteArray(n, '\0');
}

// A 16-byte record: marker, the four stored type bytes, then the tail.
QByteArray record(const char *raw_hex, const char *tail_hex = "0102030405060708")
{
    // The first operand has to be a QByteArray, since two string literals cannot be joined with +.
    // The sizes add up to 4 + 4 + 8 = 16 bytes only when raw_hex has 8 digits and tail_hex has 16,
    // and the offsets in the rows below count on that.
    return QByteArray::fromHex(QByteArray("11472301") + raw_hex + tail_hex);
}

QByteArray marker()
{
    return QByteArray::fromHex("11472301");
}

// Decodes from a heap block of exactly the area's size, so that the sanitizer sees any
// read past the end (a QByteArray keeps spare room behind its data).
OTP_Info decode(const QByteArray &area)
{
    // fromRawData does not copy, so the array passed on borrows the vector's memory and can be
    // used only until this function returns. An empty area gives an empty vector and so an array
    // of size 0.
    std::vector<char> exact(area.cbegin(), area.cend());
    return make_OTP_Info(QByteArray::fromRawData(exact.data(), int(exact.size())));
}

// Hex text makes a failed comparison readable; the eight tail bytes give 16 digits.
QByteArray tail_of(const OTP_Info &info)
{
    return QByteArray(reinterpret_cast<const char *>(info.tail.data()), int(info.tail.size()))
        .toHex();
}

QByteArray spare_of(const ProductInfo &info)
{
    return QByteArray(reinterpret_cast<const char *>(info.spare.data()), int(info.spare.size()))
        .toHex();
}

// Expected wherever the final type is 0 and the spare bytes are all ff. That covers areas without
// a usable record, and also records whose stored type is 0x00 or 0x55.
const QString no_record_text = "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n";

} // namespace

class TestOtpInfo : public QObject
{
    Q_OBJECT

  private slots:
    void decode_area_data();
    void decode_area();
    void from_file_data();
    void from_file();
};

void TestOtpInfo::decode_area_data()
{
    QTest::addColumn<QByteArray>("area");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("raw_type");
    QTest::addColumn<QByteArray>("spare");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("log");

    const QByteArray no_tail = "0000000000000000";
    const QByteArray tail = "0102030405060708";

    // Blank: nothing programmed.
    QTest::newRow("erased area") << ff(512) << true << false << 0x00 << 0 << QByteArray("ffffff")
                                 << no_tail << no_record_text << QStringList();
    QTest::newRow("empty area") << QByteArray() << true << false << 0x00 << 0
                                << QByteArray("ffffff") << no_tail << no_record_text
                                << QStringList();
    QTest::newRow("one erased byte") << ff(1) << true << false << 0x00 << 0 << QByteArray("ffffff")
                                     << no_tail << no_record_text << QStringList();

    // Programmed, but no usable record: silent.
    QTest::newRow("zero area") << zeros(512) << false << false << 0x00 << 0 << QByteArray("ffffff")
                               << no_tail << no_record_text << QStringList();
    QTest::newRow("one programmed byte")
        << ff(511) + zeros(1) << false << false << 0x00 << 0 << QByteArray("ffffff") << no_tail
        << no_record_text << QStringList();
    QTest::newRow("last marker inside a tail")
        << record("8cffffff", "1147230100000000") + ff(496) << false << false << 0x00 << 0
        << QByteArray("ffffff") << no_tail << no_record_text << QStringList();
    QTest::newRow("misplaced last marker hides a good record")
        << record("8cffffff") + ff(84) + marker() + ff(408) << false << false << 0x00 << 0
        << QByteArray("ffffff") << no_tail << no_record_text << QStringList();
    QTest::newRow("marker at 497")
        << ff(497) + record("8cffffff").left(15) << false << false << 0x00 << 0
        << QByteArray("ffffff") << no_tail << no_record_text << QStringList();
    QTest::newRow("marker at 500")
        << ff(500) + record("8cffffff").left(12) << false << false << 0x00 << 0
        << QByteArray("ffffff") << no_tail << no_record_text << QStringList();
    QTest::newRow("aligned marker at 512 of a longer area")
        << ff(512) + record("8cffffff") << false << false << 0x00 << 0 << QByteArray("ffffff")
        << no_tail << no_record_text << QStringList();
    QTest::newRow("record cut short by the end")
        << ff(16) + record("8cffffff").left(15) << false << false << 0x00 << 0
        << QByteArray("ffffff") << no_tail << no_record_text << QStringList();
    QTest::newRow("bare marker at the end")
        << ff(16) + marker() << false << false << 0x00 << 0 << QByteArray("ffffff") << no_tail
        << no_record_text << QStringList();

    // A record with a known type.
    const QString skrd_text = "OTP info:\nMarker valid\nProduct: ProductInfo: SKRD (140)\n";
    QTest::newRow("record at 0") << record("8cffffff") + ff(496) << false << true << 0x8C << 0x8C
                                 << QByteArray("ffffff") << tail << skrd_text << QStringList();
    QTest::newRow("record filling a 16-byte area")
        << record("8cffffff") << false << true << 0x8C << 0x8C << QByteArray("ffffff") << tail
        << skrd_text << QStringList();
    QTest::newRow("record at 496") << ff(496) + record("8cffffff") << false << true << 0x8C << 0x8C
                                   << QByteArray("ffffff") << tail << skrd_text << QStringList();
    QTest::newRow("record at 16 wins over 0")
        << record("84ffffff", "0000000000000000") + record("8cffffff") + ff(480) << false << true
        << 0x8C << 0x8C << QByteArray("ffffff") << tail << skrd_text << QStringList();
    QTest::newRow("spare bytes kept")
        << record("04ff01ff") + ff(496) << false << true << 0x04 << 0x04 << QByteArray("ff01ff")
        << tail << "OTP info:\nMarker valid\nProduct: ProductInfo: MELN (4) [04 ff 01 ff]\n"
        << QStringList();
    QTest::newRow("stored 0x23 reads as 0x2B")
        << record("23ffffff") + ff(496) << false << true << 0x2B << 0x2B << QByteArray("ffffff")
        << tail << "OTP info:\nMarker valid\nProduct: ProductInfo: BRSK (43)\n"
        << QStringList();
    QTest::newRow("stored 0x23 shows 0x2B in the bracket")
        << record("2301ffff") + ff(496) << false << true << 0x2B << 0x2B << QByteArray("01ffff")
        << tail << "OTP info:\nMarker valid\nProduct: ProductInfo: BRSK (43) [2b 01 ff ff]\n"
        << QStringList();
    {
        const otp_record::Bytes written = otp_record::make(0x8C);
        QTest::newRow("the record this system writes")
            << QByteArray(reinterpret_cast<const char *>(written.data()), otp_record::size) +
                   ff(496)
            << false << true << 0x8C << 0x8C << QByteArray("ffffff") << tail << skrd_text
            << QStringList();
    }
    QTest::newRow("0x23 in a spare byte stays") << record("8c23ffff") + ff(496) << false << true
                                                << 0x8C << 0x8C << QByteArray("23ffff") << tail
                                                << "OTP info:\nMarker valid\nProduct: "
                                                   "ProductInfo: SKRD (140) [8c 23 ff ff]\n"
                                                << QStringList();

    // A record whose type is unusable.
    const QString not_used = "info: Device not used, has invalid info in its OTP info.";
    QTest::newRow("stored 0xFF") << record("ffffffff") + ff(496) << false << false << 0xFF << 0xFF
                                 << QByteArray("ffffff") << tail
                                 << "OTP info:\nMarker invalid\nProduct: ProductInfo: undefined "
                                    "(255)\n"
                                 << QStringList{not_used};
    QTest::newRow("stored 0x00") << record("00ffffff") + ff(496) << false << false << 0x00 << 0x00
                                 << QByteArray("ffffff") << tail << no_record_text
                                 << QStringList{not_used};
    QTest::newRow("stored 0x55") << record("55ffffff") + ff(496) << false << false << 0x00 << 0x55
                                 << QByteArray("ffffff") << tail << no_record_text
                                 << QStringList{"info: Unknown device type according to OTP "
                                                "info,  \"ProductInfo: unknown (254) [55 ff ff "
                                                "ff]\""};
    QTest::newRow("stored 0xFE") << record("fe00ffff") + ff(496) << false << false << 0x00 << 0xFE
                                 << QByteArray("00ffff") << tail
                                 << "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0) "
                                    "[fe 00 ff ff]\n"
                                 << QStringList{"info: Unknown device type according to OTP "
                                                "info,  \"ProductInfo: unknown (254) [fe 00 ff "
                                                "ff]\""};
}

void TestOtpInfo::decode_area()
{
    QFETCH(QByteArray, area);
    QFETCH(bool, blank);
    QFETCH(bool, valid);
    QFETCH(int, type);
    QFETCH(int, raw_type);
    QFETCH(QByteArray, spare);
    QFETCH(QByteArray, tail);
    QFETCH(QString, text);
    QFETCH(QStringList, log);

    // Has to exist before decode() runs, or the lines compared below would not be captured.
    LogCapture capture;
    const OTP_Info info = decode(area);
    QCOMPARE(LogCapture::lines(), log);
    QCOMPARE(info.blank, blank);
    QCOMPARE(info.valid, valid);
    QCOMPARE(int(info.product.type), type);
    QCOMPARE(info.product.raw_type, raw_type);
    QCOMPARE(spare_of(info.product), spare);
    QCOMPARE(tail_of(info), tail);
    QCOMPARE(QString(info), text);
    QCOMPARE(info.product_name(), info.product.product_name());
}

void TestOtpInfo::from_file_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("product_name");

    // A missing file is not blank, while an existing empty file is. The two differ only in that
    // flag.
    QTest::newRow("missing file") << false << QByteArray() << false << false << "N/A";
    QTest::newRow("empty file") << true << QByteArray() << true << false << "N/A";
    QTest::newRow("erased area") << true << ff(512) << true << false << "N/A";
    // 32 + 16 + 464 = 512, with the record at the aligned offset 32.
    QTest::newRow("labelled unit")
        << true << ff(32) + record("8cffffff") + ff(464) << false << true << "R6 or R6X";
}

void TestOtpInfo::from_file()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(bool, blank);
    QFETCH(bool, valid);
    QFETCH(QString, product_name);

    // Created anew for each row, so a file from an earlier row cannot turn up in the missing-file
    // case.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("uploaded_OTP.bin");
    // The file object lives only in this block; its destructor closes the file and flushes the
    // content before make_OTP_Info reads it.
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    LogCapture capture;
    const OTP_Info info = make_OTP_Info(path);
    QCOMPARE(LogCapture::lines(), QStringList());
    QCOMPARE(info.blank, blank);
    QCOMPARE(info.valid, valid);
    QCOMPARE(info.product_name(), product_name);
}

QTEST_GUILESS_MAIN(TestOtpInfo)
#include "tst_otp_info.moc"
