#include "device/fw_info.h"
#include "log_capture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <vector>

using namespace Device;

namespace
{

using Pairs = QList<QPair<QByteArray, QByteArray>>;

// The two markers differ only in their first byte, so a search has to match all four bytes to tell
// them apart.
const QByteArray begin_marker = QByteArray::fromHex("12472301");
const QByteArray end_marker = QByteArray::fromHex("13472301");

// A 32-byte text field: the text, then NULs. A text of 32 bytes has no NUL at all.
QByteArray field(const QByteArray &text)
{
    // The text may have at most 32 bytes. A longer one gets no padding and is not cut, so it would
    // shift all fields behind it.
    return text + QByteArray(32 - text.size(), '\0');
}

// The layout is 4 marker bytes, 4 type bytes, 32 for the name and 32 for the revision, so the
// pairs start 72 bytes after the begin marker. Each pair adds 64 bytes: with four pairs the end
// marker sits at 72 + 256 = 328 and the block is 332 bytes long.
QByteArray block(const char *raw_hex, const QByteArray &name, const QByteArray &revision,
                 const Pairs &pairs)
{
    QByteArray b = begin_marker + QByteArray::fromHex(raw_hex) + field(name) + field(revision);
    for (const auto &pair : pairs)
        b += field(pair.first) + field(pair.second);
    return b + end_marker;
}

// Cycles through the printable bytes 0x20 to 0x7E. Both markers contain bytes below 0x20, so
// filler of any length can neither hold a marker nor complete one at a seam.
QByteArray filler(int n)
{
    QByteArray f;
    for (int i = 0; i < n; ++i)
        f += char(0x20 + i % 0x5F);
    return f;
}

// The build number is a single byte of value 1, not the digit "1", so it must come through
// decoding and printing as a control character.
const Pairs carried_pairs{{"Build date", "2025-11-03T09:41:27+01:00"},
                          {"Git commit", "3fa9c01e"},
                          {"Build number", "\x01"},
                          {"Compiler version", "10.3.1"}};

QByteArray carried_block()
{
    return block("8cffffff", "R6", "D3", carried_pairs);
}

// The carried image: vectors and code before the block at 428, and the marker bytes once
// more far behind the first 2048 bytes.
QByteArray carried_image()
{
    // The first block covers bytes 428 to 759. Filler then brings the size to 3000, where the
    // second block starts, so a decoder that searched the whole image would meet two pairs of
    // markers.
    QByteArray image = filler(428) + carried_block();
    image += filler(3000 - image.size()) + carried_block() + filler(200);
    return image;
}

// Keys and values are padded with blanks to 31 characters, and the last line keeps its padding but
// has no newline. Trimming trailing blanks in these literals would break the comparisons.
const QString carried_text =
    "FW info:\n"
    "  Type: ProductInfo: SKRD (140)\n"
    "  Name: R6\n"
    "  Rev.: D3\n"
    "  Details:\n"
    "    Build date                     : 2025-11-03T09:41:27+01:00      \n"
    "    Git commit                     : 3fa9c01e                       \n"
    "    Build number                   : \x01                              \n"
    "    Compiler version               : 10.3.1                         ";

const QString invalid_text = "FW info:\n\tInvalid";

// Decodes from a heap block of exactly the data's size, so that the sanitizer sees any read
// past the end (a QByteArray keeps spare room behind its data).
template <typename F> auto with_exact(const QByteArray &data, F f)
{
    // The array made by fromRawData does not copy the bytes and has no NUL behind them, so the
    // vector must stay alive during the call and f must return a result that does not point into
    // it.
    std::vector<char> exact(data.cbegin(), data.cend());
    return f(QByteArray::fromRawData(exact.data(), int(exact.size())));
}

FW_Info decode(const QByteArray &data)
{
    return with_exact(data, [](const QByteArray &d) { return make_FW_Info(d); });
}

// Flattens the pairs to "key=value" in their order, so that one list comparison checks number,
// order and content, and a failure shows readable text.
QStringList details_of(const FW_Info &info)
{
    QStringList out;
    for (const auto &d : info.details)
        out << d.first + "=" + d.second;
    return out;
}

Pairs numbered_pairs(int k)
{
    Pairs pairs;
    for (int i = 0; i < k; ++i)
        pairs.append({"key " + QByteArray::number(i), "value " + QByteArray::number(i)});
    return pairs;
}

} // namespace

