/*
 * Checks the product table, the conversions between stored bytes, types and texts, and the printed
 * form of ProductInfo. Most tests run over rows from a _data slot, with types written as plain
 * numbers and cast in the test, so that values outside the table can be tried too. Stored bytes
 * are written as hex and turned into a ProductInfo by info_from_hex. The last test covers the
 * stream operators, including what they leave behind for the next item on the stream.
 */
#include "device/product.h"
#include "log_capture.h"

#include <QtTest>

#include <iomanip>
#include <sstream>

using namespace Device;

namespace
{

// The first stored byte becomes the lowest byte of the number: "8c01ffff" is read as 0xffff018c.
// The text must give at least four bytes, because qFromLittleEndian reads four without checking a
// length.
ProductInfo info_from_hex(const char *hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    return make_ProductInfo(make_ProductInfoRaw(qFromLittleEndian<quint32>(bytes.constData())));
}

// Writes a string after the value, since the string's quotes and spaces show whether the value's
// operator put the stream's settings back.
template <typename T> QString debug_text(const T &value)
{
    QString out;
    // The QDebug is a temporary that ends with this statement, so the text is complete in `out`
    // before it is returned.
    QDebug(&out) << value << QString("after");
    return out;
}

} // namespace

class TestProduct : public QObject
{
    Q_OBJECT

  private slots:
    void table_rows_data();
    void table_rows();
    void byte_conversion_data();
    void byte_conversion();
    void text_conversion_data();
    void text_conversion();
    void product_info_data();
    void product_info();
    void null_product_info();
    void equality_by_type_only_data();
    void equality_by_type_only();
    void output_operators();
};

void TestProduct::table_rows_data()
{
    // The type is an int column because the test needs it both as a Type and as an unsigned char
    // key.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("product_name");
    QTest::addColumn<QString>("product_name_full");

    QTest::newRow("invalid") << 0x00 << "invalid"
                             << "Invalid"
                             << "N/A"
                             << "N/A";
    // The two values that stand for no product differ in their names: 0xFF gives "?", 0x00 gives
    // "N/A".
    QTest::newRow("undefined") << 0xFF << "undefined"
                               << "Undefined"
                               << "?"
                               << "?";
    QTest::newRow("TRVK") << 0x03 << "TRVK"
                          << "Tarvik"
                          << "Halo-7"
                          << "Halo-7 Vantix";
    QTest::newRow("MELN") << 0x04 << "MELN"
                          << "Mellin"
                          << "Halo-8"
                          << "Kelvora Halo-8";
    QTest::newRow("BRSK") << 0x2B << "BRSK"
                          << "Brosk"
                          << "K5"
                          << "K5 Vantix";
    QTest::newRow("K5I") << 0x0B << "K5I"
                         << "K5i"
                         << "K5 Industrial"
                         << "K5 Industrial";
    QTest::newRow("QULM") << 0x84 << "QULM"
                          << "Quelm"
                          << "M3X"
                          << "Kelvora M3 & M3X";
    QTest::newRow("FENN") << 0x1E << "FENN"
                          << "Fenn"
                          << "M30"
                          << "Kelvora M30";
    QTest::newRow("SKRD") << 0x8C << "SKRD"
                          << "Skarda"
                          << "R6 or R6X"
                          << "Kelvora R6X & R6 series";
    // Unknown is a row of the table, so looking up 0xFE succeeds, while looking up a byte such as
    // 0x55 finds nothing.
    QTest::newRow("unknown") << 0xFE << "unknown"
                             << "Unknown"
                             << "unknown"
                             << "unknown";
}

void TestProduct::table_rows()
{
    QFETCH(int, type);
    QFETCH(QString, code);
    QFETCH(QString, name);
    QFETCH(QString, product_name);
    QFETCH(QString, product_name_full);

    const auto by_type = products.find(static_cast<Type>(type));
    // QVERIFY leaves the function on failure, so the end iterator is not dereferenced below.
    QVERIFY(by_type != products.end());
    // The table can be searched by type, by byte and by code, and all three must lead to the same
    // row. Comparing iterators checks this without going through the fields.
    QCOMPARE(products.find(static_cast<unsigned char>(type)), by_type);
    QCOMPARE(products.find(code), by_type);
    QCOMPARE(by_type->code, code);
    QCOMPARE(by_type->name, name);
    QCOMPARE(by_type->product_name, product_name);
    QCOMPARE(by_type->product_name_full, product_name_full);

    // Only the type is set, which shows that the names come from the table by type and need no raw
    // byte.
    ProductInfo info;
    info.type = static_cast<Type>(type);
    QCOMPARE(info.product_name(), product_name);
    QCOMPARE(info.product_name_full(), product_name_full);
}

