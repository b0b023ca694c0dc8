/*
 * Runs a Qt Test suite over the code that redirects the updater's DFU runner from dfu-util to a
 * simulator script. It covers finding the script's folder, refusing a folder that others could
 * alter, rewriting the command table, the arguments that reach the started process, and the result
 * of choosing a prepared configuration. The tests share one runner, the global
 * simulator::directory and a captured log; init resets all three before every data row and cleanup
 * gives the message handler back. Some checks read the captured log, because a refusal or a failed
 * setup is reported there.
 */
#include "app/simulator.h"
#include "dfu/dfu_command.h"

#include "fake_program.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace
{

// Qt calls a message handler on whichever thread logs, so the append in capture is guarded.
QMutex log_mutex;
// One entry per message since the last init, so the size of a filtered list is the number of
// matching messages.
QStringList log_lines;

void capture(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&log_mutex);
    log_lines << text;
}

// The macro must expand to a string literal, since it is joined to the file name at compile time.
const QString script_path = QStringLiteral(UPDATER_SIMULATOR_DIR "/dfu-util_simulator.sh");

} // namespace

class TestSimulatorSetup : public QObject
{
    Q_OBJECT

    DFU::Runner runner;
    // The handler that was active before init; cleanup needs it to undo the swap.
    QtMessageHandler saved_handler = nullptr;
    // Lives as long as the test object and holds the echo program, so that file outlasts single
    // rows.
    QTemporaryDir dir;

  private slots:
    // When this check fails, Qt Test runs none of the test functions, so they may rely on the
    // folder.
    void initTestCase() { QVERIFY(dir.isValid()); }

    // Qt Test calls this before each data row, not just once per function. A fresh Runner drops
    // the table rewritten by the previous row, and the log is emptied before the handler goes in,
    // so it holds this row's messages only.
    void init()
    {
        // The refusal test points this global at a temporary copy that is deleted when its row
        // ends; later rows would otherwise look there.
        simulator::directory = QStringLiteral(UPDATER_SIMULATOR_DIR);
        runner = DFU::Runner();
        log_lines.clear();
        saved_handler = qInstallMessageHandler(capture);
    }

    // Also runs after a failed or skipped row, so the capture never outlives its row.
    void cleanup() { qInstallMessageHandler(saved_handler); }

    void staged_script_is_trusted()
    {
        QCOMPARE(simulator::dfu_util_path("dfu-util_simulator.sh"), script_path);
        QVERIFY2(QFileInfo(script_path).isExecutable(), qPrintable(script_path));
        // An empty reason means the folder is accepted; the refusal test relies on the same
        // convention.
        QCOMPARE(simulator::untrusted_reason(UPDATER_SIMULATOR_DIR), QString());
    }

    // Installed, the program lies in bin/ and the simulator in lib/kelvora-updater/;
    // in the build tree it lies beside the program. Never in the source tree.
    void directory_beside_the_program_data()
    {
        // The folders are created under a new temporary root for each row, and the other two
        // columns are relative to that root.
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QString>("exe_dir");
        QTest::addColumn<QString>("expected");

        QTest::newRow("installed")
            << QStringList{"usr/bin", "usr/lib/kelvora-updater/simulator"} << "usr/bin"
            << "usr/lib/kelvora-updater/simulator";
        QTest::newRow("build tree") << QStringList{"build/simulator"} << "build"
                                    << "build/simulator";
        // Both candidates exist here. From x/bin the one under x/lib must be chosen over
        // x/bin/simulator.
        QTest::newRow("installed layout wins")
            << QStringList{"x/bin/simulator", "x/lib/kelvora-updater/simulator"} << "x/bin"
            << "x/lib/kelvora-updater/simulator";
        // The expected folder is not created, so the function must still return a path when
        // neither candidate exists.
        QTest::newRow("neither: beside the program") << QStringList{"y/bin"} << "y/bin"
                                                     << "y/bin/simulator";
    }

    void directory_beside_the_program()
    {
        QFETCH(QStringList, folders);
        QFETCH(QString, exe_dir);
        QFETCH(QString, expected);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        for (const QString &folder : folders)
            QVERIFY(QDir(root.path()).mkpath(folder));
        // The comparison is textual: a result such as usr/bin/../lib would fail even though it
        // names the same folder.
        QCOMPARE(simulator::find_directory(root.filePath(exe_dir)), root.filePath(expected));
    }