class TestFwInfo : public QObject
{
    Q_OBJECT

  private slots:
    void decode_block_data();
    void decode_block();
    void block_offset_data();
    void block_offset();
    void carried_image_text();
    void generated_image();
    void from_file_data();
    void from_file();
    void text_field_data();
    void text_field();
    void bounded_length_data();
    void bounded_length();
    void debug_output();
};

// Each row gives the input bytes and all that decoding must yield, including the exact debug
// lines. An empty log list is a demand too: the decoder must then stay silent.
void TestFwInfo::decode_block_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QStringList>("details");
    QTest::addColumn<QStringList>("log");

    const QStringList carried_details{"Build date=2025-11-03T09:41:27+01:00", "Git commit=3fa9c01e",
                                      "Build number=\x01", "Compiler version=10.3.1"};
    const QString skrd = "ProductInfo: SKRD (140)";
    const QString null_product = "ProductInfo: invalid (0)";

    QTest::newRow("carried image, block at 428") << carried_image() << true << skrd << "R6"
                                                 << "D3" << carried_details << QStringList();
    QTest::newRow("read-back, block at 0")
        << carried_block() + QByteArray(2048 - carried_block().size(), '\xff') << true << skrd
        << "R6"
        << "D3" << carried_details << QStringList();
    QTest::newRow("block ends the data") << filler(10) + carried_block() << true << skrd << "R6"
                                         << "D3" << carried_details << QStringList();

    // With either marker absent, the log gives -1 for it and has no nr_of_pair_bytes, since no
    // distance can be worked out.
    QTest::newRow("no begin marker")
        << filler(100) + end_marker + filler(20) << false << null_product << ""
        << "" << QStringList() << QStringList{"debug: index_beg =  -1 index_end =  100"};
    QTest::newRow("no end marker")
        << filler(8) + carried_block().chopped(4) << false << null_product << ""
        << "" << QStringList() << QStringList{"debug: index_beg =  8 index_end =  -1"};
    QTest::newRow("empty data") << QByteArray() << false << null_product << ""
                                << "" << QStringList()
                                << QStringList{"debug: index_beg =  -1 index_end =  -1"};
    // The block at 16 has an end marker of its own at 344, yet the expected index_end is 0: the
    // first end marker in the data counts, not the first one behind the begin marker. The pair
    // bytes are 0 - 16 - 72 = -88.
    QTest::newRow("end before begin")
        << end_marker + filler(12) + carried_block() << false << null_product << ""
        << "" << QStringList()
        << QStringList{"debug: index_beg =  16 index_end =  0 nr_of_pair_bytes = -88"};
    // The end marker sits at 4 + 40 = 44, before the 72 fixed bytes are complete, which gives 44 -
    // 72 = -28 pair bytes.
    QTest::newRow("end inside the fixed fields")
        << begin_marker + filler(40) + end_marker + filler(100) << false << null_product << ""
        << "" << QStringList()
        << QStringList{"debug: index_beg =  0 index_end =  44 nr_of_pair_bytes = -28"};
    // Without its end marker the block has 72 bytes, and 28 filler bytes follow, so the end marker
    // is at 4 + 72 + 28 = 104. The 28 pair bytes are not a multiple of 64, and the block is
    // refused although its fixed fields are complete.
    QTest::newRow("end - begin = 100")
        << filler(4) + block("8cffffff", "R6", "D3", {}).chopped(4) + filler(28) + end_marker
        << false << null_product << ""
        << "" << QStringList()
        << QStringList{"debug: index_beg =  4 index_end =  104 nr_of_pair_bytes = 28"};

    QTest::newRow("end - begin = 72, no pairs")
        << block("8cffffff", "R6", "D3", {}) << true << skrd << "R6"
        << "D3" << QStringList() << QStringList();
    QTest::newRow("end - begin = 72 + 64")
        << block("04ffffff", "H8", "A1", numbered_pairs(1)) << true << "ProductInfo: MELN (4)"
        << "H8"
        << "A1" << QStringList{"key 0=value 0"} << QStringList();
    QStringList many;
    for (int i = 0; i < 29; ++i)
        many << QString("key %1=value %1").arg(i);
    // The end marker is at 72 + 29 * 64 = 1928. A 30th pair would move it to 1992, past the search
    // limit tested below, so 29 pairs are the most a block can hold even when it starts at 0.
    QTest::newRow("29 pairs, end marker at 1928")
        << block("8cffffff", "R6", "D3", numbered_pairs(29)) + filler(120) << true << skrd << "R6"
        << "D3" << many << QStringList();

    // Both markers must lie within the first 1949 bytes; beyond that, silence.
    QTest::newRow("end marker at 1948")
        << filler(1876) + block("8cffffff", "R6", "D3", {}) + filler(96) << true << skrd << "R6"
        << "D3" << QStringList() << QStringList();
    // The limit applies to a marker's first byte: an end marker at 1948 is accepted although it
    // runs on to 1951, while a marker starting at 1949 is not found. These failures log nothing,
    // unlike those above.
    QTest::newRow("begin marker at 1949")
        << filler(1949) + block("8cffffff", "R6", "D3", {}) << false << null_product << ""
        << "" << QStringList() << QStringList();
    QTest::newRow("end marker at 1952")
        << filler(1880) + block("8cffffff", "R6", "D3", {}) << false << null_product << ""
        << "" << QStringList() << QStringList();

    // The first pair with an empty key or value ends the list, so the intact third pair is dropped
    // as well. The block itself stays valid.
    QTest::newRow("empty key in the second slot")
        << block("8cffffff", "R6", "D3", {{"a", "1"}, {"", "2"}, {"c", "3"}}) << true << skrd
        << "R6"
        << "D3" << QStringList{"a=1"} << QStringList();
    QTest::newRow("empty value in the first slot")
        << block("8cffffff", "R6", "D3", {{"a", ""}, {"b", "2"}}) << true << skrd << "R6"
        << "D3" << QStringList() << QStringList();
    QTest::newRow("value without NUL ends the pairs")
        << block("8cffffff", "R6", "D3", {{"a", "1"}, {"b", QByteArray(32, 'v')}}) << true << skrd
        << "R6"
        << "D3" << QStringList{"a=1"} << QStringList();
    // A name without a NUL reads as empty but does not spoil the block, and the revision is still
    // read from its own fixed position.
    QTest::newRow("name of 32 bytes without NUL")
        << block("8cffffff", QByteArray(32, 'N'), "D3", {}) << true << skrd << ""
        << "D3" << QStringList() << QStringList();
    // The lengths are given explicitly because a plain C string would end at the first NUL. The
    // revision's leftover bytes 13 47 are the start of an end marker, and such a partial match
    // must not end the block.
    QTest::newRow("bytes after the NUL ignored")
        << block("8cffffff", QByteArray("ABC\0xyz", 7), QByteArray("D3\0\x13\x47", 5), {}) << true
        << skrd << "ABC"
        << "D3" << QStringList() << QStringList();
    QTest::newRow("UTF-8 texts") << block("8cffffff", "Größe", "β2", {{"Schlüssel", "Wert €"}})
                                 << true << skrd << QString::fromUtf8("Größe")
                                 << QString::fromUtf8("β2")
                                 << QStringList{QString::fromUtf8("Schlüssel=Wert €")}
                                 << QStringList();

    // The type is not judged here.
    QTest::newRow("type not in the table")
        << block("55ffffff", "X", "1", {}) << true << "ProductInfo: unknown (254) [55 ff ff ff]"
        << "X"
        << "1" << QStringList() << QStringList();
    // With all four bytes ff the product prints as undefined, without the raw bytes. They are
    // printed for an unknown type, and for a known one whose spare bytes are not all ff, as in the
    // next row.
    QTest::newRow("erased type") << block("ffffffff", "X", "1", {}) << true
                                 << "ProductInfo: undefined (255)"
                                 << "X"
                                 << "1" << QStringList() << QStringList();
    QTest::newRow("spare bytes kept")
        << block("8c00ffff", "X", "1", {}) << true << "ProductInfo: SKRD (140) [8c 00 ff ff]"
        << "X"
        << "1" << QStringList() << QStringList();
}

