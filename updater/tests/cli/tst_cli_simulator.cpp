// Every command of kelvora-updater-cli and its exit codes against the simulator,
// run as the program itself, without a display.
#include "cli_process.h"
#include "group_process.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using cli_process::Run;

class TestCliSimulator : public QObject
{
    Q_OBJECT

  private slots:
    void commands_data();
    void commands();
    void text_output_for_a_person();
    void no_access_said_once_data();
    void no_access_said_once();
    void password_on_the_command_line_data();
    void password_on_the_command_line();
    void usage_errors_data();
    void usage_errors();
    void upgrade_refuses_without_terminal_or_yes();
    void interrupt_during_a_write_waits_for_it_data();
    void interrupt_during_a_write_waits_for_it();
    void german_by_the_locale_data();
    void german_by_the_locale();

  private:
    QProcessEnvironment environment(const QString &config, const QString &state_dir) const;
};

QProcessEnvironment TestCliSimulator::environment(const QString &config,
                                                  const QString &state_dir) const
{
    // A unit comes back quickly after its write; nothing else is sped up.
    return cli_process::environment(QProcessEnvironment::systemEnvironment(),
                                    {{"DFU_UTIL_SIMULATOR_STATE", state_dir},
                                     {"DFU_UTIL_SIMULATOR_CONFIG", config},
                                     {"DFU_UTIL_SIMULATOR_RETURN_DELAY", "0.2"}});
}

void TestCliSimulator::commands_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("revision"); // of the final event

    const QStringList upgrade{"upgrade", "--yes"};
    QTest::newRow("list: one unit with its revision")
        << "needs_upgrade" << QStringList{"list"} << 0 << "listed"
        << "";
    QTest::newRow("list: two units") << "two_units" << QStringList{"list"} << 0 << "listed"
                                     << "";
    QTest::newRow("list: nothing") << "no_unit" << QStringList{"list"} << 2 << "no_unit"
                                   << "";
    QTest::newRow("info: upgrade possible") << "needs_upgrade" << QStringList{"info"} << 0 << "info"
                                            << "D2";
    QTest::newRow("info: two units") << "two_units" << QStringList{"info"} << 3 << "several_units"
                                     << "";
    QTest::newRow("upgrade: written and verified") << "needs_upgrade" << upgrade << 0 << "upgraded"
                                                   << "D3";
    QTest::newRow("upgrade: up to date is only verified")
        << "up_to_date" << upgrade << 0 << "verified"
        << "D3";
    QTest::newRow("upgrade --force-write: up to date is written all the same")
        << "up_to_date" << QStringList{"upgrade", "--yes", "--force-write"} << 0 << "upgraded"
        << "D3";
    QTest::newRow("upgrade: no unit within the timeout") << "no_unit" << upgrade << 2 << "no_unit"
                                                         << "";
    QTest::newRow("upgrade: two units") << "two_units" << upgrade << 3 << "several_units"
                                        << "";
    QTest::newRow("upgrade: a unit this user may not open")
        << "no_access" << upgrade << 7 << "no_access"
        << "";
    QTest::newRow("list: a unit this user may not open")
        << "no_access" << QStringList{"list"} << 7 << "no_access"
        << "";
    QTest::newRow("upgrade: blank record refused") << "blank_otp" << upgrade << 4 << "refused"
                                                   << "";
    QTest::newRow("upgrade: another product refused")
        << "other_product" << upgrade << 4 << "refused"
        << "B7";
    QTest::newRow("upgrade: another DFU device refused")
        << "three_alternates" << upgrade << 4 << "refused"
        << "";
    QTest::newRow("upgrade: the write fails") << "download_fails" << upgrade << 5 << "write_failed"
                                              << "D2";
    QTest::newRow("upgrade: up to date but the flash differs: written and verified")
        << "up_to_date_flash_differs" << upgrade << 0 << "upgraded"
        << "D3";
    QTest::newRow("upgrade: the last status lost: back and verified")
        << "download_status_lost" << upgrade << 0 << "upgraded"
        << "D3";
    QTest::newRow("upgrade: unreadable unit") << "otp_read_fails" << upgrade << 8 << "unreadable"
                                              << "";
    QTest::newRow("verify: unreadable unit")
        << "otp_read_fails" << QStringList{"verify"} << 8 << "unreadable"
        << "";
    QTest::newRow("verify: matches") << "up_to_date" << QStringList{"verify"} << 0 << "verified"
                                     << "D3";
    // Not a corrupt flash: a unit that needs the upgrade.
    QTest::newRow("verify: an older unit runs another revision")
        << "needs_upgrade" << QStringList{"verify"} << 6 << "other_revision"
        << "D2";
    QTest::newRow("verify: read-back fails")
        << "readback_fails" << QStringList{"verify"} << 6 << "check_failed"
        << "D3";
}