    // A simulator that someone else may change is never run: as root, it would run their code.
    void untrusted_simulator_is_refused_data()
    {
        // The target is relative to the copied simulator, and empty for the folder itself. The
        // change is a chmod mode or one of the words chown and remove. The reason is a fragment of
        // the expected message.
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("reason");

        // Every file the script trusts, and its folder, each in each way.
        const std::pair<const char *, const char *> targets[] = {
            {"folder", ""},   {"script", "dfu-util_simulator.sh"},
            {"vdfu", "vdfu"}, {"dfu-util", "dfu-util"},
            {"lib/", "lib"},  {"stand-in library", "lib/libusb-1.0.so.0"},
        };
        // Six targets with three changes each give 18 rows; the missing script below makes 19.
        for (const auto &[name, target] : targets) {
            QTest::addRow("%s writable by the group", name) << target << "g+w"
                                                            << "others may write to";
            QTest::addRow("%s writable by anyone", name) << target << "o+w"
                                                         << "others may write to";
            QTest::addRow("%s of another user", name) << target << "chown"
                                                      << "belongs to another user";
        }
        QTest::newRow("script missing") << "dfu-util_simulator.sh"
                                        << "remove"
                                        << "is missing";
    }

    void untrusted_simulator_is_refused()
    {
        QFETCH(QString, target);
        QFETCH(QString, change);
        QFETCH(QString, reason);

        // Skips this row alone; the permission rows for the same target still run.
        if (change == "chown" && getuid() != 0)
            QSKIP("giving a file to another user needs root");
        QTemporaryDir copy;
        QVERIFY(copy.isValid());
        const QString sim = copy.filePath("simulator");
        // Works on a copy so that the real simulator is never altered; -a carries the file modes
        // over.
        QVERIFY(QProcess::execute("cp", {"-a", UPDATER_SIMULATOR_DIR, sim}) == 0);
        // The untouched copy must pass first, which ties the later refusal to the single change
        // made below.
        QCOMPARE(simulator::untrusted_reason(sim), QString());
        // An empty target gets no trailing slash, because the path must appear in the message
        // exactly as built here.
        const QString path = target.isEmpty() ? sim : sim + "/" + target;
        // Whatever is neither remove nor chown goes to chmod as its mode, so a new mode needs only
        // a new row. The owner is given as a number, which needs no account of that name.
        if (change == "remove")
            QVERIFY(QFile::remove(path));
        else if (change == "chown")
            QCOMPARE(QProcess::execute("chown", {"65534", path}), 0);
        else
            QCOMPARE(QProcess::execute("chmod", {change, path}), 0);

        const QString why = simulator::untrusted_reason(sim);
        QVERIFY2(why.contains(reason) && why.contains(path), qPrintable(why));

        // The program never starts it: every command fails, so no unit is found.
        simulator::directory = sim;
        simulator::point_at_simulator(&runner, simulator::fast_progress);
        // The refusal has to be logged exactly once.
        QVERIFY(log_lines.filter("Not using the simulator").size() == 1);
        const DFU::CommandResult listing = runner.run({DFU::list, QString(), {}, {}});
        QVERIFY(listing.exit_code != 0);
        QVERIFY(!listing.output.contains("Found DFU"));
        QProcess::execute("chmod", {"-R", "go-w", sim});
    }

    void rewritten_table_data()
    {
        // The enum values travel as int, so they need no metatype declaration for the data table.
        QTest::addColumn<int>("setup");
        QTest::addColumn<int>("id");
        QTest::addColumn<QStringList>("expected");

        const QStringList plain{"--dfu-util-command"};
        // The row label is not always the word sent to the script: upload_FW_info also sends
        // upload_FW and differs by its fixed range. The upload_FW entry has neither range nor -U,
        // since the caller supplies those at run time.
        const struct {
            DFU::CmdID id;
            const char *row;
            QStringList tail;
        } rows[] = {
            {DFU::version, "version", {"version", "-V"}},
            {DFU::list, "list", {"list", "-d", "0483", "-l"}},
            {DFU::upload_OTP,
             "upload_OTP",
             {"upload_OTP", "-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U"}},
            {DFU::upload_FW_info,
             "upload_FW_info",
             {"upload_FW", "-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U"}},
            {DFU::upload_FW, "upload_FW", {"upload_FW", "-d", "0483", "-a", "0"}},
            {DFU::download_FW,
             "download_FW",
             {"download_FW", "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D"}},
            {DFU::setup_prepared_config, "setup_prepared_config", {"setup_prepared_config"}},
        };
        for (const auto &r : rows) {
            QTest::addRow("setup 0, %s", r.row)
                << int(simulator::normal) << int(r.id) << plain + r.tail;
            QStringList fast = plain + r.tail;
            // Index 2 lies just after the command word, giving --dfu-util-command, version,
            // --fast-progress, -V. For setup_prepared_config the list has only two entries, so the
            // insertion appends.
            fast.insert(2, "--fast-progress");
            QTest::addRow("setup 1, %s", r.row)
                << int(simulator::fast_progress) << int(r.id) << fast;
        }
    }