void TestFwInfo::decode_block()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QFETCH(QString, product);
    QFETCH(QString, name);
    QFETCH(QString, revision);
    QFETCH(QStringList, details);
    QFETCH(QStringList, log);

    // The capture has to exist before decode runs, or the decoder's debug lines would be missed.
    LogCapture capture;
    const FW_Info info = decode(data);
    QCOMPARE(LogCapture::lines(), log);
    QCOMPARE(info.valid, valid);
    QCOMPARE(QString(info.product), product);
    QCOMPARE(info.name, name);
    QCOMPARE(info.revision, revision);
    QCOMPARE(details_of(info), details);
    // A failed decode must leave the product at its zero defaults, so that no half-read type gets
    // out with an invalid result.
    if (!valid) {
        QCOMPARE(int(info.product.type), 0x00);
        QCOMPARE(info.product.raw_type, 0);
        QCOMPARE(QString(info), invalid_text);
    }
}

void TestFwInfo::carried_image_text()
{
    const FW_Info info = decode(carried_image());
    QCOMPARE(QString(info), carried_text);
    QCOMPARE(info.details.at(2).second, QString(QChar(0x0001)));
    // The first five lines are the title, type, name, revision and the "Details:" heading. Each
    // detail line has 4 blanks, 31 for the key, 2 for ": " and 31 for the value, 68 characters in
    // all.
    for (const QString &line : QString(info).split('\n').mid(5))
        QCOMPARE(line.size(), 4 + 31 + 2 + 31);

    // Setting valid by hand tests the printing alone. Without details the text ends right after
    // "Details:", so the newline belongs in front of each detail line, not behind it.
    FW_Info none;
    none.valid = true;
    QCOMPARE(QString(none), QString("FW info:\n  Type: ProductInfo: invalid (0)\n  Name: \n"
                                    "  Rev.: \n  Details:"));

    // The width of 31 is a minimum: a key of 33 and a value of 40 characters are printed whole,
    // without padding or cutting.
    FW_Info wide;
    wide.valid = true;
    wide.details.append({QString(33, 'k'), QString(40, 'v')});
    QCOMPARE(QString(wide).section('\n', -1), "    " + QString(33, 'k') + ": " + QString(40, 'v'));
}

