/*
 * Checks the embedded raw image and its DfuSe wrapping against fixed offsets and values, against
 * the program's own decoder, and against the external dfu-suffix and image-making programs.
 * initTestCase loads both images once from the Qt resources, and the later tests compare with
 * those copies. parse_dfuse unwraps a DfuSe file so that its payload can be compared with a raw
 * image, and run starts a child process and collects its result. Two tests are table-driven:
 * QtTest calls the _data slot first and then the test once per row. Files for the child processes
 * go into one shared temporary directory.
 */
#include "device/fw_info.h"

#include "file_io.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

// The carried firmware image pair and the tool that makes it and its variants.

namespace
{

// Both markers are little-endian words as they lie in the file, so the bytes 12 47 23 01 read as
// 0x01234712 through u32. The end marker is one higher.
const QByteArray begin_marker = QByteArray::fromHex("12472301");
const QByteArray end_marker = QByteArray::fromHex("13472301");
const int carried_size = 627548;

// There is no bounds check: the caller must make sure that at + 4 does not pass the end of the
// data. The offset need not be aligned.
quint32 u32(const QByteArray &data, int at)
{
    return qFromLittleEndian<quint32>(data.constData() + at);
}

// A 32-byte text field: the text, a NUL, and NULs up to the end.
QByteArray field(const QByteArray &text)
{
    // Text may have at most 31 bytes, or no NUL is left to end it. "R6" gives 2 bytes of text and
    // 30 NULs.
    return text + QByteArray(32 - text.size(), '\0');
}

// Parsing stops at the first fault, so the other members mean something only while error is empty.
// After "bad suffix", for example, address and payload are already filled but vendor and product
// are still 0.
struct DfuSe {
    QString error; // empty when the file is well-formed
    quint32 address = 0;
    QByteArray payload;
    quint16 vendor = 0, product = 0;
};

// Reads a DfuSe file with one target holding one element, and its 16-byte suffix.
DfuSe parse_dfuse(const QByteArray &file)
{
    DfuSe d;
    // Sizes in bytes of the fixed parts, in file order apart from the payload, which lies between
    // element header and suffix. The payload therefore starts at 11 + 274 + 8 = 293.
    const int prefix = 11, target = 274, element = 8, suffix = 16;
    // Has to come first: with at least 309 bytes, every fixed offset read below lies inside the
    // file. The returns use the comma operator to set error and hand back d in one statement.
    if (file.size() < prefix + target + element + suffix)
        return d.error = "too short", d;
    if (file.left(5) != "DfuSe" || file[5] != '\x01')
        return d.error = "bad prefix signature or version", d;
    if (u32(file, 6) != quint32(file.size() - suffix))
        return d.error = "image size in the prefix is not the file size without suffix", d;
    if (file[10] != '\x01')
        return d.error = "not exactly one target", d;
    if (file.mid(prefix, 6) != "Target" || file[prefix + 6] != '\0')
        return d.error = "bad target signature or alternate setting", d;
    // This size counts the element header and the payload, but not the 274 bytes of the target
    // prefix itself.
    const quint32 target_size = u32(file, prefix + 266);
    if (u32(file, prefix + 270) != 1)
        return d.error = "not exactly one element", d;
    // For a payload of 627548 bytes the file has 627857, and 627857 - 11 - 274 - 16 = 627556,
    // which is the payload plus its 8-byte element header.
    if (target_size != quint32(file.size() - prefix - target - suffix))
        return d.error = "target size does not cover the element", d;
    d.address = u32(file, prefix + target);
    const quint32 size = u32(file, prefix + target + 4);
    // The subtraction cannot wrap, since the checks above leave target_size at 8 or more. Once
    // this holds, the payload ends exactly where the suffix begins.
    if (size != target_size - element)
        return d.error = "element size does not fill the target", d;
    d.payload = file.mid(prefix + target + element, size);
    // The suffix is read from the end of the file. Its last four bytes are the CRC, which is not
    // computed here; carried_dfu_file_passes_dfu_suffix_check has dfu-suffix do that.
    const QByteArray s = file.right(suffix);
    if (s.mid(8, 3) != "UFD" || s[11] != char(16) ||
        qFromLittleEndian<quint16>(s.constData() + 6) != 0x011A)
        return d.error = "bad suffix", d;
    d.product = qFromLittleEndian<quint16>(s.constData() + 2);
    d.vendor = qFromLittleEndian<quint16>(s.constData() + 4);
    return d;
}

// An exit_code of -1 stands for a program that did not start, crashed or ran out of time, so it
// cannot be mistaken for an exit code the tests expect.
struct Run {
    int exit_code = -1;
    QByteArray out, err;
};

Run run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    Run r;
    // Also false when the program could not be started. After a timeout the QProcess destructor
    // kills the child, and out and err stay empty.
    if (!p.waitForFinished(60000))
        return r;
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace

class TestFirmwareImage : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Set in initTestCase and only read afterwards; a test that needs a changed image works on a
    // copy. If loading fails, QtTest does not run the tests.
    QByteArray bin, dfu;

