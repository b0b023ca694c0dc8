/*
 * Runs small support functions on real files and compares their return values, the state of the
 * files afterwards and the log records they leave. One temporary directory lives as long as the
 * test object and holds the files. The log capture is made anew around each test function and data
 * row, so a record from one cannot turn up in the next. Table-driven tests get their rows from the
 * slot of the same name ending in _data. The last two tests go to the program's resources instead
 * of that directory.
 */
#include "app/support_misc.h"

#include "log_capture.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace
{

// Returns nothing to check: qFatal ends the whole test program when the file cannot be opened, so
// callers carry on as if the write had worked.
void write_file(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    // The data may still sit in the buffer here; it reaches the file when f is destroyed at the
    // end of this function, before the caller reads the path.
    f.write(data);
}

} // namespace

class TestSupportMisc : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Optional so that init() and cleanup() decide when a capture begins and ends; the tests read
    // it through LogCapture::lines() and never touch this member.
    std::optional<LogCapture> log;

  private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The success record of mark_file_executable is a debug message, so a filter that hides
        // debug output would make that test fail.
        QLoggingCategory::setFilterRules("default.debug=true");
    }

    void init() { log.emplace(); }

    void cleanup() { log.reset(); }

    void platform_of_this_build()
    {
        // These expectations hold for a Linux build only.
        QCOMPARE(support_misc::compiled_for_platform(), support_misc::Linux);
        QVERIFY(support_misc::compiled_for_platform(support_misc::Linux));
        QVERIFY(!support_misc::compiled_for_platform(support_misc::macOS));
        QVERIFY(!support_misc::compiled_for_platform(support_misc::windows));
        QVERIFY(!support_misc::compiled_for_platform(support_misc::unknown));
        // The debug switch follows the build type.
        QCOMPARE(support_misc::compiled_w_DEBUG, bool(EXPECT_DEBUG_BUILD));
    }

    void platform_stream_data()
    {
        // Plain int instead of the enum, so that a row can also carry a number outside it, such as
        // 7. The rows thereby fix the numeric values 0 to 3 of the platforms.
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("quoted");
        QTest::addColumn<QString>("text");
        QTest::newRow("Linux") << 0 << true << "Linux \"next\"";
        QTest::newRow("macOS") << 1 << true << "macOS \"next\"";
        QTest::newRow("windows") << 2 << true << "windows \"next\"";
        QTest::newRow("unknown") << 3 << true << "unknown \"next\"";
        QTest::newRow("no such platform writes only the space") << 7 << true << " \"next\"";
        QTest::newRow("an unquoted stream stays unquoted") << 1 << false << "macOS next";
    }

    void platform_stream()
    {
        QFETCH(int, value);
        QFETCH(bool, quoted);
        QFETCH(QString, text);
        QString out;
        {
            // The inner scope ends the stream before its string is compared.
            QDebug dbg(&out);
            if (!quoted)
                dbg.noquote();
            // The string behind the platform shows whether the operator leaves the stream's
            // settings alone: the name comes out without quotes, yet "next" must keep or lack its
            // own as set before.
            dbg << support_misc::Platform(value) << QString("next");
        }
        // QDebug puts a space after the last value too and leaves it there when it writes into a
        // string.
        QCOMPARE(out, text + " ");
    }

    void mark_file_executable_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("record");
        QTest::newRow("read-only copy")
            << true << true << "debug: Changing file permissions to make it executable:";
        QTest::newRow("missing file")
            << false << false << "warning: Failed to mark file (doesn't exist) as executable:";
    }

    void mark_file_executable()
    {
        QFETCH(bool, exists);
        QFETCH(bool, result);
        QFETCH(QString, record);
        // The row's name is part of the file name, so rows do not share a file, and the path
        // contains a space.
        const QString path = dir.filePath(QString("exe-%1").arg(QTest::currentDataTag()));
        if (exists) {
            // The content is never run; only the permission bits matter.
            write_file(path, "#!/bin/sh\n");
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadUser |
                                                    QFileDevice::ReadGroup |
                                                    QFileDevice::ReadOther));
        }
        QCOMPARE(support_misc::mark_file_executable(path), result);
        // Comparing the whole list also rules out further records.
        QCOMPARE(LogCapture::lines(), QStringList{record + " \"" + path + "\""});
        if (exists) {
            // Read and execute for everybody, and no write permission added (also as root).
            const auto file_bits =
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
            // The file starts as 0444 and must end as 0555. The mask leaves out the User flags,
            // which tell what the current user may do and thus depend on who runs the test.
            const auto read_exec = QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                   QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                   QFileDevice::ReadOther | QFileDevice::ExeOther;
            QCOMPARE(QFile::permissions(path) & file_bits, read_exec);
        }
    }

    void ensure_file_is_deleted_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("gone");
        QTest::newRow("regular file is removed") << "file" << true;
        QTest::newRow("read-only file is removed") << "read-only" << true;
        QTest::newRow("directory stays") << "directory" << false;
        QTest::newRow("missing path") << "missing" << true;
    }

    void ensure_file_is_deleted()
    {
        QFETCH(QString, kind);
        QFETCH(bool, gone);
        const QString path = dir.filePath("del-" + kind);
        if (kind == "file" || kind == "read-only")
            write_file(path, "old read-back");
        // On Linux, removing a file needs write permission on its directory, not on the file, so
        // this row must succeed as well.
        if (kind == "read-only")
            QFile::setPermissions(path, QFileDevice::ReadOwner);
        if (kind == "directory")
            QVERIFY(QDir().mkpath(path + "/inner"));
        support_misc::ensure_file_is_deleted(path);
        QCOMPARE(!QFileInfo::exists(path), gone);
        // The inner directory shows that the contents were left alone too, not just the outer
        // directory.
        if (kind == "directory")
            QVERIFY(QFileInfo::exists(path + "/inner"));
        // Holds for all four kinds, so even a directory that stays is passed over without a
        // record.
        QCOMPARE(LogCapture::lines(), QStringList());
    }

    void remove_carriage_returns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QChar>("c");
        QTest::addColumn<QString>("result");
        QTest::newRow("CRLF lines") << "dfu-util 0.9\r\n\r\nCopyright\r\n"
                                    << QChar('\r') << "dfu-util 0.9\n\nCopyright\n";
        QTest::newRow("bare CR in a line") << "a\rb" << QChar('\r') << "ab";
        QTest::newRow("nothing to remove") << "a\nb\n" << QChar('\r') << "a\nb\n";
        // Both small a's go and the capital stays, which shows that the second argument decides
        // what is removed.
        QTest::newRow("any character, case-sensitive") << "aAbab" << QChar('a') << "Abb";
        QTest::newRow("empty") << "" << QChar('\r') << "";
    }

    void remove_carriage_returns()
    {
        QFETCH(QString, text);
        QFETCH(QChar, c);
        QFETCH(QString, result);
        QCOMPARE(support_misc::remove_carriage_returns(text, c), result);
    }

    void load_text_file_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("text");
        // The literal is split because a hex escape takes in every hex digit that follows, and the
        // e would become part of it.
        QTest::newRow("UTF-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                             "e\n{\"labels\": []}\n")
                               << QString::fromUtf8("Grüße\n{\"labels\": []}\n");
        // The explicit length is needed: without it QByteArray would itself stop at the zero byte
        // and the row would test nothing.
        QTest::newRow("stops at a zero byte") << QByteArray("before\0after", 12) << "before";
        QTest::newRow("zero byte first") << QByteArray("\0rest", 5) << "";
        QTest::newRow("empty file") << QByteArray() << "";
    }

    void load_text_file()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, text);
        const QString path = dir.filePath("text.json");
        // Each row overwrites the same file, so the old content must be cut off first or the empty
        // row would read what an earlier one left.
        write_file(path, content);
        QCOMPARE(support_misc::load_text_file(path), text);
    }

    void load_text_file_that_cannot_be_opened()
    {
        const QString path = dir.filePath("no-such-file.json");
        try {
            support_misc::load_text_file(path);
            // Reached only when nothing was thrown. QFAIL records the failure and returns; it does
            // not throw into the handler below.
            QFAIL("no exception");
        } catch (const QString &e) {
            QCOMPARE(e, "Couldn't open file: " + path);
        }
    }

    void load_text_file_from_the_resources()
    {
        // The path must come back unchanged here, so that the load below reads the resource and
        // not a file on disk.
        const QString path =
            support_misc::maybe_use_file_instead_of_resource(":resources/settings_GUI.json");
        QCOMPARE(path, QString(":resources/settings_GUI.json"));
        QVERIFY(support_misc::load_text_file(path).contains("\"status_noDev\""));
    }

    void show_resources_lists_every_carried_file()
    {
        support_misc::show_resources();
        // Only the presence of each name is checked, so further resources do no harm; a failure
        // prints the whole captured log.
        for (const char *name :
             {"KelvoraSans-Bold.otf", "KelvoraSans-Regular.otf", "dfu-util", "libusb-1.0.so.0",
              "firmware.dfu", "firmware.bin", "background.jpg", "settings_GUI.json"})
            QVERIFY2(LogCapture::lines().contains(QString("debug: \":resources/%1\"").arg(name)),
                     qPrintable(LogCapture::lines().join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestSupportMisc)
#include "tst_support_misc.moc"