    void rewritten_table()
    {
        QFETCH(int, setup);
        QFETCH(int, id);
        QFETCH(QStringList, expected);

        simulator::point_at_simulator(&runner, simulator::Setup(setup));

        const DFU::Command &command = runner.commands[DFU::CmdID(id)];
        QCOMPARE(command.program, script_path);
        QCOMPARE(command.arguments, expected);
        QCOMPARE(command.arguments.count("--fast-progress"),
                 setup == simulator::fast_progress ? 1 : 0);
        // The command already carries the full path of the script, so the runner's own path stays
        // empty.
        QVERIFY(runner.path.isEmpty());
        // Only the runner of the simulator mode is pointed at it.
        QCOMPARE(DFU::default_runner().commands.at(DFU::CmdID(id)).program, QString("dfu-util"));
    }

    // What the script receives, the runner's extra arguments included, seen by a stand-in
    // that prints its arguments one per line.
    void command_lines_reaching_the_script_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("listing") << int(DFU::list) << QStringList{}
                                 << QStringList{"--dfu-util-command", "list", "-d", "0483", "-l"};
        QTest::newRow("information area read")
            << int(DFU::upload_FW_info) << QStringList{"/w/uploaded_FW_info.bin"}
            << QStringList{"--dfu-util-command",
                           "upload_FW",
                           "-d",
                           "0483",
                           "-a",
                           "0",
                           "-s",
                           "0x08000000:2048",
                           "-U",
                           "/w/uploaded_FW_info.bin"};
        // The table entry stops after -a 0; the range, -U and the file name all come from the
        // extra arguments, which must follow it in order.
        QTest::newRow("read-back")
            << int(DFU::upload_FW)
            << QStringList{"-s", "0x08000000:627548", "-U", "/w/uploaded_FW.bin"}
            << QStringList{"--dfu-util-command",
                           "upload_FW",
                           "-d",
                           "0483",
                           "-a",
                           "0",
                           "-s",
                           "0x08000000:627548",
                           "-U",
                           "/w/uploaded_FW.bin"};
        QTest::newRow("configuration")
            << int(DFU::setup_prepared_config) << QStringList{"two_units"}
            << QStringList{"--dfu-util-command", "setup_prepared_config", "two_units"};
    }

    void command_lines_reaching_the_script()
    {
        QFETCH(int, id);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, expected);

        const QString echo = write_echo_program(dir);

        simulator::point_at_simulator(&runner, simulator::normal);
        // Has to come after point_at_simulator, which sets the program itself and would overwrite
        // the echo program. Only the program is replaced, so the rewritten arguments are still
        // what is tested.
        runner.commands[DFU::CmdID(id)].program = echo;

        const DFU::CommandResult result = runner.run({DFU::CmdID(id), QString(), extra, {}});
        QCOMPARE(result.exit_code, 0);
        QStringList seen = result.output.split('\n');
        // Every argument ends in a newline, so splitting leaves one empty last element: a and b
        // give a, b and an empty string. Taking it off also proves that the output ended with a
        // newline.
        QCOMPARE(seen.takeLast(), QString());
        QCOMPARE(seen, expected);
    }

    void prepared_configuration_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("known") << "two_units" << true;
        QTest::newRow("unknown") << "no_such_config" << false;
        QTest::newRow("empty") << "" << false;
        // This row and the next contain the accepted name two_units, so matching only part of the
        // text would let them through.
        QTest::newRow("path out of the configurations") << "../configs/two_units" << false;
        QTest::newRow("shell characters") << "two_units;touch x" << false;
    }

    void prepared_configuration()
    {
        QFETCH(QString, config);
        QFETCH(bool, accepted);

        QTemporaryDir state;
        QVERIFY(state.isValid());
        // Set before the script is started, because a child process inherits the environment. The
        // path is in a new folder, so no row sees the state of another.
        qputenv("DFU_UTIL_SIMULATOR_STATE", state.filePath("bus").toLocal8Bit());
        simulator::point_at_simulator(&runner, simulator::fast_progress);

        const int code = simulator::sim_setup_prepared_config(runner, config);
        // Unset before the first check, since a failing QCOMPARE or QVERIFY returns at once and
        // would leave the variable set for later rows.
        qunsetenv("DFU_UTIL_SIMULATOR_STATE");

        const QStringList failures = log_lines.filter("Failed to setup simulation config");
        if (accepted) {
            QCOMPARE(code, 0);
            QVERIFY(failures.isEmpty());
        } else {
            QVERIFY(code != 0);
            QCOMPARE(failures.size(), 1);
            // The quotes matter for the empty name: a search for an empty string always succeeds,
            // while a pair of quotes must really be there.
            QVERIFY2(failures.first().contains('"' + config + '"'), qPrintable(failures.first()));
            // Ties the logged code to the returned one: if 1 is returned, the message must end in
            // "with code 1".
            QVERIFY2(failures.first().endsWith(QString("with code %1").arg(code)),
                     qPrintable(failures.first()));
        }
    }
};

// Creates a QCoreApplication rather than a GUI one, so the tests need no display. The moc output
// is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestSimulatorSetup)
#include "tst_simulator_setup.moc"