void TestProduct::byte_conversion_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("known");

    // The two flags differ in one case only: 0x00 and 0xFF are neither valid nor known, 0xFE is
    // valid but not known, and the other bytes here are both.
    QTest::newRow("invalid") << 0x00 << 0x00 << "invalid" << false << false;
    QTest::newRow("undefined") << 0xFF << 0xFF << "undefined" << false << false;
    QTest::newRow("unknown") << 0xFE << 0xFE << "unknown" << true << false;
    QTest::newRow("product") << 0x8C << 0x8C << "SKRD" << true << true;
    QTest::newRow("first product") << 0x03 << 0x03 << "TRVK" << true << true;
    // The classification looks at the byte alone; the table decides only in to_Type.
    QTest::newRow("not in table") << 0x55 << 0xFE << "impossible type" << true << true;
    // The replacement of 0x23 by 0x2B belongs to the OTP decoding. Here the byte is simply missing
    // from the table and becomes 0xFE.
    QTest::newRow("stored 0x23 is not a row") << 0x23 << 0xFE << "impossible type" << true << true;
}

void TestProduct::byte_conversion()
{
    QFETCH(int, byte);
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, known);

    QCOMPARE(int(to_Type(static_cast<unsigned char>(byte))), type);
    // The raw byte, not the converted type: texts and classes of bytes missing from the table.
    const auto raw = static_cast<Type>(byte);
    QCOMPARE(to_QString(raw), text);
    QCOMPARE(QString::fromStdString(to_string(raw)), text);
    QCOMPARE(is_valid(raw), valid);
    QCOMPARE(is_known(raw), known);
    // Conversion turns a byte missing from the table into 0xFE, which is not known. So 0x55 is
    // known as a raw value but no longer after to_Type, while 0x8C stays known.
    QCOMPARE(is_known(to_Type(static_cast<unsigned char>(byte))), known && type != 0xFE);
    // The text "impossible type" also marks the rows whose byte has no table entry.
    QCOMPARE(products.find(raw) == products.end(), text == "impossible type");
}

void TestProduct::text_conversion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("type");

    // Null and empty text mean invalid (0x00), whereas text that matches no code means unknown
    // (0xFE).
    QTest::newRow("null text") << QString() << 0x00;
    QTest::newRow("empty text") << QString("") << 0x00;
    QTest::newRow("invalid") << "invalid" << 0x00;
    QTest::newRow("undefined") << "undefined" << 0xFF;
    QTest::newRow("unknown") << "unknown" << 0xFE;
    QTest::newRow("product code") << "SKRD" << 0x8C;
    QTest::newRow("short code") << "K5I" << 0x0B;
    // Only the whole code in its exact case matches; the rows after this one try other columns of
    // the table, a shortened code and a trailing space.
    QTest::newRow("wrong case") << "skrd" << 0xFE;
    QTest::newRow("code name not searched") << "Skarda" << 0xFE;
    QTest::newRow("model name not searched") << "M30" << 0xFE;
    QTest::newRow("part of a code") << "SKR" << 0xFE;
    QTest::newRow("code with space") << "SKRD " << 0xFE;
}

void TestProduct::text_conversion()
{
    QFETCH(QString, text);
    QFETCH(int, type);

    QCOMPARE(int(to_Type(text)), type);
}

void TestProduct::product_info_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("raw_type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("product_name");

    QTest::newRow("carried product")
        << QByteArray("8cffffff") << 0x8C << 0x8C << "ProductInfo: SKRD (140)"
        << "R6 or R6X";
    // One spare byte other than ff adds the bracket with all four stored bytes.
    QTest::newRow("spare byte set")
        << QByteArray("8c01ffff") << 0x8C << 0x8C << "ProductInfo: SKRD (140) [8c 01 ff ff]"
        << "R6 or R6X";
    // The third spare byte counts as well, so the check may not stop after the first two.
    QTest::newRow("last spare byte set")
        << QByteArray("04ffff00") << 0x04 << 0x04 << "ProductInfo: MELN (4) [04 ff ff 00]"
        << "Halo-8";
    // The spare bytes are all ff, but an unknown type adds the bracket too. Without it the text
    // would not show that 0x55 was stored.
    QTest::newRow("not in table") << QByteArray("55ffffff") << 0xFE << 0x55
                                  << "ProductInfo: unknown (254) [55 ff ff ff]"
                                  << "unknown";
    QTest::newRow("stored unknown")
        << QByteArray("feffffff") << 0xFE << 0xFE << "ProductInfo: unknown (254) [fe ff ff ff]"
        << "unknown";
    QTest::newRow("erased") << QByteArray("ffffffff") << 0xFF << 0xFF
                            << "ProductInfo: undefined (255)"
                            << "?";
    // The bracket comes from the spare bytes, which are 00 and not ff; compare the default-made
    // ProductInfo in null_product_info, which prints none.
    QTest::newRow("zero") << QByteArray("00000000") << 0x00 << 0x00
                          << "ProductInfo: invalid (0) [00 00 00 00]"
                          << "N/A";
}