void TestFwInfo::generated_image()
{
    const QString tool = qEnvironmentVariable("UPDATER_MAKE_FIRMWARE");
    if (tool.isEmpty())
        QSKIP("the firmware generator is not part of this build");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("firmware.bin");
    QProcess run;
    run.start(tool, {"--bin", path});
    // This returns false if the tool cannot start or takes more than 30 seconds, so the exit code
    // is looked at only after a finished run.
    QVERIFY2(run.waitForFinished(30000), qPrintable(run.errorString()));
    QCOMPARE(run.exitCode(), 0);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray image = file.readAll();
    // Ties carried_image() to the generator: if the block moved in generated images, the 428 used
    // there would no longer match.
    QCOMPARE(image.indexOf(begin_marker), 428);

    const FW_Info info = make_FW_Info(path);
    QVERIFY(info.valid);
    QCOMPARE(QString(info.product), QString("ProductInfo: SKRD (140)"));
    QCOMPARE(info.name, QString("R6"));
    QCOMPARE(info.revision, QString("D3"));
    QCOMPARE(info.details.size(), 4);
    const QStringList keys{"Build date", "Git commit", "Build number", "Compiler version"};
    // Date, commit and compiler version may change from build to build, so their shape is checked
    // instead of a fixed value.
    const QStringList values{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)", "[0-9a-f]{8}",
                             R"(\x{0001})", R"(\d+(\.\d+)+)"};
    for (int i = 0; i < keys.size(); ++i) {
        QCOMPARE(info.details.at(i).first, keys.at(i));
        // The anchors make the pattern cover the whole value. Without them a longer text that
        // merely contains a match would pass.
        const QRegularExpression value("^" + values.at(i) + "$");
        QVERIFY2(value.match(info.details.at(i).second).hasMatch(),
                 qPrintable(info.details.at(i).second));
    }
    const QStringList lines = QString(info).split('\n');
    QCOMPARE(lines.size(), 9);
    for (const QString &line : lines.mid(5))
        QCOMPARE(line.size(), 4 + 31 + 2 + 31);
}

void TestFwInfo::block_offset_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("offset");
    const QByteArray one = block("8cffffff", "R6", "D3", {});
    QTest::newRow("carried image") << carried_image() << 428;
    QTest::newRow("at the start") << one << 0;
    QTest::newRow("at 1948, the last offset allowed") << filler(1948) + one << 1948;
    QTest::newRow("at 1949: none") << filler(1949) + one << -1;
    QTest::newRow("no begin marker") << filler(100) << -1;
}

// Where the repair plan finds the block that a unit's write must end with.
void TestFwInfo::block_offset()
{
    QFETCH(QByteArray, data);
    QTEST(Device::block_offset(data), "offset");
}

