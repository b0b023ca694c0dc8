#include "dfu/dfu_command.h"

#include "command_table_guard.h"
#include "fake_program.h"

#include <QDebug>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

struct Record {
    QtMsgType type;
    QString text;
};

QList<Record> records;

void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    records.append({type, text});
}

QStringList texts_starting_with(const QString &prefix)
{
    QStringList found;
    for (const Record &r : records)
        if (r.text.startsWith(prefix))
            found << r.text;
    return found;
}

// The log line a stream of these items renders to, so expectations need not
// spell out the stream's quoting.
QString stream_text(const char *head, const QString &program, const QStringList &arguments)
{
    QString text;
    QDebug(&text) << head << program << arguments;
    return text.trimmed();
}

} // namespace

class TestDfuCommand : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    CommandTableGuard table;
    QtMessageHandler saved_handler = nullptr;

    // Writes an executable shell script into the temporary directory.
    QString fake(const QString &name, const QByteArray &body)
    {
        return write_fake_program(dir, name, body);
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        if (!QFile::exists("/bin/sh"))
            QSKIP("the fake programs need /bin/sh");
    }

    void init()
    {
        table.restore();
        DFU::Command::path.clear();
        DFU::first_wait_ms = DFU::default_first_wait_ms;
        records.clear();
        saved_handler = qInstallMessageHandler(capture);
    }

    void cleanup()
    {
        qInstallMessageHandler(saved_handler);
        table.restore();
        DFU::Command::path.clear();
        DFU::first_wait_ms = DFU::default_first_wait_ms;
    }

    void text_form_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");

        QTest::newRow("listing") << "dfu-util" << QStringList{"-d", "0483", "-l"}
                                 << "dfu-util(-d,0483,-l)";
        QTest::newRow("no arguments") << "dfu-util" << QStringList{} << "dfu-util()";
        QTest::newRow("full path, argument with space")
            << "/opt/sim/dfu-util_simulator.sh" << QStringList{"a b", "c"}
            << "/opt/sim/dfu-util_simulator.sh(a b,c)";
    }

    void text_form()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QCOMPARE(QString(DFU::Command{program, arguments}), expected);
    }

    void default_entry()
    {
        const DFU::Command command;
        QCOMPARE(command.program, QString("dfu-util"));
        QVERIFY(command.arguments.isEmpty());
    }

    // The fake prints each argument it receives on its own line, so the table's
    // arguments and the caller's extras are seen exactly as dfu-util sees them.
    void arguments_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("version") << int(DFU::version) << QStringList{} << QStringList{"-V"};
        QTest::newRow("list") << int(DFU::list) << QStringList{} << QStringList{"-d", "0483", "-l"};
        QTest::newRow("upload_OTP")
            << int(DFU::upload_OTP) << QStringList{"otp.bin"}
            << QStringList{"-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U", "otp.bin"};
        QTest::newRow("upload_FW_info")
            << int(DFU::upload_FW_info) << QStringList{"info.bin"}
            << QStringList{"-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U", "info.bin"};
        QTest::newRow("upload_FW 1024 bytes")
            << int(DFU::upload_FW) << QStringList{"-s", "0x08000000:1024", "-U", "F"}
            << QStringList{"-d", "0483", "-a", "0", "-s", "0x08000000:1024", "-U", "F"};
        QTest::newRow("download_FW, path with spaces")
            << int(DFU::download_FW) << QStringList{"my dir/fw image.bin"}
            << QStringList{
                   "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D", "my dir/fw image.bin"};
        QTest::newRow("setup_prepared_config")
            << int(DFU::setup_prepared_config) << QStringList{"two_units"}
            << QStringList{"two_units"};
        QTest::newRow("argument with shell characters kept literal")
            << int(DFU::version) << QStringList{"$(touch x); *"}
            << QStringList{"-V", "$(touch x); *"};
    }

    void arguments()
    {
        QFETCH(int, id);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, expected);

        const QString echo = write_echo_program(dir);
        DFU::commands[DFU::CmdID(id)].program = echo;

        const DFU::CommandResult result = DFU::run_command(DFU::CmdID(id), extra);
        QCOMPARE(result.exit_code, 0);
        QStringList seen = result.output.split('\n');
        QCOMPARE(seen.takeLast(), QString());
        QCOMPARE(seen, expected);
    }

    void exit_code_and_output_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("output");

        QTest::newRow("success") << QByteArray("echo ok") << 0 << "ok\n";
        QTest::newRow("success, no output") << QByteArray("exit 0") << 0 << "";
        QTest::newRow("I/O error with message")
            << QByteArray("echo 'Opening DFU capable USB device...'; exit 74") << 74
            << "Opening DFU capable USB device...\n";
        QTest::newRow("usage error") << QByteArray("exit 64") << 64 << "";
        QTest::newRow("standard error is not output")
            << QByteArray(
                   "echo 'dfu-util: No DFU capable USB device available' >&2; echo out; exit 74")
            << 74 << "out\n";
        QTest::newRow("UTF-8 decoded")
            << QByteArray(R"(printf 'Gr\303\274\303\237e \342\202\254\n')") << 0
            << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                 "e \xe2\x82\xac\n");
        QTest::newRow("cut at first NUL")
            << QByteArray(R"(printf 'before\000after\000more')") << 0 << "before";
        QTest::newRow("NUL first") << QByteArray(R"(printf '\000after')") << 0 << "";
        QTest::newRow("crash by signal") << QByteArray("kill -KILL $$") << -1 << "";
        QTest::newRow("crash keeps output")
            << QByteArray("echo partial; kill -SEGV $$") << -1 << "partial\n";
        QTest::newRow("large output")
            << QByteArray("i=0; while [ $i -lt 20000 ]; do echo 0123456789abcdef; i=$((i+1)); done")
            << 0 << QString("0123456789abcdef\n").repeated(20000);
    }

    void exit_code_and_output()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, exit_code);
        QFETCH(QString, output);

        const QString program = fake("fake", body);
        DFU::commands[DFU::version].program = program;
        const DFU::CommandResult result = DFU::run_command(DFU::version, {});
        QCOMPARE(result.exit_code, exit_code);
        QCOMPARE(result.output, output);

        const QStringList exit_records = texts_starting_with("Exit with");
        if (exit_code == 0) {
            QVERIFY2(exit_records.isEmpty(), qPrintable(exit_records.join('\n')));
        } else {
            QCOMPARE(exit_records.size(), 1);
            QVERIFY2(exit_records.first().startsWith(QString("Exit with %1 from").arg(exit_code)),
                     qPrintable(exit_records.first()));
            QVERIFY2(
                exit_records.first().contains(stream_text("from", program, {"-V"}) + " returned:"),
                qPrintable(exit_records.first()));
        }
        QVERIFY(texts_starting_with("waitForFinished()").isEmpty());
        QVERIFY(texts_starting_with("will wait again").isEmpty());
    }

    // The start record names the program as started, with the directory prefix
    // and all arguments; the listing, run on every poll, writes none.
    void start_record_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<bool>("recorded");

        QTest::newRow("list is silent") << int(DFU::list) << QStringList{} << false;
        QTest::newRow("version") << int(DFU::version) << QStringList{} << true;
        QTest::newRow("upload_FW with extras")
            << int(DFU::upload_FW) << QStringList{"-s", "0x08000000:1024", "-U", "F"} << true;
        QTest::newRow("setup_prepared_config")
            << int(DFU::setup_prepared_config) << QStringList{"c"} << true;
    }

    void start_record()
    {
        QFETCH(int, id);
        QFETCH(QStringList, extra);
        QFETCH(bool, recorded);

        fake("dfu-util", "echo \"$0\"");
        DFU::Command::path = dir.path();
        const DFU::Command &entry = DFU::commands[DFU::CmdID(id)];
        const QString started = dir.path() + "/dfu-util";

        const DFU::CommandResult result = DFU::run_command(DFU::CmdID(id), extra);
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.output, started + "\n");

        const QStringList start_records = texts_starting_with("Start");
        if (recorded)
            QCOMPARE(start_records,
                     QStringList{stream_text("Start ", started, entry.arguments + extra)});
        else
            QVERIFY2(start_records.isEmpty(), qPrintable(start_records.join('\n')));
    }

    void empty_path_searches_program()
    {
        fake("kv-fake-dfu", "echo found");
        const QByteArray saved_path = qgetenv("PATH");
        qputenv("PATH", dir.path().toLocal8Bit() + ":" + saved_path);
        DFU::commands[DFU::version].program = "kv-fake-dfu";

        const DFU::CommandResult result = DFU::run_command(DFU::version, {});
        qputenv("PATH", saved_path);
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.output, QString("found\n"));
        QCOMPARE(texts_starting_with("Start"),
                 QStringList{stream_text("Start ", "kv-fake-dfu", {"-V"})});
    }

    void late_process_data()
    {
        QTest::addColumn<QByteArray>("early");
        QTest::addColumn<QByteArray>("rest");
        QTest::addColumn<QString>("output");

        QTest::newRow("character split across the reads")
            << QByteArray(R"(late \303)") << QByteArray(R"(\251 done\n)")
            << QString::fromUtf8("late \xc3\xa9 done\n");
        QTest::newRow("NUL before the time-out ends only the early part")
            << QByteArray(R"(late\000junk)") << QByteArray(R"( done\000more)") << "late done";
        QTest::newRow("NUL first, before the time-out")
            << QByteArray(R"(\000junk)") << QByteArray(R"(done\n)") << "done\n";
    }

    // A late process is logged, then waited for to the end and never killed; a
    // character split across the late and the final read arrives whole.
    void late_process()
    {
        QFETCH(QByteArray, early);
        QFETCH(QByteArray, rest);
        QFETCH(QString, output);

        DFU::first_wait_ms = 300;
        DFU::commands[DFU::version].program =
            fake("slow", "printf '" + early + "'; sleep 1; printf '" + rest + "'; exit 3");

        const DFU::CommandResult result = DFU::run_command(DFU::version, {});
        QCOMPARE(result.exit_code, 3);
        QCOMPARE(result.output, output);

        const QStringList late =
            texts_starting_with("waitForFinished(): Process did not finish in time, exit status:");
        QCOMPARE(late.size(), 1);
        QVERIFY2(late.first().contains("NormalExit"), qPrintable(late.first()));
        QVERIFY2(late.first().contains("and output:"), qPrintable(late.first()));
        QCOMPARE(texts_starting_with("will wait again, forever"),
                 QStringList{"will wait again, forever"});
        QCOMPARE(texts_starting_with("Exit with 3 from").size(), 1);
    }

    void not_started_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("create");

        QTest::newRow("missing") << "no-such-program" << false;
        QTest::newRow("not executable") << "plain-file" << true;
    }

    void not_started()
    {
        QFETCH(QString, name);
        QFETCH(bool, create);

        const QString program = dir.filePath(name);
        if (create) {
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\nexit 0\n");
        }
        DFU::commands[DFU::version].program = program;

        const DFU::CommandResult result = DFU::run_command(DFU::version, {});
        QCOMPARE(result.exit_code, DFU::start_failed_exit_code);
        QVERIFY(result.exit_code != 0);
        QVERIFY(result.output.isEmpty());

        const QStringList why = texts_starting_with("Could not start");
        QCOMPARE(why.size(), 1);
        QVERIFY2(why.first().contains(program), qPrintable(why.first()));
        QCOMPARE(texts_starting_with(QString("Exit with %1 from").arg(DFU::start_failed_exit_code))
                     .size(),
                 1);
        QVERIFY(texts_starting_with("waitForFinished()").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDfuCommand)
#include "tst_dfu_command.moc"
