// The command line of kelvora-updater-cli: what it accepts, what it refuses, and
// that help and version end at once.
#include "cli/options.h"

#include <QtTest>

using Cli::ParsedCommandLine;

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first, to fill its rows. A pair must therefore be renamed together, or the test finds no data to
// fetch.
class TestCliOptions : public QObject
{
    Q_OBJECT

  private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void history_options_data();
    void history_options();
    void help_and_version_data();
    void help_and_version();
};

// Values are streamed into a row in the order the columns are added, so a new column needs a value
// at the same place in every row. Each row spells out all the options, which also shows that
// giving one leaves the others at their defaults.
void TestCliOptions::accepted_data()
{
    QTest::addColumn<QStringList>("args");
    // The enum travels as int, a type Qt Test can store and print on its own.
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("parallel");
    QTest::addColumn<int>("return_timeout");

    // With no options given, the timeout is 10, parallel is 0 and the return timeout is 300. That
    // 0 marks the option as absent: typed after watch, it is refused.
    QTest::newRow("list with defaults") << QStringList{"list"} << int(Cli::Command::list) << false
                                        << false << false << 10 << 0 << 300;
    // The 3 has to be taken as the value of --timeout, which leaves info as the only command.
    QTest::newRow("options before the command")
        << QStringList{"--json", "--timeout", "3", "info"} << int(Cli::Command::info) << false
        << false << true << 3 << 0 << 300;
    QTest::newRow("upgrade with short yes and force")
        << QStringList{"upgrade", "-y", "--force-write"} << int(Cli::Command::upgrade) << true
        << true << false << 10 << 0 << 300;
    // Also covers the form with an equals sign. Zero is the lowest timeout tried here that passes;
    // -1 is refused.
    QTest::newRow("timeout zero looks once")
        << QStringList{"verify", "--timeout=0"} << int(Cli::Command::verify) << false << false
        << false << 0 << 0 << 300;
    QTest::newRow("watch in parallel")
        << QStringList{"watch", "--parallel", "4", "--yes"} << int(Cli::Command::watch) << true
        << false << false << 10 << 4 << 300;
    // The upper bound itself is accepted; refused_data tries 65, one past it.
    QTest::newRow("watch with as many units as a bench holds")
        << QStringList{"watch", "--parallel", "64", "--yes"} << int(Cli::Command::watch) << true
        << false << false << 10 << 64 << 300;
    // The two limits get different numbers, so a parser that mixed them up would fail: 3 must land
    // in return_timeout_s and 1 in timeout_s.
    QTest::newRow("a return limit of its own")
        << QStringList{"upgrade", "--return-timeout", "3", "--timeout", "1"}
        << int(Cli::Command::upgrade) << false << false << false << 1 << 0 << 3;
}

void TestCliOptions::accepted()
{
    QFETCH(QStringList, args);
    // The first element stands for the program name, so rows list only what follows it.
    const ParsedCommandLine parsed = Cli::parse_command_line(QStringList{"cli"} + args);
    // QCOMPARE leaves the function on a mismatch, so the options are compared only for a line that
    // parsed.
    QCOMPARE(int(parsed.kind), int(ParsedCommandLine::run));
    // QTEST compares with the named column of the current row, so these columns need no QFETCH.
    QTEST(int(parsed.options.command), "command");
    QTEST(parsed.options.yes, "yes");
    QTEST(parsed.options.force_write, "force");
    QTEST(parsed.options.json, "json");
    QTEST(parsed.options.timeout_s, "timeout");
    QTEST(parsed.options.parallel, "parallel");
    QTEST(parsed.options.return_timeout_s, "return_timeout");
}

// The second column is a fragment of the error text, not the whole of it, so wording around the
// fragment can change without breaking a row.
void TestCliOptions::refused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");

    QTest::newRow("no command") << QStringList{} << "no command";
    QTest::newRow("unknown command") << QStringList{"flash"} << "unknown command 'flash'";
    QTest::newRow("two commands") << QStringList{"list", "info"} << "one command only";
    QTest::newRow("unknown option") << QStringList{"list", "--fast"} << "Unknown option";
    QTest::newRow("yes outside a write") << QStringList{"verify", "--yes"} << "--yes";
    QTest::newRow("parallel outside watch")
        << QStringList{"upgrade", "--parallel", "2"} << "--parallel is for watch only";
    // This row and the next sit just outside the range 1 to 64.
    QTest::newRow("parallel zero") << QStringList{"watch", "--parallel", "0"} << "--parallel";
    QTest::newRow("parallel past the most")
        << QStringList{"watch", "--parallel", "65"} << "1 to 64";
    QTest::newRow("negative timeout") << QStringList{"list", "--timeout", "-1"} << "--timeout";
    QTest::newRow("timeout not a number")
        << QStringList{"list", "--timeout", "soon"} << "--timeout";
    QTest::newRow("timeout without value") << QStringList{"list", "--timeout"} << "timeout";
    QTest::newRow("return timeout not a number")
        << QStringList{"upgrade", "--return-timeout", "later"} << "--return-timeout";
    QTest::newRow("quiet and verbose") << QStringList{"list", "-q", "-v"} << "exclude";
    QTest::newRow("dry run of a command that writes nothing")
        << QStringList{"verify", "--dry-run"} << "--dry-run is for upgrade and watch only";
    QTest::newRow("a log folder for a listing")
        << QStringList{"list", "--log-dir", "/tmp/logs"} << "--log-dir is for upgrade";
    // The hex escape ends at the bracket, which is no hex digit, so the value holds a real ESC
    // character followed by [31m, a terminal colour sequence.
    QTest::newRow("a serial with an escape")
        << QStringList{"history", "--serial", "AB\x1b[31m"} << "--serial takes";
    QTest::newRow("an empty serial") << QStringList{"history", "--serial", ""} << "--serial takes";
    QTest::newRow("since outside history")
        << QStringList{"list", "--since", "2026-12-18"} << "for history only";
    QTest::newRow("since no date") << QStringList{"history", "--since", "yesterday"} << "--since";
    // The text has the shape of a date, but February has no 30th, so checking the pattern alone
    // would let it through.
    QTest::newRow("since a day that is none")
        << QStringList{"history", "--since", "2026-02-30"} << "--since";
    QTest::newRow("csv and json") << QStringList{"history", "--csv", "--json"} << "exclude";
    QTest::newRow("a shared history that is no PostgreSQL URI")
        << QStringList{"upgrade", "--history", "mysql://db/units"}
        << "PostgreSQL connection string";
    // The keyword form of a connection string is tried here, and the expected fragment is libpq's
    // own wording for an unknown keyword.
    QTest::newRow("a shared history with a parameter libpq does not know")
        << QStringList{"upgrade", "--history", "host=db.example dbname=units colour=blue"}
        << "invalid connection option \"colour\"";
    // The URI is well formed; what is refused is naming it for history without --shared.
    QTest::newRow("the shared history to history")
        << QStringList{"history", "--history", "postgresql:///units"} << "--history is for";
    QTest::newRow("--shared outside history")
        << QStringList{"list", "--shared"} << "--shared are for history only";
    QTest::newRow("--shared in simulator mode")
        << QStringList{"history", "--shared", "--simulator"} << "simulator mode shares nothing";
}

