/*
 * Tests reading a unit's flash back, comparing it with the wanted image and writing an image, by
 * running the carried dfu-util against units on a bus that the harness provides. A test creates a
 * bus with given flash content, may plant a fault in the unit, exports the environment and only
 * then calls the transfer function. It then checks the result against the files left on disk and
 * the state the bus reports. Where dfu-util itself has to misbehave, a small script takes its
 * place for the upload command. Before each test the runner is rebuilt and both image files are
 * removed, so that no row sees the leftovers of another.
 */
#include "app/files.h"
#include "dfu/dfu_command.h"
#include "dfu/firmware_transfer.h"

#include "fake_program.h"
#include "file_io.h"
#include "vdfu_harness.h"

#include <QDir>
#include <QtTest>

namespace
{

// An image that begins like a real one: a plausible stack pointer, then
// bytes that differ from position to position.
QByteArray image(int size)
{
    QByteArray data(size, '\0');
    // Steps of 7 modulo 256 pass through all 256 values before repeating: 3, 10, 17 and so on up
    // to 255 at index 36, then 6. A shift of a few bytes therefore shows in a comparison.
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + 3) & 0xFF);
    // The bytes 00 00 02 20 read as little-endian 0x20020000. Shorter images are left alone,
    // because replace() would make a one-byte array four bytes long.
    if (size >= 4)
        data.replace(0, 4, QByteArray::fromHex("00000220"));
    return data;
}

// Works on its own copy and flips the lowest bit, so the byte is certain to differ whatever it
// was. `at` must lie within the data.
QByteArray flipped(QByteArray data, int at)
{
    data[at] = char(data[at] ^ 0x01);
    return data;
}

} // namespace