void TestCliSimulator::commands()
{
    QFETCH(QString, config);
    QFETCH(QStringList, args);
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const Run run = cli_process::run(QStringList{"--simulator", "--json", "--timeout", "1"} + args,
                                     environment(config, state.filePath("bus")));
    QVERIFY2(run.exit_code >= 0, run.err.constData());

    const QList<QJsonObject> events = run.events();
    QVERIFY2(!events.isEmpty(), run.err.constData());
    for (const QJsonObject &event : events)
        for (const char *key : {"event", "serial", "product", "revision", "result", "message"})
            QVERIFY2(event.contains(key), qPrintable(QString("missing key ") + key));
    const QJsonObject last = events.last();
    QCOMPARE(last.value("event").toString(), QString("result"));
    QTEST(last.value("result").toString(), "result");
    QTEST(last.value("revision").toString(), "revision");
    QVERIFY(!last.value("message").toString().isEmpty());
    // The udev rule may be there: a login over SSH has no seat and needs the group.
    if (last.value("result").toString() == QLatin1String("no_access"))
        QVERIFY2(last.value("message").toString().contains("membership in the group plugdev"),
                 qPrintable(last.value("message").toString()));
    QTEST(run.exit_code, "exit_code");
}

void TestCliSimulator::text_output_for_a_person()
{
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const Run run =
        cli_process::run({"--simulator", "list"}, environment("two_units", state.filePath("bus")));
    QCOMPARE(run.exit_code, 0);
    const QString out = QString::fromUtf8(run.out);
    QVERIFY2(out.contains("3276365C3433") && out.contains("3976325B3038"), run.out.constData());
    QVERIFY(out.contains("2 units in DFU mode"));
    QVERIFY2(!out.contains('{'), "no JSON without --json");
}

void TestCliSimulator::no_access_said_once_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("times"); // "may not open" on both streams together

    QTest::newRow("list") << QStringList{"list"} << 1;
    QTest::newRow("upgrade") << QStringList{"upgrade", "--yes"} << 1;
    // The device link's own warning stays in the full log.
    QTest::newRow("list, verbose") << QStringList{"-v", "list"} << 2;
}

void TestCliSimulator::no_access_said_once()
{
    QFETCH(QStringList, args);
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const Run run = cli_process::run(QStringList{"--simulator", "--timeout", "1"} + args,
                                     environment("no_access", state.filePath("bus")));
    QCOMPARE(run.exit_code, 7);
    const QString said = QString::fromUtf8(run.out + run.err);
    QVERIFY2(said.contains("membership in the group plugdev"), qPrintable(said));
    QTEST(int(said.count("may not open")), "times");
}

void TestCliSimulator::password_on_the_command_line_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("warned");

    QTest::newRow("in the user part") << "postgresql://bench:s3cret@127.0.0.1:1/units" << true;
    QTest::newRow("as a parameter") << "postgresql://127.0.0.1:1/units?password=s3cret" << true;
    QTest::newRow("as key=value, quoted")
        << "host=127.0.0.1 port=1 dbname=units password='s3 cret'" << true;
    QTest::newRow("none: a socket and a user")
        << "postgresql:///units?host=/nonexistent&user=bench" << false;
}

// Any user of the machine can read a command line, so a password there is worth a warning;
// the password itself is never repeated.
void TestCliSimulator::password_on_the_command_line()
{
    QFETCH(QString, url);
    QFETCH(bool, warned);
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const Run run = cli_process::run({"--simulator", "--history", url, "list"},
                                     environment("no_unit", state.filePath("bus")));
    QCOMPARE(run.exit_code, 2);
    const QString said = QString::fromUtf8(run.out + run.err);
    QCOMPARE(said.contains("the password in --history can be read by other users"), warned);
    QVERIFY2(!said.contains("s3cret") && !said.contains("cret'"), qPrintable(said));
}

void TestCliSimulator::usage_errors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("stream"); // where the text goes
    QTest::addColumn<QString>("says");

    QTest::newRow("--help") << QStringList{"--help"} << 0 << "out"
                            << "Exit status:";
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "out"
                               << "kelvora-updater-cli";
    QTest::newRow("no command") << QStringList{} << 1 << "err"
                                << "no command";
    QTest::newRow("bad option") << QStringList{"--frobnicate", "list"} << 1 << "err"
                                << "frobnicate";
    QTest::newRow("unknown simulator configuration")
        << QStringList{"--simulator", "list"} << 1 << "err"
        << "no_such_config";
}

void TestCliSimulator::usage_errors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, stream);
    QFETCH(QString, says);
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const Run run = cli_process::run(args, environment("no_such_config", state.filePath("bus")));
    QTEST(run.exit_code, "exit_code");
    const QByteArray text = stream == "out" ? run.out : run.err;
    QVERIFY2(text.contains(says.toUtf8()), text.constData());
    if (stream == "err")
        QVERIFY2(run.out.isEmpty(), run.out.constData());
}