void TestCliOptions::history_options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QDateTime>("since");
    QTest::addColumn<bool>("csv");

    QTest::newRow("everything") << QStringList{"history"} << "" << QDateTime() << false;
    QTest::newRow("one unit as CSV") << QStringList{"history", "--serial", "3276365C3433", "--csv"}
                                     << "3276365C3433" << QDateTime() << true;
    // A bare date becomes midnight, so records from any time on that day fall on or after it.
    QTest::newRow("a day is its start in UTC")
        << QStringList{"history", "--since", "2026-12-18"} << ""
        << QDateTime(QDate(2026, 12, 18), QTime(0, 0), Qt::UTC) << false;
    QTest::newRow("a time without a zone is UTC")
        << QStringList{"history", "--since", "2026-12-18T14:30"} << ""
        << QDateTime(QDate(2026, 12, 18), QTime(14, 30), Qt::UTC) << false;
    // 14:30 at two hours ahead of UTC is 12:30 UTC. QDateTime equality compares the moment, not
    // the zone it is expressed in.
    QTest::newRow("a time with a zone")
        << QStringList{"history", "--since", "2026-12-18T14:30:00+02:00"} << ""
        << QDateTime(QDate(2026, 12, 18), QTime(12, 30), Qt::UTC) << false;
}

void TestCliOptions::history_options()
{
    QFETCH(QStringList, args);
    const ParsedCommandLine parsed = Cli::parse_command_line(QStringList{"cli"} + args);
    QCOMPARE(int(parsed.kind), int(ParsedCommandLine::run));
    QCOMPARE(int(parsed.options.command), int(Cli::Command::history));
    QTEST(parsed.options.serial, "serial");
    QTEST(parsed.options.since, "since");
    QTEST(parsed.options.csv, "csv");
}

// Besides the row's fragment, every refusal must mention --help, so a new error message has to
// carry that hint too.
void TestCliOptions::refused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    const ParsedCommandLine parsed = Cli::parse_command_line(QStringList{"cli"} + args);
    QCOMPARE(int(parsed.kind), int(ParsedCommandLine::error));
    // On failure this prints the whole message, which shows what the parser said instead.
    QVERIFY2(parsed.text.contains(says), qPrintable(parsed.text));
    QVERIFY(parsed.text.contains("--help"));
}

void TestCliOptions::help_and_version_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("says");

    QTest::newRow("--help") << QStringList{"--help"} << int(ParsedCommandLine::help)
                            << "Exit status:";
    // The word flash alone is refused as an unknown command, so this passes only if help is
    // settled before the command is checked. The two spaces after 130 are part of the match.
    QTest::newRow("-h wins over a bad command")
        << QStringList{"-h", "flash"} << int(ParsedCommandLine::help) << "130  interrupted";
    QTest::newRow("help names the simulator configurations")
        << QStringList{"--help"} << int(ParsedCommandLine::help)
        << "/usr/lib/kelvora-updater/simulator/configs/";
    // The fragment stops after the major number: any 1.x version passes, and a move to 2 needs
    // this row changed.
    QTest::newRow("--version") << QStringList{"--version"} << int(ParsedCommandLine::version)
                               << "kelvora-updater-cli 1.";
}

void TestCliOptions::help_and_version()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    const ParsedCommandLine parsed = Cli::parse_command_line(QStringList{"cli"} + args);
    QTEST(int(parsed.kind), "kind");
    QVERIFY2(parsed.text.contains(says), qPrintable(parsed.text));
}

// This main creates no application object, so parse_command_line has to work without one in these
// tests.
QTEST_APPLESS_MAIN(TestCliOptions)
#include "tst_cli_options.moc"