class TestFirmwareTransfer : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QTemporaryDir files;
    // The runner of every dfu-util run of these tests, set up afresh for each.
    DFU::Runner runner;

    QString desired() const { return files.filePath("firmware.bin"); }
    QString uploaded() const { return files.filePath("uploaded_FW.bin"); }

  private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(files.isValid());
        // A skip in initTestCase() skips all the test functions, including those that need no
        // dfu-util.
        if (!QFileInfo(vdfu_harness::dfu_util_path()).isExecutable())
            QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    }

    void init()
    {
        runner = DFU::Runner();
        // Every command gets the carried program, which also undoes the script a row of
        // upload_and_compare() put in for the upload.
        for (auto &entry : runner.commands)
            entry.second.program = vdfu_harness::dfu_util_path();
        // The rows for a missing image or read-back rely on these removals: they simply do not
        // write the file.
        QFile::remove(desired());
        QFile::remove(uploaded());
    }

    void size_of_binary_file_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("size");

        // A missing file gives -1 and an empty one 0, so callers can tell the two apart.
        QTest::newRow("missing") << false << QByteArray() << -1;
        QTest::newRow("empty") << true << QByteArray() << 0;
        QTest::newRow("one byte") << true << QByteArray("\xff", 1) << 1;
        QTest::newRow("carried image size") << true << image(627548) << 627548;
    }

    void size_of_binary_file()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, content);
        QFETCH(int, size);

        const QString path = files.filePath("sized.bin");
        // init() does not remove this file, so a row would otherwise find the one its predecessor
        // wrote.
        QFile::remove(path);
        if (exists)
            QVERIFY(write_file(path, content));
        QCOMPARE(DFU::size_of_binary_file(path), size);
    }

    // A directory has a path but no content to send, and is reported like a missing file.
    void size_of_directory() { QCOMPARE(DFU::size_of_binary_file(files.path()), -1); }

    void compare_files_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("b_exists");
        QTest::addColumn<bool>("match");

        const QByteArray img = image(4096);
        QTest::newRow("identical") << img << img << true << true;
        QTest::newRow("first byte differs") << img << flipped(img, 0) << true << false;
        QTest::newRow("last byte differs") << img << flipped(img, img.size() - 1) << true << false;
        QTest::newRow("one byte short") << img << img.left(img.size() - 1) << true << false;
        QTest::newRow("one byte long") << img << img + QByteArray(1, '\xff') << true << false;
        // The empty content of this row is never written, since b_exists is false; the next row
        // does write a file of zero bytes.
        QTest::newRow("read-back missing") << img << QByteArray() << false << false;
        QTest::newRow("read-back empty") << img << QByteArray() << true << false;
        // Two empty files are equal byte for byte and still no match: having nothing to compare
        // must not count as a successful read-back.
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true << false;
        QTest::newRow("single equal byte")
            << QByteArray(1, '\x20') << QByteArray(1, '\x20') << true << true;
    }

    void compare_files()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, b_exists);
        QFETCH(bool, match);

        QVERIFY(write_file(desired(), a));
        if (b_exists)
            QVERIFY(write_file(uploaded(), b));
        QCOMPARE(DFU::compare_FW_bin_files(desired(), uploaded()), match);
    }

    void compare_with_missing_image()
    {
        QVERIFY(write_file(uploaded(), image(16)));
        QVERIFY(!DFU::compare_FW_bin_files(desired(), uploaded()));
    }

    // The directory stands on either side in turn, so neither argument may be taken for a readable
    // file just because it exists.
    void compare_with_directory()
    {
        const QString sub = files.filePath("as-dir");
        QVERIFY(QDir().mkpath(sub));
        QVERIFY(write_file(desired(), image(16)));
        QVERIFY(!DFU::compare_FW_bin_files(desired(), sub));
        QVERIFY(!DFU::compare_FW_bin_files(sub, desired()));
    }

    // The unit's flash holds `flash`; the read-back must equal the image. A broken
    // program stands in for dfu-util where one is named.
    void upload_and_compare_data()
    {
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("broken");
        QTest::addColumn<QByteArray>("stale");
        QTest::addColumn<bool>("match");

        // The image covers 0x08000000 to 0x0800270F, so the fault addresses in these rows, at
        // offsets 0, 4096 and 8192, all fall inside it.
        const QByteArray img = image(10000);
        QTest::newRow("flash holds the image")
            << img << QString() << QString() << QByteArray() << true;
        QTest::newRow("one byte differs")
            << flipped(img, 5000) << QString() << QString() << QByteArray() << false;
        QTest::newRow("last byte differs")
            << flipped(img, img.size() - 1) << QString() << QString() << QByteArray() << false;
        // The exit code reports success here, so only the comparison can notice the missing bytes.
        QTest::newRow("read-back short, exit 0")
            << img << "short-upload --at 0x08002000" << QString() << QByteArray() << false;
        QTest::newRow("upload fails after part of the flash")
            << img << "transfer-error --op upload --at 0x08001000" << QString() << QByteArray()
            << false;
        // A failed run is never taken for a read, whatever it left in the file.
        QTest::newRow("upload fails after writing the image")
            << img << QString() << "head -c 10000 \"$0.image\" > \"$8\"; exit 74" << QByteArray()
            << false;
        // The script leaves no file behind, so exit code 0 alone must not be taken for a read.
        QTest::newRow("upload succeeds without a file")
            << img << QString() << "exit 0" << QByteArray() << false;
        // These scripts write to their eighth argument, so they depend on the output file standing
        // there in the upload command. Were the order to change, the image would land elsewhere
        // and the rows would still pass, without testing a complete file left by a failed run.
        QTest::newRow("upload crashes after writing the image")
            << img << QString() << "head -c 10000 \"$0.image\" > \"$8\"; kill -KILL $$"
            << QByteArray() << false;
        // An earlier read-back must never stand in for this one.
        QTest::newRow("stale matching read-back, upload fails")
            << img << "transfer-error --op upload --at 0x08000000" << QString() << img << false;
        QTest::newRow("stale matching read-back, no new file")
            << img << QString() << "exit 0" << img << false;
        // The old read-back differs at byte 1, so a match is possible only if this run's data took
        // its place.
        QTest::newRow("stale read-back replaced")
            << img << QString() << QString() << flipped(img, 1) << true;
    }

    void upload_and_compare()
    {
        QFETCH(QByteArray, flash);
        QFETCH(QString, fault);
        QFETCH(QString, broken);
        QFETCH(QByteArray, stale);
        QFETCH(bool, match);

        vdfu_harness::Bus bus;
        QVERIFY(bus.create(vdfu_harness::unit("u1", flash)));
        if (!fault.isEmpty())
            QVERIFY(bus.tool_ok(QStringList{"fault", "u1"} + fault.split(' ')));
        bus.export_environment();
        const QByteArray img = image(10000);
        QVERIFY(write_file(desired(), img));
        if (!stale.isEmpty())
            QVERIFY(write_file(uploaded(), stale));
        if (!broken.isEmpty()) {
            // Only the upload's program is exchanged. The script reads the image from a file named
            // after itself with ".image" added, which is written just below.
            runner.commands[DFU::upload_FW].program =
                write_fake_program(dir, "broken", broken.toUtf8());
            QVERIFY(write_file(dir.filePath("broken.image"), img));
        }

        QCOMPARE(DFU::upload_and_compare_FW_bin(runner, desired(), uploaded()), match);
        if (match)
            QCOMPARE(read_file(uploaded()), img);
        // Whatever the outcome, the wanted image stays as it was and the unit's flash is not
        // written: checking must not change either side.
        QCOMPARE(read_file(desired()), img);
        QVERIFY(!bus.written("u1"));
    }

    void nothing_to_compare_data()
    {
        QTest::addColumn<bool>("exists");

        QTest::newRow("image missing") << false;
        QTest::newRow("image empty") << true;
    }

    // With no image there is no length to ask for, so the answer is false without any read from
    // the unit.
    void nothing_to_compare()
    {
        QFETCH(bool, exists);

        vdfu_harness::Bus bus;
        QVERIFY(bus.create(vdfu_harness::unit("u1", QByteArray())));
        bus.export_environment();
        if (exists)
            QVERIFY(write_file(desired(), QByteArray()));
        QVERIFY(!DFU::upload_and_compare_FW_bin(runner, desired(), uploaded()));
        // Tells a refusal beforehand from a read that took place and then failed to match.
        QCOMPARE(bus.state("u1").value("bytes_uploaded"), QString("0"));
    }

    void carried_image()
    {
        // An image left by an earlier extraction would otherwise stand where the fresh one
        // belongs.
        if (QFile::exists(Files::external_dir.filePath(Files::desired_FW_fileName_bin)))
            QFile::remove(Files::external_dir.filePath(Files::desired_FW_fileName_bin));
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, true));
        const QString carried = Files::external_dir.path() + "/" + Files::desired_FW_fileName_bin;
        const QString readback = Files::external_dir.path() + "/" + Files::uploaded_FW_fileName_bin;
        // The exact size of the carried image, which also appears as text in the bytes_uploaded
        // check below; both have to follow when the image changes.
        QCOMPARE(DFU::size_of_binary_file(carried), 627548);

        vdfu_harness::Bus bus;
        QVERIFY(bus.create(vdfu_harness::unit("u1", read_file(carried))));
        bus.export_environment();
        QVERIFY(DFU::upload_and_compare_FW_bin(runner, carried, readback));
        // Exactly the image is read back, not the erased flash after it.
        QCOMPARE(bus.state("u1").value("bytes_uploaded"), QString("627548"));

        // A unit whose flash differs only after the image still matches.
        vdfu_harness::Bus longer;
        QVERIFY(
            longer.create(vdfu_harness::unit("u1", read_file(carried) + QByteArray(2048, '\x5a'))));
        longer.export_environment();
        QVERIFY(DFU::upload_and_compare_FW_bin(runner, carried, readback));
    }

    void upload_from_device_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<int>("read"); // bytes in the file afterwards

        QTest::newRow("4096 bytes") << 4096 << QString() << 0 << 4096;
        QTest::newRow("one byte") << 1 << QString() << 0 << 1;
        // 0x08000800 lies 2048 bytes into the flash: the run ends with 74, and the file keeps the
        // 2048 bytes read before the error.
        QTest::newRow("I/O error")
            << 627548 << "transfer-error --op upload --at 0x08000800" << 74 << 2048;
    }

    void upload_from_device()
    {
        QFETCH(int, size);
        QFETCH(QString, fault);
        QFETCH(int, exit_code);
        QFETCH(int, read);

        vdfu_harness::Bus bus;
        // Ten bytes more than are asked for, so that reading past `size` would show in the file.
        QVERIFY(bus.create(vdfu_harness::unit("u1", image(size + 10))));
        if (!fault.isEmpty())
            QVERIFY(bus.tool_ok(QStringList{"fault", "u1"} + fault.split(' ')));
        bus.export_environment();
        // This text is longer than the one-byte read, so old content that was not cut off would
        // show.
        QVERIFY(write_file(uploaded(), "left from an earlier read"));

        QCOMPARE(DFU::upload_FW_from_device(runner, uploaded(), size), exit_code);
        // Cut from the same longer image and not built as image(read): image(1) is the byte 0x03,
        // while the first byte of image(11) is 0x00, because only images of four bytes or more get
        // the stack pointer.
        QCOMPARE(read_file(uploaded()), image(size + 10).left(read));
    }

    void download_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<bool>("written");

        QTest::newRow("written") << "firmware.bin" << true << QString() << 0 << true;
        // Exit code and flash content are separate results: the whole image has arrived here, yet
        // the run reports 74.
        QTest::newRow("unit vanished at the end")
            << "firmware.bin" << true << "vanish-on-leave" << 74 << true;
        QTest::newRow("write breaks off")
            << "firmware.bin" << true << "transfer-error --op program" << 74 << false;
        // The path has to reach dfu-util as one argument, spaces included.
        QTest::newRow("path with spaces")
            << "my fw/firm ware.bin" << true << QString() << 0 << true;
        // The function does not look for the file itself; the 74 comes from the run, and the flash
        // stays untouched.
        QTest::newRow("missing file still handed on")
            << "missing.bin" << false << QString() << 74 << false;
    }

    void download()
    {
        QFETCH(QString, file);
        QFETCH(bool, exists);
        QFETCH(QString, fault);
        QFETCH(int, exit_code);
        QFETCH(bool, written);

        // Bytes 10 to 13 differ from image(64) and the length is the same, so the flash equals the
        // image only once it has been written.
        const QByteArray older = image(64).replace(10, 4, "OLD!");
        vdfu_harness::Bus bus;
        QVERIFY(bus.create(vdfu_harness::unit("u1", older)));
        if (!fault.isEmpty())
            QVERIFY(bus.tool_ok(QStringList{"fault", "u1"} + fault.split(' ')));
        bus.export_environment();
        const QString path = files.filePath(file);
        if (exists) {
            // Creates the subfolder for the row whose path has one; for the others the folder is
            // already there.
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QVERIFY(write_file(path, image(64)));
        }

        QCOMPARE(DFU::download_FW_to_device(runner, path), exit_code);
        QCOMPARE(bus.flash("u1", 64) == image(64), written);
        // Stronger than unequal content: no write of any kind reached the unit.
        if (!exists)
            QVERIFY(!bus.written("u1"));
        if (exists)
            QCOMPARE(read_file(path), image(64));
    }
};

QTEST_GUILESS_MAIN(TestFirmwareTransfer)
#include "tst_firmware_transfer.moc"
