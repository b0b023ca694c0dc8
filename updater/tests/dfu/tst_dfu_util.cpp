/*
 * Tests the check that decides whether a dfu-util can be run and prints the expected banner. The
 * carried executable is extracted and run for real, while the table-driven cases write shell
 * scripts named dfu-util that print chosen bytes and end in a chosen way. A verdict is checked
 * both by the returned bool and by the logged info message, which a message handler installed
 * around each test collects in a shared list. That list and the runner are reset before every test
 * function and data row.
 */
#include "app/files.h"
#include "app/support_misc.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_util.h"

#include <QDebug>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

QStringList records;

// Nothing is passed on to the handler this one replaces, so other messages are dropped while a
// test runs.
void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtInfoMsg && text.startsWith("Result of execution test"))
        records << text;
}

// The record as the log stream renders these items.
QString verdict_record(const char *status, const QString &output, bool as_expected)
{
    QString text;
    {
        QDebug dbg(&text);
        // QDebug puts a space after each item, and quotes a QString but not a C string. The status
        // is therefore a const char* here: an empty output renders as "" while the status stays
        // bare.
        dbg << "Result of execution test: status was" << status << "and output:";
        if (as_expected)
            dbg << "as expected";
        else
            dbg << output;
    }
    // Drops the space QDebug leaves after the last item, which the captured message does not end
    // in.
    return text.trimmed();
}

const QByteArray foreign_banner =
    "dfu-util 0.11\n\n"
    "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
    "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
    "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
    "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n";

} // namespace

class TestDfuUtil : public QObject
{
    Q_OBJECT

    QTemporaryDir fakes;
    QtMessageHandler saved_handler = nullptr;
    DFU::Runner runner;

  private slots:
    void initTestCase() { QVERIFY(fakes.isValid()); }

    void init()
    {
        // init() runs before every data row too, so a path set by one row cannot reach the next.
        runner = DFU::Runner();
        records.clear();
        saved_handler = qInstallMessageHandler(capture);
    }

    // Runs after a failed test as well, so the capturing handler never outlives its test.
    void cleanup() { qInstallMessageHandler(saved_handler); }

    void banner_has_the_documented_shape()
    {
        const QString &banner = DFU::dfu_util::expected_output_of_execution_test;
        // The pieces checked below add up to this: 12 + 0 + 66 + 52 + 60 + 64 + 0 characters and
        // seven line feeds. Splitting yields an eighth, empty piece after the last line feed.
        QCOMPARE(banner.size(), 261);
        const QStringList lines = banner.split('\n');
        QCOMPARE(lines.size(), 8); // seven lines, each ended by a line feed
        QCOMPARE(lines[0], QString("dfu-util 0.9"));
        QCOMPARE(lines[1], QString());
        QCOMPARE(lines[2].size(), 66);
        QCOMPARE(lines[3].size(), 52);
        QCOMPARE(lines[4].size(), 60);
        QCOMPARE(lines[5].size(), 64);
        QCOMPARE(lines[6], QString());
    }