void TestCliSimulator::upgrade_refuses_without_terminal_or_yes()
{
    QTemporaryDir state;
    QVERIFY(state.isValid());
    const QProcessEnvironment env = environment("needs_upgrade", state.filePath("bus"));
    const Run run = cli_process::run({"--simulator", "--json", "upgrade"}, env);
    QCOMPARE(run.exit_code, 1);
    QVERIFY2(run.err.contains("--yes"), run.err.constData());
    QCOMPARE(run.results().last().value("result").toString(), QString("declined"));

    // Nothing was written: the unit still runs its old revision.
    QProcessEnvironment again = env;
    again.remove("DFU_UTIL_SIMULATOR_CONFIG");
    const Run info = cli_process::run({"--simulator", "--json", "info"}, again);
    QCOMPARE(info.exit_code, 0);
    QCOMPARE(info.results().last().value("revision").toString(), QString("D2"));
}

void TestCliSimulator::interrupt_during_a_write_waits_for_it_data()
{
    QTest::addColumn<QList<int>>("signals_sent");
    QTest::newRow("Ctrl+C") << QList<int>{SIGINT};
    // Only a second Ctrl+C cancels the write, as in the window.
    QTest::newRow("Ctrl+C, then the terminal closed") << QList<int>{SIGINT, SIGHUP};
    QTest::newRow("Ctrl+C, then SIGTERM") << QList<int>{SIGINT, SIGTERM};
}

// The simulator takes a few seconds for a write at its normal pace: time to interrupt it.
void TestCliSimulator::interrupt_during_a_write_waits_for_it()
{
    QFETCH(QList<int>, signals_sent);
    QTemporaryDir state;
    QVERIFY(state.isValid());
    GroupProcess process;
    process.setProcessEnvironment(environment("needs_upgrade", state.filePath("bus")));
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(cli_process::executable(), {"--simulator", "--json", "upgrade", "--yes"});
    QVERIFY(process.waitForStarted());
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += process.readAllStandardOutput()).contains("\"writing\""),
                             20000);
    QByteArray err;
    for (const int signal_number : signals_sent) {
        ::kill(pid_t(process.processId()), signal_number);
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += process.readAllStandardError()).contains("a write is in progress"), 20000);
    }
    QVERIFY2(process.state() == QProcess::Running, "the write ended before the last signal");
    QVERIFY(process.waitForFinished(30000));
    out += process.readAllStandardOutput();
    err += process.readAllStandardError();
    QVERIFY2(!err.contains("Cancelling the write"), err.constData());
    QCOMPARE(process.exitCode(), 130);
    QVERIFY2(err.contains("a write is in progress"), err.constData());
    const QList<QJsonObject> results = cli_process::Run{0, out, err}.results();
    QVERIFY(!results.isEmpty());
    QCOMPARE(results.last().value("result").toString(), QString("interrupted"));
    QVERIFY(results.last().value("message").toString().contains("after the write"));

    // The write was let finish: the unit runs the new revision.
    QProcessEnvironment again = process.processEnvironment();
    again.remove("DFU_UTIL_SIMULATOR_CONFIG");
    const Run info = cli_process::run({"--simulator", "--json", "--timeout", "5", "info"}, again);
    QCOMPARE(info.exit_code, 0);
    QCOMPARE(info.results().last().value("revision").toString(), QString("D3"));
}

// The help and the messages follow the locale; the result words stay as they are.
void TestCliSimulator::german_by_the_locale_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("says"); // on standard output and error together
    QTest::newRow("help") << QStringList{"--help"} << 0
                          << "Aufruf: kelvora-updater-cli [OPTION]... BEFEHL";
    QTest::newRow("help: results and exit codes")
        << QStringList{"--help"} << 0 << "\nRückgabewert:\n  0    erledigt";
    QTest::newRow("usage error") << QStringList{"flash"} << 1 << "unbekannter Befehl „flash“";
    QTest::newRow("no unit, in JSON") << QStringList{"--simulator", "--json", "list"} << 2
                                      << "\"message\":\"kein Gerät im DFU-Modus angeschlossen\"";
}

void TestCliSimulator::german_by_the_locale()
{
    QFETCH(QStringList, args);
    QFETCH(int, exit_code);
    QFETCH(QString, says);
    QTemporaryDir state;
    QVERIFY(state.isValid());
    QProcessEnvironment env = environment("no_unit", state.filePath("bus"));
    env.insert("LANGUAGE", "de");
    env.insert("LANG", "de_DE.UTF-8");
    const Run run = cli_process::run(args, env);
    const QString said = QString::fromUtf8(run.out + run.err);
    QCOMPARE(run.exit_code, exit_code);
    QVERIFY2(said.contains(says), qPrintable(said));
    if (args.contains("--json"))
        QCOMPARE(run.results().last().value("result").toString(), QString("no_unit"));
}

QTEST_GUILESS_MAIN(TestCliSimulator)
#include "tst_cli_simulator.moc"