void TestProduct::product_info()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, type);
    QFETCH(int, raw_type);
    QFETCH(QString, text);
    QFETCH(QString, product_name);

    const ProductInfo info = info_from_hex(raw);
    QCOMPARE(int(info.type), type);
    QCOMPARE(info.raw_type, raw_type);
    const QByteArray stored = QByteArray::fromHex(raw);
    // Byte 0 of the stored bytes is the type, so spare[i] is byte i + 1. The cast to quint8
    // matters where char is signed: 0xff would otherwise compare as -1 and not 255.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(int(info.spare[i]), int(quint8(stored[i + 1])));
    QCOMPARE(QString(info), text);
    QCOMPARE(info.product_name(), product_name);
}

void TestProduct::null_product_info()
{
    // A default-made info prints without a bracket, although its type and raw_type are 0, so its
    // spare bytes must start as ff and not as zeros.
    const ProductInfo info;
    QCOMPARE(int(info.type), 0x00);
    QCOMPARE(info.raw_type, 0);
    QCOMPARE(QString(info), QString("ProductInfo: invalid (0)"));
    QCOMPARE(info.product_name_full(), QString("N/A"));

    // A type forced to a value outside the table has empty names, not those of the unknown row.
    // The number printed is the type itself, 0x55 = 85.
    ProductInfo off_table;
    off_table.type = static_cast<Type>(0x55);
    QCOMPARE(off_table.product_name(), QString());
    QCOMPARE(off_table.product_name_full(), QString());
    QCOMPARE(QString(off_table), QString("ProductInfo: impossible type (85)"));
}

void TestProduct::equality_by_type_only_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    QTest::newRow("same bytes") << QByteArray("8cffffff") << QByteArray("8cffffff") << true;
    QTest::newRow("different spare") << QByteArray("8cffffff") << QByteArray("8c010203") << true;
    // Both bytes are missing from the table and become 0xFE, so the infos are equal although their
    // raw_type values differ.
    QTest::newRow("different off-table bytes")
        << QByteArray("55ffffff") << QByteArray("56ffffff") << true;
    QTest::newRow("different type") << QByteArray("8cffffff") << QByteArray("84ffffff") << false;
    QTest::newRow("product and unknown")
        << QByteArray("8cffffff") << QByteArray("feffffff") << false;
}

void TestProduct::equality_by_type_only()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);

    QCOMPARE(info_from_hex(a) == info_from_hex(b), equal);
    // The != operator is checked by itself, so that it cannot drift from ==.
    QCOMPARE(info_from_hex(a) != info_from_hex(b), !equal);
}

void TestProduct::output_operators()
{
    std::ostringstream os;
    // setw applies to the next item only, so the whole text must be written as one item to be
    // padded: "SKRD" in width 8 gets four dots in front. The fill character and std::left stay in
    // force, which gives "BRSK..", and the last value has no width and is not padded.
    os << '[' << std::setw(8) << std::setfill('.') << SKRD << ']' << std::left << std::setw(6)
       << BRSK << '|' << static_cast<Type>(0x55);
    QCOMPARE(QString::fromStdString(os.str()), QString("[....SKRD]BRSK..|impossible type"));

    // Unquoted itself, the stream's quoting and spacing restored for the next item.
    QCOMPARE(debug_text(SKRD), QString("SKRD \"after\" "));
    // Contains spaces and brackets, yet must come out without quotes, while the string after it is
    // quoted as usual.
    QCOMPARE(debug_text(info_from_hex("55ffffff")),
             QString("ProductInfo: unknown (254) [55 ff ff ff] \"after\" "));

    QString out;
    // With nospace() set by the caller, the operator must not switch spacing back on; only the
    // quoting returns for the string.
    QDebug(&out).nospace() << SKRD << QString("x");
    QCOMPARE(out, QString("SKRD\"x\""));

    // A whole log line, as the message handler receives it.
    LogCapture capture;
    // The message is sent when the temporary stream ends with this statement, so the captured
    // lines can be read right after it.
    qInfo() << "type" << SKRD << info_from_hex("8c01ffff") << QString("end");
    QCOMPARE(LogCapture::lines(),
             QStringList{"info: type SKRD ProductInfo: SKRD (140) [8c 01 ff ff] \"end\""});
}

QTEST_GUILESS_MAIN(TestProduct)
#include "tst_product.moc"
