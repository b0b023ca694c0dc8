/*
 * Checks the runner that starts dfu-util, with small shell scripts in its place: arguments, exit
 * codes, both output streams, log records, time limits, cancelling, and what the child inherits.
 * Before each row init() makes a new runner, empties the record list and installs capture() as
 * Qt's message handler; cleanup() puts the old one back. Tests run a command, then search the
 * records by their first words. For late runs the log drives the script: the record that the
 * runner waits again makes capture() open a gate file the script is waiting for.
 */
#include "dfu/dfu_command.h"

#include "fake_program.h"
#include "file_io.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>

namespace
{

struct Record {
    QtMsgType type;
    QString text;
};

// Appended to without a lock, so the runs of these tests have to log from the thread that reads
// the list.
QList<Record> records;
// Opened once the runner logs that it waits again for a late run: the late fake's gate.
QString gate_on_waiting_again;

// Stores the message before it opens the gate, so the record is in place by the time the script
// can go on. With an empty gate name, as in most tests, it only records.
void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    records.append({type, text});
    if (!gate_on_waiting_again.isEmpty() && text.startsWith("will wait again"))
        open_gate(gate_on_waiting_again);
}

// Matches from the first character and with case, and keeps the order of logging. Callers count
// the result, so a prefix that fits two kinds of record would spoil their numbers.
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
    // QDebug puts a blank after each item, so a head of "Start " is followed by two. Trimming
    // removes the blank after the last item.
    QString text;
    QDebug(&text) << head << program << arguments;
    return text.trimmed();
}

// Gone, or ended and waiting only to be reaped by whoever inherited it.
bool process_gone(qint64 pid)
{
    // Signal 0 sends nothing and only asks whether the process exists. Any error but ESRCH, such
    // as missing permission, means that it does.
    if (::kill(pid_t(pid), 0) == -1 && errno == ESRCH)
        return true;
    // The process name stands in parentheses and may itself contain one, hence the search for the
    // last. Two characters further is the state letter, Z for a zombie. If the file is gone by now
    // the result is empty, the answer is false, and a polling caller asks again.
    const QByteArray stat = read_file(QString("/proc/%1/stat").arg(pid));
    return stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
}

// Returns a line of shell, not the progress text itself. The doubled percent sign is left for
// printf, which prints one. For 4 percent the script prints a carriage return, the phase, the bar,
// "  4%" and 8192 right-aligned in 12 columns.
QByteArray progress_line(const char *phase, int percent)
{
    return QString("printf '\\r%1\\t[=   ] %2%% %3 bytes'\n")
        .arg(phase)
        .arg(percent, 3)
        .arg(percent * 2048, 12)
        .toUtf8();
}

} // namespace