    QString dfu_suffix() const { return QString(DFU_SUFFIX); }

  private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        bin = read_file(":resources/firmware.bin");
        dfu = read_file(":resources/firmware.dfu");
        QVERIFY(!bin.isEmpty());
        QVERIFY(!dfu.isEmpty());
    }

    void carried_image_looks_like_firmware()
    {
        QCOMPARE(bin.size(), carried_size);
        // The first word of a Cortex-M vector table is the initial stack pointer, the second the
        // reset vector.
        QCOMPARE(u32(bin, 0), 0x20020000u);
        const quint32 reset = u32(bin, 4);
        QVERIFY2(reset & 1, "reset vector must be a Thumb address");
        // The image is placed at 0x08000000, the address its DfuSe file also names, so the reset
        // vector must be below 0x08000000 + 627548 = 0x0809935C.
        QVERIFY(reset >= 0x08000000u && reset < 0x08000000u + quint32(bin.size()));
        // dfu-util takes a raw file starting with 01 00 (or 1a/1b 01) for a foreign prefix.
        QVERIFY(!bin.startsWith(QByteArray::fromHex("0100")));
        QVERIFY(!((quint8(bin[0]) & 0xfe) == 0x1a && quint8(bin[1]) == 0x01));
        // Nor may its end look like a DFU suffix.
        QVERIFY(bin.mid(bin.size() - 8, 3) != "UFD");
    }

    // The block as the decoder finds it: the first occurrence of each marker.
    void carried_image_information_block()
    {
        QCOMPARE(bin.indexOf(begin_marker), 428);
        QCOMPARE(bin.indexOf(end_marker), 756);
        // The 4 bytes of the end marker at 756 are included, which makes the block 332 bytes long.
        const QByteArray block = bin.mid(428, 760 - 428);
        QCOMPARE(block.mid(4, 4), QByteArray::fromHex("8cffffff"));
        QCOMPARE(block.mid(8, 32), field("R6"));
        QCOMPARE(block.mid(40, 32), field("D3"));

        struct Pair {
            QByteArray key;
            QRegularExpression value;
        };
        // The order is that of the fields in the block, as the index gives the offset. The build
        // number is the single byte 0x01, not the digit "1"; carried_image_decodes meets it again
        // as QChar(0x0001).
        const QList<Pair> pairs = {
            {"Build date",
             QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$")},
            {"Git commit", QRegularExpression("^[0-9a-fA-F]{8}$")},
            {"Build number", QRegularExpression("^\\x{1}$")},
            {"Compiler version", QRegularExpression("^\\d+(\\.\\d+)+$")},
        };
        for (int i = 0; i < pairs.size(); ++i) {
            // Each pair takes two 32-byte fields after the 72 bytes of marker, type, name and
            // revision. The last pair starts at 72 + 64 * 3 = 264 and ends at 328, where the end
            // marker follows (428 + 328 = 756).
            const int at = 72 + 64 * i;
            QCOMPARE(block.mid(at, 32), field(pairs[i].key));
            const QByteArray value_field = block.mid(at + 32, 32);
            const QByteArray value = value_field.left(value_field.indexOf('\0'));
            // Padding the extracted text again must give the same field, so stray bytes behind the
            // first NUL are caught.
            QVERIFY2(value.size() > 0 && value_field == field(value),
                     value_field.toHex().constData());
            QVERIFY2(pairs[i].value.match(QString::fromUtf8(value)).hasMatch(), value.constData());
        }
        // The marker words once more, far beyond where the decoder looks.
        QVERIFY(bin.indexOf(begin_marker, 429) > 1948);
        // The search starts one byte after the first marker. A missing second marker gives -1 and
        // fails as well.
        QVERIFY(bin.indexOf(end_marker, 757) > 1948);
    }

    // What the program makes of the carried image and of a unit's 2048-byte read-back of it.
    void carried_image_decodes()
    {
        for (const QByteArray &data : {bin, bin.left(2048)}) {
            const Device::FW_Info info = Device::make_FW_Info(data);
            QVERIFY(info.valid);
            QCOMPARE(int(info.product.type), 0x8C);
            QCOMPARE(info.product.spare, (std::array<unsigned char, 3>{{0xFF, 0xFF, 0xFF}}));
            QCOMPARE(info.name, QString("R6"));
            QCOMPARE(info.revision, QString("D3"));
            QCOMPARE(info.details.size(), 4);
            QCOMPARE(info.details[2].second, QString(QChar(0x0001)));
            const QStringList lines = QString(info).split('\n');
            QCOMPARE(lines.mid(0, 5), (QStringList{"FW info:", "  Type: ProductInfo: SKRD (140)",
                                                   "  Name: R6", "  Rev.: D3", "  Details:"}));
            QCOMPARE(lines.size(), 9);
            // A detail line has 68 characters however short its key and value are; 31 is the
            // longest text a 32-byte field holds with its NUL.
            for (const QString &line : lines.mid(5))
                QCOMPARE(line.size(), 4 + 31 + 2 + 31);
        }
    }

    void carried_dfu_file_holds_the_raw_image()
    {
        const DfuSe d = parse_dfuse(dfu);
        QVERIFY2(d.error.isEmpty(), qPrintable(d.error));
        QCOMPARE(d.address, 0x08000000u);
        QCOMPARE(d.vendor, quint16(0x0483));
        QCOMPARE(d.product, quint16(0xdf11));
        QVERIFY(d.payload == bin);
    }

    void carried_dfu_file_passes_dfu_suffix_check()
    {
        if (!QFileInfo(dfu_suffix()).isExecutable())
            QSKIP("the pinned dfu-suffix is missing; run scripts/bootstrap");
        const QString path = dir.filePath("carried.dfu");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(dfu);
        f.close();
        const Run r = run(dfu_suffix(), {"-c", path});
        QVERIFY2(r.exit_code == 0, r.err.constData());
        QVERIFY2(r.out.contains("Vendor ID:\t0x0483"), r.out.constData());
        QVERIFY2(r.out.contains("Product ID:\t0xDF11"), r.out.constData());

        // The check reads the CRC: one changed payload byte must fail it.
        QByteArray damaged = dfu;
        // Offset 5000 is byte 4707 of the payload (5000 - 293). Length, headers and suffix stay as
        // they were, so only the CRC can reveal the flipped bit.
        damaged[5000] = char(damaged[5000] ^ 0x01);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(damaged);
        f.close();
        QVERIFY(run(dfu_suffix(), {"-c", path}).exit_code != 0);
    }

    void tool_reproduces_the_carried_pair()
    {
        const QString b = dir.filePath("again.bin"), d = dir.filePath("again.dfu");
        const Run r = run(MAKE_FIRMWARE, {"--bin", b, "--dfu", d});
        QVERIFY2(r.exit_code == 0, r.err.constData());
        // Compared byte for byte, so the tool's defaults must describe the carried image, and
        // nothing that changes between runs, such as the current time, may get into its output.
        QVERIFY(read_file(b) == bin);
        QVERIFY(read_file(d) == dfu);
    }

    void variants_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("begin"); // first begin marker, -1 none
        QTest::addColumn<int>("end");   // first end marker, -1 none
        // -1 means that the image has no block; variants then checks neither type nor revision.
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("revision");
        QTest::addColumn<bool>("far_markers"); // a second begin marker beyond 1948
        QTest::addColumn<int>("differs_from"); // bytes outside [from, to) equal the carried image;
        QTest::addColumn<int>("differs_to");   // -1: not compared

        // The revision field is at 428 + 40 = 468 and ends before 500, so only those 32 bytes may
        // differ.
        QTest::newRow("other revision") << QStringList{"--revision", "D4"} << carried_size << 428
                                        << 756 << 0x8C << QByteArray("D4") << true << 468 << 500;
        QTest::newRow("other product type")
            << QStringList{"--type", "0x8D"} << carried_size << 428 << 756 << 0x8D
            << QByteArray("D3") << true << 432 << 433;
        QTest::newRow("read-back sized, block at 0")
            << QStringList{"--size", "2048", "--block-offset", "0"} << 2048 << 0 << 328 << 0x8C
            << QByteArray("D3") << false << -1 << -1;
        // 1948 is the last offset that counts as near, so 1949 is the first one beyond it. The end
        // marker follows at 1949 + 328 = 2277.
        QTest::newRow("block beyond where it is looked for")
            << QStringList{"--block-offset", "1949"} << carried_size << 1949 << 2277 << 0x8C
            << QByteArray("D3") << true << -1 << -1;
        QTest::newRow("no block, no markers")
            << QStringList{"--no-block", "--second-markers", "none", "--size", "4096"} << 4096 << -1
            << -1 << -1 << QByteArray() << false << -1 << -1;
        // With the block gone, the far pair at 400000 becomes the first occurrence. No further
        // begin marker follows it, hence false for far_markers.
        QTest::newRow("no block, far markers kept")
            << QStringList{"--no-block"} << carried_size << 400000 << 400004 << -1 << QByteArray()
            << false << 428 << 760;
        // Without pairs the end marker follows the revision directly, at 428 + 72 = 500; the next
        // row's single pair moves it by 64 to 564.
        QTest::newRow("block without details")
            << QStringList{"--no-details"} << carried_size << 428 << 500 << 0x8C << QByteArray("D3")
            << true << -1 << -1;
        QTest::newRow("one detail given")
            << QStringList{"--detail", "Build date=2026-01-01T00:00:00+00:00"} << carried_size
            << 428 << 564 << 0x8C << QByteArray("D3") << true << -1 << -1;
        QTest::newRow("smaller image, same start")
            << QStringList{"--size", "100000"} << 100000 << 428 << 756 << 0x8C << QByteArray("D3")
            << false << 100000 << carried_size;
    }

    void variants()
    {
        QFETCH(QStringList, args);
        QFETCH(int, size);
        QFETCH(int, begin);
        QFETCH(int, end);
        QFETCH(int, type);
        QFETCH(QByteArray, revision);
        QFETCH(bool, far_markers);
        QFETCH(int, differs_from);
        QFETCH(int, differs_to);

        const QString b = dir.filePath("variant.bin"), d = dir.filePath("variant.dfu");
        const Run r = run(MAKE_FIRMWARE, QStringList{"--bin", b, "--dfu", d} + args);
        QVERIFY2(r.exit_code == 0, r.err.constData());
        const QByteArray image = read_file(b);
        QCOMPARE(image.size(), size);
        QCOMPARE(image.indexOf(begin_marker), begin);
        QCOMPARE(image.indexOf(end_marker), end);
        if (type >= 0) {
            QCOMPARE(int(quint8(image[begin + 4])), type);
            QCOMPARE(image.mid(begin + 40, 32), field(revision));
        }
        // Searches behind the first marker, or from offset 1 when there is none. A result of -1 is
        // not above 1948 and so counts as no far marker.
        QCOMPARE(image.indexOf(begin_marker, qMax(begin, 0) + 1) > 1948, far_markers);
        if (differs_from >= 0) {
            // Images may differ in length; with 100000 bytes against 627548 only the shared start
            // is compared.
            const int common = qMin(image.size(), bin.size());
            for (int i = 0; i < common; ++i)
                if (i < differs_from || i >= differs_to)
                    QVERIFY2(image[i] == bin[i], qPrintable(QString("byte %1").arg(i)));
        }
        // A block at offset 0 puts its begin marker over the stack pointer, so that row is exempt.
        QVERIFY(u32(image, 0) == 0x20020000u || begin < 4);

        const DfuSe parsed = parse_dfuse(read_file(d));
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        QVERIFY(parsed.payload == image);
    }

    void bad_options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("unknown option") << QStringList{"--colour", "red"};
        QTest::newRow("missing value") << QStringList{"--size"};
        QTest::newRow("not a number") << QStringList{"--size", "12k"};
        QTest::newRow("too small for a stack pointer") << QStringList{"--size", "4"};
        // The default block ends at 428 + 332 = 760, beyond 600.
        QTest::newRow("block does not fit") << QStringList{"--size", "600"};
        QTest::newRow("type wider than a byte") << QStringList{"--type", "256"};
        QTest::newRow("name fills the field") << QStringList{"--name", QString(32, 'N')};
        // Offset 500 falls inside the default block, which covers 428 up to 760.
        QTest::newRow("markers inside the block") << QStringList{"--second-markers", "500"};
        QTest::newRow("detail without value") << QStringList{"--detail", "Build date"};
    }

    void bad_options()
    {
        QFETCH(QStringList, args);
        const QString b = dir.filePath("bad.bin");
        // The rows share this path, so a leftover file would make the final check speak about an
        // earlier run.
        QFile::remove(b);
        // The row's options come last, so in the "missing value" row nothing follows --size that
        // could be taken as its value.
        const Run r = run(MAKE_FIRMWARE, QStringList{"--bin", b} + args);
        QCOMPARE(r.exit_code, 2);
        QVERIFY(!r.err.isEmpty());
        QVERIFY2(!QFile::exists(b), "no image may be written for bad options");
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFirmwareImage)
#include "tst_firmware_image.moc"