    // The carried executable, extracted as start-up does, runs from the working directory
    // with the libusb carried next to it and prints exactly the banner we expect.
    void carried_dfu_util_runs_from_the_working_directory()
    {
        QVERIFY(Files::external_dir.isValid());
        QVERIFY(Files::extract_resources({Files::dfu_util_executable, Files::libusb_dylib}, true));
        QCOMPARE(DFU::dfu_util::basename(), QString("dfu-util"));
        QCOMPARE(DFU::dfu_util::full_path(), Files::external_dir.path() + "/dfu-util");
        QVERIFY(support_misc::mark_file_executable(DFU::dfu_util::full_path()));

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without this variable the loader cannot find a libusb through the caller's environment.
        // LD_DEBUG makes it report the libraries it loads on standard error, which leaves standard
        // output free for the exact banner comparison.
        env.remove("LD_LIBRARY_PATH");
        env.insert("LD_DEBUG", "libs");
        p.setProcessEnvironment(env);
        p.start(DFU::dfu_util::full_path(), {"-V"});
        // Also false when the program could not be started at all.
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()),
                 DFU::dfu_util::expected_output_of_execution_test);
        const QString loader = QString::fromUtf8(p.readAllStandardError());
        const QString carried = Files::external_dir.path() + "/libusb-1.0.so.0";
        // The banner alone would not tell which libusb was loaded, since one installed on the
        // system would serve as well; the full path in the loader's report does.
        QVERIFY2(loader.contains("calling init: " + carried), qPrintable(loader.left(4000)));

        // The same file through the runner, as start-up runs it.
        runner.path = Files::external_dir.path();
        QVERIFY(DFU::dfu_util::execution_test(runner));
        QCOMPARE(records, QStringList{verdict_record("ok", QString(), true)});
    }

    void verdict_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("ending"); // shell code run after printing
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("status");

        const QByteArray banner = DFU::dfu_util::expected_output_of_execution_test.toUtf8();
        QByteArray crlf = banner;
        crlf.replace("\n", "\r\n");

        QTest::newRow("matching") << banner << QByteArray("exit 0") << true << "ok";
        QTest::newRow("other version") << foreign_banner << QByteArray("exit 0") << false << "ok";
        QTest::newRow("one more empty line") << banner + "\n"
                                             << QByteArray("exit 0") << false << "ok";
        QTest::newRow("last line feed missing")
            << banner.left(banner.size() - 1) << QByteArray("exit 0") << false << "ok";
        QTest::newRow("carriage returns are not removed on this platform")
            << crlf << QByteArray("exit 0") << false << "ok";
        // replace() changes the array in place, so it works on a copy and the banner stays intact
        // for the rows below.
        QTest::newRow("one character differs")
            << QByteArray(banner).replace("Free", "free") << QByteArray("exit 0") << false << "ok";
        QTest::newRow("nothing printed") << QByteArray() << QByteArray("exit 0") << false << "ok";
        // Exit status and output are judged apart: the record says "bad" and still "as expected",
        // and the result is false.
        QTest::newRow("matching banner, failing status")
            << banner << QByteArray("exit 74") << false << "bad";
        QTest::newRow("matching banner, then a crash")
            << banner << QByteArray("kill -SEGV $$") << false << "bad";
    }

    void verdict()
    {
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, ending);
        QFETCH(bool, result);
        QFETCH(QString, status);

        // The script looks for its banner in its own folder, so a folder per row keeps script and
        // output together.
        const QString dir = fakes.filePath(QString::number(qHash(QTest::currentDataTag())));
        QVERIFY(QDir().mkpath(dir));
        QFile banner_file(dir + "/banner");
        QVERIFY(banner_file.open(QIODevice::WriteOnly));
        banner_file.write(output);
        banner_file.close();
        QFile script(dir + "/dfu-util");
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Any first argument other than -V ends with 64 and prints nothing, so a matching row also
        // proves how the program was called.
        script.write("#!/bin/sh\n[ \"$1\" = -V ] || exit 64\ncat \"$(dirname \"$0\")/banner\"\n" +
                     ending + "\n");
        // Closing flushes the script; Linux also refuses to execute a file that is still open for
        // writing.
        script.close();
        QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));

        runner.path = dir;
        QCOMPARE(DFU::dfu_util::execution_test(runner), result);
        // Taken from the bytes and not from `result`, because the rows with status "bad" print a
        // matching banner and still fail.
        const bool as_expected =
            output == DFU::dfu_util::expected_output_of_execution_test.toUtf8();
        QCOMPARE(records, QStringList{verdict_record(qPrintable(status), QString::fromUtf8(output),
                                                     as_expected)});
    }

    void missing_program_fails()
    {
        runner.path = fakes.filePath("empty");
        // The folder exists but holds no program, so it is the start itself that fails.
        QVERIFY(QDir().mkpath(runner.path));
        QVERIFY(!DFU::dfu_util::execution_test(runner));
        QCOMPARE(records, QStringList{verdict_record("bad", QString(), false)});
    }
};

QTEST_GUILESS_MAIN(TestDfuUtil)
#include "tst_dfu_util.moc"
