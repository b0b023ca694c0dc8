#include "app/files.h"
#include "dfu/dfu_command.h"
#include "dfu/firmware_transfer.h"

#include "command_table_guard.h"
#include "dfu_test_support.h"

#include <QDir>
#include <QtTest>

namespace
{

// An image that begins like a real one: a plausible stack pointer, then
// bytes that differ from position to position.
QByteArray image(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + 3) & 0xFF);
    if (size >= 4)
        data.replace(0, 4, QByteArray::fromHex("00000220"));
    return data;
}

QByteArray flipped(QByteArray data, int at)
{
    data[at] = char(data[at] ^ 0x01);
    return data;
}

QStringList upload_args(int size, const QString &file)
{
    return {"-d", "0483", "-a", "0", "-s", QString("0x08000000:%1").arg(size), "-U", file};
}

} // namespace

class TestFirmwareTransfer : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QTemporaryDir files;
    CommandTableGuard table;
    FakeDfuUtil *fake = nullptr;

    QString desired() const { return files.filePath("firmware.bin"); }
    QString uploaded() const { return files.filePath("uploaded_FW.bin"); }

  private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(files.isValid());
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
        QFile::remove(desired());
        QFile::remove(uploaded());
    }

    void cleanup() { table.restore(); }

    void size_of_binary_file_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("size");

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
        QFile::remove(path);
        if (exists)
            QVERIFY(write_file(path, content));
        QCOMPARE(DFU::size_of_binary_file(path), size);
    }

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
        QTest::newRow("read-back missing") << img << QByteArray() << false << false;
        QTest::newRow("read-back empty") << img << QByteArray() << true << false;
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

    void compare_with_directory()
    {
        const QString sub = files.filePath("as-dir");
        QVERIFY(QDir().mkpath(sub));
        QVERIFY(write_file(desired(), image(16)));
        QVERIFY(!DFU::compare_FW_bin_files(desired(), sub));
        QVERIFY(!DFU::compare_FW_bin_files(sub, desired()));
    }

    // The fake's flash holds `flash`; the read-back must equal the image.
    void upload_and_compare_data()
    {
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QByteArray>("stale");
        QTest::addColumn<bool>("match");

        const QByteArray img = image(10000);
        const QByteArray erased_rest(6000, '\xff');
        QTest::newRow("flash holds the image") << img + erased_rest << 0 << QByteArray() << true;
        QTest::newRow("flash exactly the image") << img << 0 << QByteArray() << true;
        QTest::newRow("one byte differs")
            << flipped(img, 5000) + erased_rest << 0 << QByteArray() << false;
        QTest::newRow("last byte differs")
            << flipped(img, img.size() - 1) << 0 << QByteArray() << false;
        QTest::newRow("read-back one byte short, exit 0")
            << img.left(img.size() - 1) << 0 << QByteArray() << false;
        QTest::newRow("upload fails after writing") << img << 74 << QByteArray() << false;
        QTest::newRow("upload succeeds without a file")
            << QByteArray() << 0 << QByteArray() << false;
        QTest::newRow("upload crashes") << img << -1 << QByteArray() << false;
        // An earlier read-back must never stand in for this one.
        QTest::newRow("stale matching read-back, upload fails")
            << QByteArray() << 74 << img << false;
        QTest::newRow("stale matching read-back, no new file") << QByteArray() << 0 << img << false;
        QTest::newRow("stale read-back replaced") << img << 0 << flipped(img, 1) << true;
    }

    void upload_and_compare()
    {
        QFETCH(QByteArray, flash);
        QFETCH(int, exit_code);
        QFETCH(QByteArray, stale);
        QFETCH(bool, match);

        const QByteArray img = image(10000);
        QVERIFY(write_file(desired(), img));
        if (!stale.isEmpty())
            QVERIFY(write_file(uploaded(), stale));
        if (!flash.isEmpty())
            fake->set_source("fw", flash);
        if (exit_code == -1)
            DFU::commands[DFU::upload_FW].program = write_fake_program(
                dir, "crashing",
                "head -c 10000 '" + dir.filePath("fw.bin").toUtf8() + "' > \"$8\"; kill -KILL $$");
        else
            fake->set_exit("fw", exit_code);

        QCOMPARE(DFU::upload_and_compare_FW_bin(desired(), uploaded()), match);
        if (exit_code != -1)
            QCOMPARE(fake->calls(), QList<QStringList>{upload_args(img.size(), uploaded())});
        QCOMPARE(read_file(desired()), img);
    }

    void nothing_to_compare_data()
    {
        QTest::addColumn<bool>("exists");

        QTest::newRow("image missing") << false;
        QTest::newRow("image empty") << true;
    }

    void nothing_to_compare()
    {
        QFETCH(bool, exists);

        if (exists)
            QVERIFY(write_file(desired(), QByteArray()));
        fake->set_source("fw", image(100));
        QVERIFY(!DFU::upload_and_compare_FW_bin(desired(), uploaded()));
        QVERIFY(fake->calls().isEmpty());
    }

    void carried_image()
    {
        if (QFile::exists(Files::external_dir.filePath(Files::desired_FW_fileName_bin)))
            QFile::remove(Files::external_dir.filePath(Files::desired_FW_fileName_bin));
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, true));
        const QString carried = Files::external_dir.path() + "/" + Files::desired_FW_fileName_bin;
        const QString readback = Files::external_dir.path() + "/" + Files::uploaded_FW_fileName_bin;
        QCOMPARE(DFU::size_of_binary_file(carried), 627548);

        fake->set_source("fw", read_file(carried) + QByteArray(2048, '\xff'));
        QVERIFY(DFU::upload_and_compare_FW_bin(carried, readback));
        QCOMPARE(fake->calls(), QList<QStringList>{upload_args(627548, readback)});
        QVERIFY(fake->calls().first().contains("0x08000000:627548"));
    }

    void upload_from_device_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("exit_code");

        QTest::newRow("4096 bytes") << 4096 << 0;
        QTest::newRow("one byte") << 1 << 0;
        QTest::newRow("I/O error") << 627548 << 74;
    }

    void upload_from_device()
    {
        QFETCH(int, size);
        QFETCH(int, exit_code);

        QVERIFY(write_file(uploaded(), "left from an earlier read"));
        fake->set_source("fw", image(size + 10));
        fake->set_exit("fw", exit_code);

        QCOMPARE(DFU::upload_FW_from_device(uploaded(), size), exit_code);
        QCOMPARE(fake->calls(), QList<QStringList>{upload_args(size, uploaded())});
        QCOMPARE(read_file(uploaded()), image(size + 10).left(size));
    }

    void download_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<int>("exit_code");

        QTest::newRow("written") << "firmware.bin" << true << 0;
        QTest::newRow("unit vanished at the end") << "firmware.bin" << true << 74;
        QTest::newRow("path with spaces") << "my fw/firm ware.bin" << true << 0;
        QTest::newRow("missing file still handed on") << "missing.bin" << false << 74;
    }

    void download()
    {
        QFETCH(QString, file);
        QFETCH(bool, exists);
        QFETCH(int, exit_code);

        const QString path = files.filePath(file);
        if (exists) {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QVERIFY(write_file(path, image(64)));
        }
        fake->set_exit("download", exit_code);

        QCOMPARE(DFU::download_FW_to_device(path), exit_code);
        const QStringList expected{"-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D", path};
        QCOMPARE(fake->calls(), QList<QStringList>{expected});
        if (exists)
            QCOMPARE(read_file(path), image(64));
    }
};

QTEST_GUILESS_MAIN(TestFirmwareTransfer)
#include "tst_firmware_transfer.moc"