void TestFwInfo::from_file_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("log");

    // A missing file gives an invalid result without a log line, whereas an empty one is searched
    // and logs -1 for both markers.
    QTest::newRow("missing file") << false << QByteArray() << false << QStringList();
    QTest::newRow("carried image") << true << carried_image() << true << QStringList();
    QTest::newRow("empty file") << true << QByteArray() << false
                                << QStringList{"debug: index_beg =  -1 index_end =  -1"};
}

void TestFwInfo::from_file()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(bool, valid);
    QFETCH(QStringList, log);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("firmware.bin");
    if (exists) {
        // The inner scope closes the file and so flushes it before make_FW_Info opens the same
        // path. Otherwise buffered content could be missing from the read.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    LogCapture capture;
    const FW_Info info = make_FW_Info(path);
    QCOMPARE(LogCapture::lines(), log);
    QCOMPARE(info.valid, valid);
    QCOMPARE(QString(info), valid ? carried_text : invalid_text);
}

void TestFwInfo::text_field_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("null");

    QTest::newRow("text, NUL, other bytes")
        << QByteArray("ABC\0xyz", 7) + QByteArray(25, 'q') << 0 << "ABC" << false;
    QTest::newRow("at a position") << QByteArray("..") + field("R6") << 2 << "R6" << false;
    QTest::newRow("31 bytes and NUL")
        << field(QByteArray(31, 'a')) << 0 << QString(31, 'a') << false;
    // The NUL at index 32 lies just outside the field, so it must not be accepted as the
    // terminator. In the row above, the NUL at index 31 is the last one that counts.
    QTest::newRow("32 bytes, no NUL")
        << QByteArray(32, 'a') + QByteArray(1, '\0') << 0 << "" << true;
    QTest::newRow("NUL first") << field("") << 0 << "" << false;
    // When the data ends before 32 bytes are read, the end acts as the terminator. A position at
    // or behind the end therefore gives an empty text, while a negative one gives a null string.
    QTest::newRow("end of data as NUL") << QByteArray("..ABC") << 2 << "ABC" << false;
    QTest::newRow("at the end of the data") << QByteArray("ABC") << 3 << "" << false;
    QTest::newRow("behind the end of the data") << QByteArray("ABC") << 40 << "" << false;
    QTest::newRow("negative position") << QByteArray("ABC") << -1 << "" << true;
    QTest::newRow("UTF-8") << field("Grüße") << 0 << QString::fromUtf8("Grüße") << false;
}

void TestFwInfo::text_field()
{
    QFETCH(QByteArray, data);
    QFETCH(int, position);
    QFETCH(QString, text);
    QFETCH(bool, null);

    const QString read =
        with_exact(data, [position](const QByteArray &d) { return get_string(d, position); });
    QCOMPARE(read, text);
    // QCOMPARE treats a null and an empty QString as equal, so null needs a check of its own. Rows
    // with false here make no demand on it.
    if (null)
        QVERIFY(read.isNull());
}

void TestFwInfo::bounded_length_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("length");

    QTest::newRow("short text") << field("ABC") << 3;
    QTest::newRow("empty text") << field("") << 0;
    QTest::newRow("NUL in the last byte") << field(QByteArray(31, 'a')) << 31;
    // -1 sets a field without a terminator apart from an empty text, whose length is 0.
    QTest::newRow("no NUL in 32 bytes") << QByteArray(32, 'a') << -1;
}

void TestFwInfo::bounded_length()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);

    // Exactly 32 bytes on the heap: a 33rd read would show up under the sanitizer.
    std::vector<char> exact(bytes.cbegin(), bytes.cend());
    // The function gets only a pointer and cannot know the size, so each row has to supply a full
    // 32 bytes.
    QCOMPARE(local_strlen(exact.data()), length);
}

void TestFwInfo::debug_output()
{
    LogCapture capture;
    FW_Info invalid;
    // The second value checks the stream's state after an info was printed: the info comes out
    // without quotes, and the string behind it must still get its separating blank and its quotes.
    qDebug() << invalid << QString("next");
    qInfo() << decode(carried_block());
    QCOMPARE(LogCapture::lines(),
             QStringList({"debug: FW info:\n\tInvalid \"next\"", "info: " + carried_text}));
}

QTEST_GUILESS_MAIN(TestFwInfo)
#include "tst_fw_info.moc"