class TestDfuCommand : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Each test sets up a runner of its own, with the limits it needs.
    DFU::Runner runner;
    // Holds QtTest's own handler during a test; without putting it back, messages would keep going
    // into `records`.
    QtMessageHandler saved_handler = nullptr;

    // Runs without a serial, so the arguments end with the caller's extras and no -S follows.
    // Tests that address a unit call the runner directly.
    DFU::CommandResult run(DFU::CmdID id, const QStringList &extra,
                           const DFU::OutputSink &sink = DFU::OutputSink())
    {
        return runner.run({id, QString(), extra, sink});
    }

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
        runner = DFU::Runner();
        records.clear();
        saved_handler = qInstallMessageHandler(capture);
    }

    // QtTest calls this after a failed test too, so an early return from a check cannot leave
    // capture() installed.
    void cleanup() { qInstallMessageHandler(saved_handler); }

    // What the program ships, apart from the runners below with lower limits: a healthy
    // run ends far inside them, a hung one is still cut off.
    void shipped_limits_data()
    {
        QTest::addColumn<int>("id"); // -1: the progress-stall limit of a transfer
        QTest::addColumn<int>("limit_ms");

        QTest::newRow("version") << int(DFU::version) << 20 * 1000;
        QTest::newRow("listing") << int(DFU::list) << 20 * 1000;
        QTest::newRow("OTP read") << int(DFU::upload_OTP) << 60 * 1000;
        QTest::newRow("information read") << int(DFU::upload_FW_info) << 60 * 1000;
        QTest::newRow("read-back") << int(DFU::upload_FW) << 10 * 60 * 1000;
        QTest::newRow("download") << int(DFU::download_FW) << 15 * 60 * 1000;
        QTest::newRow("prepared configuration") << int(DFU::setup_prepared_config) << 60 * 1000;
        QTest::newRow("progress stall") << -1 << 60 * 1000;
    }

    void shipped_limits()
    {
        QFETCH(int, id);
        QFETCH(int, limit_ms);

        const DFU::Limits &shipped_limits = DFU::default_runner().limits;
        // -1 is no command, so this branch returns before the value is turned into one. It
        // compares three sources: the constant, the default runner and a newly made runner.
        if (id < 0) {
            QCOMPARE(DFU::default_progress_stall_ms, limit_ms);
            QCOMPARE(shipped_limits.progress_stall_ms, limit_ms);
            QCOMPARE(runner.limits.progress_stall_ms, limit_ms);
            return;
        }
        const DFU::CmdID command = DFU::CmdID(id);
        // Looked up with find, so that a command without a limit fails a check instead of throwing
        // out of the test.
        const auto shipped = shipped_limits.hang_limit_ms.find(command);
        QVERIFY(shipped != shipped_limits.hang_limit_ms.end());
        QCOMPARE(shipped->second, limit_ms);
        QCOMPARE(DFU::default_hang_limit_ms.at(command), limit_ms);

        // And a run of the command is held to it: the runner names the limit it waits up to.
        runner.limits.first_wait_ms = 0;
        gate_on_waiting_again = dir.filePath("limit-gate");
        // A gate left by the row before would let the script end at once, before the runner had
        // logged that it waits.
        QFile::remove(gate_on_waiting_again);
        // With a first wait of 0 ms the runner soon logs that it waits again, capture() opens the
        // gate, and the script ends with 0. The limit is read from that record, so even the
        // 15-minute one takes no time to check.
        runner.commands[command].program =
            fake("limited", "echo started\n" + wait_for_gate(gate_on_waiting_again));
        const DFU::CommandResult result = run(command, {});
        gate_on_waiting_again.clear();
        QCOMPARE(result.exit_code, 0);
        QVERIFY(!result.hung);
        const QStringList waits = texts_starting_with("will wait again, up to the hang limit of");
        QCOMPARE(waits.size(), 1);
        QCOMPARE(waits.first(),
                 QString("will wait again, up to the hang limit of %1 ms").arg(limit_ms));
    }

    void text_form_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");

        QTest::newRow("listing") << "dfu-util" << QStringList{"-d", "0483", "-l"}
                                 << "dfu-util(-d,0483,-l)";
        QTest::newRow("no arguments") << "dfu-util" << QStringList{} << "dfu-util()";
        // The blank in "a b" is neither quoted nor escaped: this form is for reading and cannot be
        // split back into arguments.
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
        // The default is a bare name. The runner refuses to start one as it stands, so a directory
        // in Runner::path or a full program path has to be set first.
        QCOMPARE(command.program, QString("dfu-util"));
        QVERIFY(command.arguments.isEmpty());
    }

    // The fake prints each argument it receives on its own line, so the table's
    // arguments, the caller's extras and the unit's serial are seen exactly as dfu-util
    // sees them.
    void arguments_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QStringList>("expected");

        // The order is the table's arguments, then the caller's extras, then -S with the serial.
        // The table ends in -U, so the first extra must be the file name.
        QTest::newRow("OTP read of one unit")
            << int(DFU::upload_OTP) << "3276365C3433" << QStringList{"otp.bin"}
            << QStringList{"-d", "0483",    "-a", "2",           "-s", "0x1FFF7800:512",
                           "-U", "otp.bin", "-S", "3276365C3433"};
        QTest::newRow("write of one unit")
            << int(DFU::download_FW) << "3276365C3433" << QStringList{"fw.bin"}
            << QStringList{"-d", "0483",   "-a", "0",           "-s", "0x08000000:leave",
                           "-D", "fw.bin", "-S", "3276365C3433"};
        // Unlike download_FW, the table gives neither address nor -D here; the caller must pass
        // both, and no ":leave" is added.
        QTest::newRow("sector of one unit")
            << int(DFU::download_sector) << "3276365C3433"
            << QStringList{"-s", "0x08004000", "-D", "part.bin"}
            << QStringList{"-d",         "0483", "-a",       "0",  "-s",
                           "0x08004000", "-D",   "part.bin", "-S", "3276365C3433"};

        QTest::newRow("version") << int(DFU::version) << QString() << QStringList{}
                                 << QStringList{"-V"};
        QTest::newRow("list") << int(DFU::list) << QString() << QStringList{}
                              << QStringList{"-d", "0483", "-l"};
        QTest::newRow("upload_OTP")
            << int(DFU::upload_OTP) << QString() << QStringList{"otp.bin"}
            << QStringList{"-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U", "otp.bin"};
        QTest::newRow("upload_FW_info")
            << int(DFU::upload_FW_info) << QString() << QStringList{"info.bin"}
            << QStringList{"-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U", "info.bin"};
        // The table stops at the alternate setting, since the length to read back varies: the
        // caller supplies address and size.
        QTest::newRow("upload_FW 1024 bytes")
            << int(DFU::upload_FW) << QString() << QStringList{"-s", "0x08000000:1024", "-U", "F"}
            << QStringList{"-d", "0483", "-a", "0", "-s", "0x08000000:1024", "-U", "F"};
        QTest::newRow("download_FW, path with spaces")
            << int(DFU::download_FW) << QString() << QStringList{"my dir/fw image.bin"}
            << QStringList{
                   "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D", "my dir/fw image.bin"};
        // The table has no arguments for this command, so what the caller passes is all the
        // program sees.
        QTest::newRow("setup_prepared_config")
            << int(DFU::setup_prepared_config) << QString() << QStringList{"two_units"}
            << QStringList{"two_units"};
        // The text stays one argument and nothing in it is run, which shows that no shell stands
        // between the runner and the program.
        QTest::newRow("argument with shell characters kept literal")
            << int(DFU::version) << QString() << QStringList{"$(touch x); *"}
            << QStringList{"-V", "$(touch x); *"};
    }

    void arguments()
    {
        QFETCH(int, id);
        QFETCH(QString, serial);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, expected);

        runner.commands[DFU::CmdID(id)].program = write_echo_program(dir);

        const DFU::CommandResult result = runner.run({DFU::CmdID(id), serial, extra, {}});
        QCOMPARE(result.exit_code, 0);
        QStringList seen = result.output.split('\n');
        // Every argument is printed with a newline, so splitting leaves one empty piece at the
        // end: "a\nb\n" gives "a", "b" and "". It is checked and removed before the lists are
        // compared.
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
        // The expected string is broken in two because a hex escape takes all hex digits that
        // follow: without the break, the "e" after \x9f would become part of the escape.
        QTest::newRow("UTF-8 decoded")
            << QByteArray(R"(printf 'Gr\303\274\303\237e \342\202\254\n')") << 0
            << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                 "e \xe2\x82\xac\n");
        // Text after a zero byte is dropped, while the exit code is still that of the whole run.
        QTest::newRow("cut at first NUL")
            << QByteArray(R"(printf 'before\000after\000more')") << 0 << "before";
        QTest::newRow("NUL first") << QByteArray(R"(printf '\000after')") << 0 << "";
        // A process ended by a signal has no exit code of its own; the runner reports -1 instead.
        QTest::newRow("crash by signal") << QByteArray("kill -KILL $$") << -1 << "";
        QTest::newRow("crash keeps output")
            << QByteArray("echo partial; kill -SEGV $$") << -1 << "partial\n";
        // 20000 lines of 17 bytes make 340000, more than a Linux pipe holds by default. The run
        // can end only if the runner reads while the program is still writing.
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
        runner.commands[DFU::version].program = program;
        const DFU::CommandResult result = run(DFU::version, {});
        QCOMPARE(result.exit_code, exit_code);
        QCOMPARE(result.output, output);

        const QStringList exit_records = texts_starting_with("Exit with");
        if (exit_code == 0) {
            QVERIFY2(exit_records.isEmpty(), qPrintable(exit_records.join('\n')));
        } else {
            // Exactly one record for a failed run, naming code, program and arguments. A
            // successful run leaves none, as checked above.
            QCOMPARE(exit_records.size(), 1);
            QVERIFY2(exit_records.first().startsWith(QString("Exit with %1 from").arg(exit_code)),
                     qPrintable(exit_records.first()));
            QVERIFY2(
                exit_records.first().contains(stream_text("from", program, {"-V"}) + " returned:"),
                qPrintable(exit_records.first()));
        }
        // These runs end within the first wait, so neither record of a late process may appear.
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

        // The script prints the path it was started by, so the output shows the real program and
        // not just what the log says.
        fake("dfu-util", "echo \"$0\"");
        // The directory is put before the bare program name of the command table, which makes it
        // the absolute path the runner insists on.
        runner.path = dir.path();
        const DFU::Command &entry = runner.commands[DFU::CmdID(id)];
        const QString started = dir.path() + "/dfu-util";

        const DFU::CommandResult result = run(DFU::CmdID(id), extra);
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.output, started + "\n");

        // The prefix has no blank, so a start record in a slightly different form would still be
        // found in the silent row.
        const QStringList start_records = texts_starting_with("Start");
        if (recorded)
            QCOMPARE(start_records,
                     QStringList{stream_text("Start ", started, entry.arguments + extra)});
        else
            QVERIFY2(start_records.isEmpty(), qPrintable(start_records.join('\n')));
    }

    // Another local user could put a dfu-util of their own first in PATH.
    void program_not_named_by_absolute_path_is_refused_data()
    {
        QTest::addColumn<QString>("program");

        QTest::newRow("bare name found in PATH") << "kv-fake-dfu";
        QTest::newRow("relative path") << "./kv-fake-dfu";
    }

    void program_not_named_by_absolute_path_is_refused()
    {
        QFETCH(QString, program);

        const QString marker = dir.filePath("started");
        // Creates the marker as soon as it runs, so a missing marker proves that the program was
        // not started at all, whatever the exit code says.
        fake("kv-fake-dfu", ": > '" + marker.toUtf8() + "'");
        const QByteArray saved_path = qgetenv("PATH");
        const QString saved_cwd = QDir::currentPath();
        // Search path and working directory are both set up so that either name would lead to the
        // script. A refusal is then the runner's decision and not a failed lookup.
        qputenv("PATH", dir.path().toLocal8Bit() + ":" + saved_path);
        QDir::setCurrent(dir.path());
        runner.commands[DFU::version].program = program;

        const DFU::CommandResult result = run(DFU::version, {});
        // Both are restored before the first check: a failing QCOMPARE returns at once and would
        // leave them changed for later tests.
        qputenv("PATH", saved_path);
        QDir::setCurrent(saved_cwd);
        QCOMPARE(result.exit_code, DFU::start_failed_exit_code);
        QVERIFY(!QFile::exists(marker));
        const QStringList why = texts_starting_with("Could not start");
        QCOMPARE(why.size(), 1);
        QVERIFY2(why.first().contains(program) && why.first().contains("PATH"),
                 qPrintable(why.first()));
    }

    void standard_error_kept_apart_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("error_output");

        // Exit code 0 and text on standard error together: such a listing counts as a success, so
        // its message must reach the caller through the result.
        QTest::newRow("listing that cannot open the unit")
            << QByteArray("echo 'dfu-util 0.9'; echo 'dfu-util: Cannot open DFU device 0483:df11' "
                          ">&2")
            << 0 << "dfu-util 0.9\n"
            << "dfu-util: Cannot open DFU device 0483:df11\n";
        // Each stream keeps its own order; how the lines were mixed between the two is not
        // recorded.
        QTest::newRow("interleaved")
            << QByteArray("echo a; echo x >&2; echo b; echo y >&2; exit 74") << 74 << "a\nb\n"
            << "x\ny\n";
        QTest::newRow("error only, UTF-8")
            << QByteArray(R"(printf 'No space left on device: \303\274\n' >&2; exit 74)") << 74
            << "" << QString::fromUtf8("No space left on device: \xc3\xbc\n");
    }

    void standard_error_kept_apart()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, exit_code);
        QFETCH(QString, output);
        QFETCH(QString, error_output);

        runner.commands[DFU::version].program = fake("fake", body);
        const DFU::CommandResult result = run(DFU::version, {});
        QCOMPARE(result.exit_code, exit_code);
        QCOMPARE(result.output, output);
        QCOMPARE(result.error_output, error_output);
        // dfu-util gives its reasons on standard error: a failed run's record keeps them.
        if (exit_code != 0) {
            const QStringList exit_records = texts_starting_with("Exit with");
            QCOMPARE(exit_records.size(), 1);
            // Only the first line is looked for, so the check does not depend on how the record
            // shows the line breaks between further ones.
            QVERIFY2(exit_records.first().contains(error_output.section('\n', 0, 0)),
                     qPrintable(exit_records.first()));
        }
    }

    // The fake waits for a mark that only the sink makes on its first piece, so
    // the run ends well only when output arrives while the process still runs.
    void output_streams_while_the_run_goes_on()
    {
        const QString go = dir.filePath("go");
        // Prints "one", then looks for the mark every 0.05 s and gives up with exit code 9 after
        // 200 rounds, about 10 s. A runner that delivers output only at the end would therefore
        // fail the test and not hang it.
        runner.commands[DFU::version].program =
            fake("streaming", "echo one; i=0; while [ ! -e '" + go.toUtf8() +
                                  "' ]; do i=$((i+1)); [ $i -gt 200 ] && exit 9; sleep 0.05; done; "
                                  "echo two");
        QByteArray streamed;
        int pieces_before_go = 0;
        // The first piece finds no mark and creates it; the piece with "two" can come only after
        // that. The counter must therefore end at exactly 1.
        const DFU::CommandResult result = run(DFU::version, {}, [&](const QByteArray &chunk) {
            streamed += chunk;
            if (!QFile::exists(go)) {
                ++pieces_before_go;
                write_file(go, "");
            }
        });
        QFile::remove(go);
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(pieces_before_go, 1);
        QCOMPARE(result.output, QString("one\ntwo\n"));
        QCOMPARE(streamed, QByteArray("one\ntwo\n"));
    }

    // A child whose reader goes (this program killed) must get EPIPE, not SIGPIPE, and go on
    // writing the unit; whatever else this process ignores or blocks stays out of the child.
    void child_starts_with_only_sigpipe_ignored()
    {
        // An ignored signal and a blocked one both survive exec, so a child would inherit them
        // unless the runner resets them. SIGUSR1 stands for the first kind, SIGUSR2 for the
        // second.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction saved_usr1 = {};
        QCOMPARE(::sigaction(SIGUSR1, &ignore, &saved_usr1), 0);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigset_t saved_mask;
        QCOMPARE(::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);

        // exec replaces the shell by grep, so /proc/self shows the very process the runner
        // started, with the signal state it was given.
        runner.commands[DFU::version].program =
            fake("dispositions", "exec grep -E '^Sig(Ign|Blk):' /proc/self/status");
        const DFU::CommandResult result = run(DFU::version, {});

        ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
        ::sigaction(SIGUSR1, &saved_usr1, nullptr);
        QCOMPARE(result.exit_code, 0);
        const QStringList lines = result.output.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        // The kernel lists the blocked mask before the ignored one. All 16 hex digits must be
        // zero, so not even SIGUSR2 has passed through.
        QCOMPARE(lines.at(0), QString("SigBlk:\t0000000000000000"));
        bool parsed = false;
        // The C library's own signals (32 and up) are its business.
        const qulonglong ignored = lines.at(1).section('\t', 1).toULongLong(&parsed, 16);
        QVERIFY2(parsed, qPrintable(lines.at(1)));
        // Bit n-1 stands for signal n: SIGPIPE is 13 on Linux, so the value must be 1 << 12, or
        // 0x1000. The mask keeps the 31 bits of signals 1 to 31.
        QCOMPARE(ignored & 0x7fffffffULL, 1ULL << (SIGPIPE - 1));
    }

    // Standard input from /dev/null, nothing else of this process's descriptors, and a
    // process group of its own, so that Ctrl+C in the terminal does not reach it.
    void child_starts_alone()
    {
        // Such a descriptor passes through exec by itself; it shows up in the child unless the
        // runner closes it there.
        const int stray = ::open("/dev/null", O_RDONLY); // without close-on-exec
        QVERIFY(stray >= 0);
        // The inner shell takes the place of the one that reads the script, which may hold the
        // script file open as a further descriptor. All three commands then look at the inner
        // shell through $$.
        runner.commands[DFU::version].program =
            // ls lists the shell's descriptors on one line; in a pipeline the shell could
            // still hold the pipe's end while ls reads them.
            fake("alone", "exec sh -c 'readlink /proc/$$/fd/0; ls -x /proc/$$/fd; "
                          "cut -d\" \" -f1,5 /proc/$$/stat'");
        const DFU::CommandResult result = run(DFU::version, {});
        ::close(stray);
        QCOMPARE(result.exit_code, 0);
        const QStringList lines = result.output.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QString("/dev/null"));
        // The three standard streams and nothing more; the stray descriptor would appear as a
        // further number.
        QCOMPARE(lines.at(1).simplified(), QString("0 1 2"));
        const QStringList pid_and_group = lines.at(2).split(' ');
        QCOMPARE(pid_and_group.size(), 2);
        // Fields 1 and 5 of the stat line are process id and group id. Equal values mean that the
        // child leads its own group, and the next check compares that group with this process's.
        QCOMPARE(pid_and_group.at(1), pid_and_group.at(0));
        QVERIFY(pid_and_group.at(1).toLongLong() != qlonglong(::getpgrp()));
    }

    // A program printing without end must not take the memory with it.
    void output_is_capped_data()
    {
        QTest::addColumn<QByteArray>("redirect");
        QTest::addColumn<QString>("stream");

        QTest::newRow("standard output") << QByteArray() << "standard output";
        QTest::newRow("standard error") << QByteArray(">&2") << "standard error";
    }

    void output_is_capped()
    {
        QFETCH(QByteArray, redirect);
        QFETCH(QString, stream);

        // 20 MiB against a cap of 16 MiB. A line is 16 bytes with its newline, so both sizes fall
        // on a line end.
        const int printed = 20 * 1024 * 1024;
        // "end" goes to standard output in both rows, also when the flood goes to standard error.
        runner.commands[DFU::version].program =
            fake("flood", "yes 0123456789abcde | head -c " + QByteArray::number(printed) + " " +
                              redirect + "; echo end");
        qint64 streamed = 0;
        const DFU::CommandResult result =
            run(DFU::version, {}, [&](const QByteArray &chunk) { streamed += chunk.size(); });
        QCOMPARE(result.exit_code, 0);
        const QString &kept = redirect.isEmpty() ? result.output : result.error_output;
        // The text is plain ASCII, so the length in characters equals the bytes kept: 16777216.
        QCOMPARE(kept.size(), 16 * 1024 * 1024);
        QVERIFY(kept.startsWith("0123456789abcde\n0123456789abcde\n"));
        // Read to the end all the same: the program was never blocked on a full pipe.
        QCOMPARE(streamed, qint64(redirect.isEmpty() ? printed + 4 : 4));
        const QStringList dropped = texts_starting_with("Dropping");
        // One record, however many pieces are dropped; a record for each would flood the log
        // instead.
        QCOMPARE(dropped.size(), 1);
        QVERIFY2(dropped.first().contains(stream), qPrintable(dropped.first()));
    }

    // The logged output shows a line dfu-util updated in place once, in its last
    // state; the result keeps every byte.
    void failed_run_logs_progress_in_its_last_state()
    {
        runner.commands[DFU::download_FW].program = fake(
            "cut",
            R"(printf 'size = 4096\n\rDownload\t[ ]   0%%  0 bytes\rDownload\t[=]  36%%  1474 bytes'
exit 74)");
        const DFU::CommandResult result = run(DFU::download_FW, {"fw.bin"});
        QCOMPARE(result.exit_code, 74);
        // The result keeps both states and the carriage returns; only the logged form is reduced.
        QCOMPARE(result.output,
                 QString("size = 4096\n\rDownload\t[ ]   0%  0 bytes\rDownload\t[=]  36%  1474 "
                         "bytes"));
        const QStringList exit_records = texts_starting_with("Exit with 74");
        QCOMPARE(exit_records.size(), 1);
        // The blank in " 0%" ties the search to the first state, so the check fails if an
        // overwritten line is still in the record.
        QVERIFY2(exit_records.first().contains("36%") && !exit_records.first().contains(" 0%"),
                 qPrintable(exit_records.first()));
    }

    void late_process_data()
    {
        QTest::addColumn<QByteArray>("early");
        QTest::addColumn<QByteArray>("rest");
        QTest::addColumn<QString>("output");

        // The two bytes of the character are 0xC3 and 0xA9, printed before and after the time-out.
        // Decoding each read by itself would give two replacement characters.
        QTest::newRow("character split across the reads")
            << QByteArray(R"(late \303)") << QByteArray(R"(\251 done\n)")
            << QString::fromUtf8("late \xc3\xa9 done\n");
        // The early part is cut to "late" and the later one to " done", which join to "late done".
        // Cutting the joined bytes at the first zero would lose the second half.
        QTest::newRow("NUL before the time-out ends only the early part")
            << QByteArray(R"(late\000junk)") << QByteArray(R"( done\000more)") << "late done";
        QTest::newRow("NUL first, before the time-out")
            << QByteArray(R"(\000junk)") << QByteArray(R"(done\n)") << "done\n";
    }

    // A late process is logged, then waited for to the end, within its hang limit; a
    // character split across the late and the final read arrives whole.
    void late_process()
    {
        QFETCH(QByteArray, early);
        QFETCH(QByteArray, rest);
        QFETCH(QString, output);

        // The rest comes only once the runner has given up its first wait; the first
        // wait leaves the fake ample time to print the early part.
        runner.limits.first_wait_ms = 1000;
        gate_on_waiting_again = dir.filePath("late-gate");
        QFile::remove(gate_on_waiting_again);
        // Prints the early part, waits for the gate, prints the rest and exits with 3. The code is
        // not 0, so the final exit record can be checked as well.
        runner.commands[DFU::version].program =
            fake("slow", "printf '" + early + "'\n" + wait_for_gate(gate_on_waiting_again) +
                             "printf '" + rest + "'; exit 3");

        const DFU::CommandResult result = run(DFU::version, {});
        // Emptied at once, so that a later message cannot open a gate no script is waiting for.
        gate_on_waiting_again.clear();
        QCOMPARE(result.exit_code, 3);
        QCOMPARE(result.output, output);

        const QStringList late =
            texts_starting_with("waitForFinished(): Process did not finish in time, exit status:");
        QCOMPARE(late.size(), 1);
        QVERIFY2(late.first().contains("NormalExit"), qPrintable(late.first()));
        QVERIFY2(late.first().contains("and output:"), qPrintable(late.first()));
        // One late record, one wait and one exit record: the long second wait is not logged again
        // and again.
        QCOMPARE(texts_starting_with("will wait again, up to the hang limit").size(), 1);
        QCOMPARE(texts_starting_with("Exit with 3 from").size(), 1);
    }

    // A run is cut off only past a limit that no healthy run reaches (lowered here),
    // or when a transfer that reported progress stops reporting. A fake that is never
    // cut off ends by itself after 30 s, and a stalled transfer that is not cut off for
    // its stall is cut off at its hang limit of 20 s: either fails an assertion well
    // inside the test's time-out instead of hanging until it.
    void hung_run_is_killed_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("limit_ms");
        QTest::addColumn<int>("stall_ms");
        QTest::addColumn<QString>("why"); // empty: the run is not hung

        const QByteArray reports = progress_line("Download", 0) + progress_line("Download", 4);
        // Eleven reports, 0.1 s apart, take a little over a second; the row gives them 3 s without
        // a report before a cut.
        QByteArray keeps_reporting;
        // Every 0.1 s, well inside the stall limit even on a loaded machine.
        for (int p = 0; p <= 100; p += 10)
            keeps_reporting += progress_line("Download", p) + "sleep 0.1\n";

        // exec makes the sleeping process the one the runner started, so ending that one process
        // is enough here. A stall value of -1 leaves the runner's default in place.
        QTest::newRow("listing that stands still")
            << int(DFU::list) << QByteArray("echo started; exec sleep 30") << 300 << -1
            << "hang limit of 300 ms";
        // The sleeping process is the shell's child and has inherited both pipes. Killing the
        // shell alone would leave them open and the process running, so the whole group has to go.
        // Its id is written to a file for the check at the end.
        QTest::newRow("listing whose own child holds the pipes")
            << int(DFU::list) << QByteArray("echo started; sleep 30 & echo $! > child; wait") << 300
            << -1 << "hang limit of 300 ms";
        // The hang limit is 20 s and the stall limit 300 ms, so the cut has to come from the
        // stall, and the logged reason must say so.
        QTest::newRow("download whose progress stalls")
            << int(DFU::download_FW) << QByteArray("echo started\n" + reports + "exec sleep 30")
            << 20000 << 300 << "no progress reported for 300 ms";
        QTest::newRow("read-back whose progress stalls")
            << int(DFU::upload_FW)
            << QByteArray("echo started\n" + progress_line("Upload", 0) + "exec sleep 30") << 20000
            << 300 << "no progress reported for 300 ms";
        QTest::newRow("download that keeps reporting is not cut")
            << int(DFU::download_FW) << QByteArray("echo started\n" + keeps_reporting) << 600000
            << 3000 << QString();
        // A second without a report is more than three times the stall limit, yet the run is left
        // alone: the stall time counts only from the first report.
        QTest::newRow("download before its first report is not stalled")
            << int(DFU::download_FW)
            << QByteArray("echo started; sleep 1\n" + progress_line("Download", 100)) << 600000
            << 300 << QString();
        // Runs three times as long as the stall limit and prints no progress line, so only the
        // hang limit of 5 s applies.
        QTest::newRow("information read within its limit")
            << int(DFU::upload_OTP) << QByteArray("echo started; sleep 0.3") << 5000 << 100
            << QString();
    }

    void hung_run_is_killed()
    {
        QFETCH(int, id);
        QFETCH(QByteArray, body);
        QFETCH(int, limit_ms);
        QFETCH(int, stall_ms);
        QFETCH(QString, why);

        const QString child_file = dir.filePath("child");
        // Only one row writes this file. Left in place, its old process id would be checked in the
        // rows that follow.
        QFile::remove(child_file);
        // Changes into the temporary directory first, since the row with a child writes its file
        // by a relative name.
        const QString program = fake("hanging", "cd '" + dir.path().toUtf8() + "'\n" + body);
        runner.commands[DFU::CmdID(id)].program = program;
        runner.limits.hang_limit_ms[DFU::CmdID(id)] = limit_ms;
        if (stall_ms >= 0)
            runner.limits.progress_stall_ms = stall_ms;

        QElapsedTimer clock;
        clock.start();
        const DFU::CommandResult result = run(DFU::CmdID(id), {"file.bin"});
        const qint64 took = clock.elapsed();
        // Checked before the outcomes part: a run that is cut off still returns what it printed
        // until then.
        QVERIFY(result.output.startsWith("started\n"));

        const QStringList killed = texts_starting_with("Killing");
        if (why.isEmpty()) {
            QCOMPARE(result.exit_code, 0);
            QVERIFY(!result.hung);
            QVERIFY2(killed.isEmpty(), qPrintable(killed.join('\n')));
            return;
        }
        QVERIFY(result.hung);
        QCOMPARE(result.exit_code, DFU::hung_exit_code);
        // Where a stall limit is given it is the shorter of the two, so it is the one that must
        // have struck.
        const int limit = stall_ms >= 0 ? stall_ms : limit_ms;
        // The lower bound shows that the run was not cut early. The upper one, 5300 ms for a limit
        // of 300, stays far below the 20 s and 30 s at which the run would end otherwise.
        QVERIFY2(took >= limit && took < limit + 5000, qPrintable(QString::number(took)));
        QCOMPARE(killed.size(), 1);
        QVERIFY2(killed.first().contains(why), qPrintable(killed.first()));
        QVERIFY2(killed.first().contains(stream_text("Killing", program,
                                                     runner.commands[DFU::CmdID(id)].arguments +
                                                         QStringList{"file.bin"})),
                 qPrintable(killed.first()));
        QCOMPARE(texts_starting_with(QString("Exit with %1").arg(DFU::hung_exit_code)).size(), 1);
        // What the run started goes with it.
        if (QFile::exists(child_file))
            QTRY_VERIFY_WITH_TIMEOUT(process_gone(read_file(child_file).trimmed().toLongLong()),
                                     5000);
    }

    // A runner's limits, log and cancel state are its own; only its copies (the sessions of
    // one front end) share the cancel state, so that stopping the front end stops them all.
    void runners_keep_their_own_state()
    {
        runner.commands[DFU::list].program = fake("hanging", "echo started; exec sleep 30");
        runner.limits.hang_limit_ms[DFU::list] = 300;
        // Copied after program and limit are set, so the copy has both. Changes made to the copy
        // from here on, such as its log, do not reach the original.
        DFU::Runner copy = runner;
        QStringList logged;
        copy.log = [&logged](const QString &, const QStringList &arguments,
                             const DFU::CommandResult &result) {
            logged << arguments.join(' ') + QString(" -> %1").arg(result.exit_code);
        };
        const DFU::Runner other;

        const DFU::CommandResult hung = copy.run({DFU::list, "3276365C3433", {}, {}});
        QVERIFY(hung.hung);
        // One entry with the full arguments, the serial last, and the code of the hung run: a run
        // that was killed is still handed to the log.
        QCOMPARE(logged,
                 QStringList{QString("-d 0483 -l -S 3276365C3433 -> %1").arg(DFU::hung_exit_code)});
        QCOMPARE(other.limits.hang_limit_ms.at(DFU::list),
                 DFU::default_hang_limit_ms.at(DFU::list));
        QCOMPARE(DFU::default_runner().limits.hang_limit_ms.at(DFU::list),
                 DFU::default_hang_limit_ms.at(DFU::list));

        // Cancels through the original and looks at the copy, since the cancel state is the one
        // thing they share. The separately made runner and the default one must not notice.
        runner.cancel_runs();
        QVERIFY(copy.runs_cancelled());
        QVERIFY(!other.runs_cancelled());
        QVERIFY(!DFU::default_runner().runs_cancelled());
        QCOMPARE(copy.run({DFU::list, QString(), {}, {}}).exit_code, DFU::start_failed_exit_code);
        QCOMPARE(logged.size(), 1); // a run that never started is not logged
        // The runner that was cancelled refuses too, with the same code as its copy.
        QCOMPARE(run(DFU::list, {}).exit_code, DFU::start_failed_exit_code);
    }

    void not_started_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("create");

        QTest::newRow("missing") << "no-such-program" << false;
        // The file is a valid script, but Qt creates it without execute permission, so starting it
        // must fail although it exists.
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
        runner.commands[DFU::version].program = program;

        const DFU::CommandResult result = run(DFU::version, {});
        QCOMPARE(result.exit_code, DFU::start_failed_exit_code);
        // Not a repeat of the line above: it guards the constant itself, as a value of 0 would
        // make a program that did not start look like a success.
        QVERIFY(result.exit_code != 0);
        QVERIFY(result.output.isEmpty());

        const QStringList why = texts_starting_with("Could not start");
        QCOMPARE(why.size(), 1);
        QVERIFY2(why.first().contains(program), qPrintable(why.first()));
        // A run that could not start gets the usual exit record besides its own message, so a
        // search for failed runs finds it too.
        QCOMPARE(texts_starting_with(QString("Exit with %1 from").arg(DFU::start_failed_exit_code))
                     .size(),
                 1);
        QVERIFY(texts_starting_with("waitForFinished()").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDfuCommand)
#include "tst_dfu_command.moc"
