// kelvora-updater-cli history, run as a child process on a history file the test makes:
// what it prints as text, JSON lines and CSV, and which records it picks.
#include "cli_process.h"
#include "file_io.h"
#include "group_process.h"
#include "mapped_libraries.h"

#include "history/connection.h"
#include "history/local_store.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace
{

// Stores three records in one history database, then starts the command line program once per
// table row and compares what it prints line by line. initTestCase has to run first: it fills the
// file below the folder in data, and prints_the_records hands that folder to the child as
// XDG_DATA_HOME. The helpers set the fields the records share and put the start 74 seconds before
// the end, so an end at 10:00:00 gives a start at 09:58:46. The last two tests use folders of
// their own and leave the shared one alone.
History::Record record(const QString &serial, const char *step, const QString &result,
                       const QDateTime &ended)
{
    History::Record r;
    r.serial = serial;
    r.product = QStringLiteral("R6 or R6X");
    r.revision_before = QStringLiteral("D2");
    r.step = QString::fromLatin1(step);
    r.result = result;
    r.started = ended.addSecs(-74);
    r.ended = ended;
    r.host = QStringLiteral("bench-3");
    r.front_end = QStringLiteral("cli");
    r.version = QStringLiteral("1.0.0");
    return r;
}

// UTC keeps the expected texts the same on a machine set to another time zone.
QDateTime at(int day, int hour)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, 0), Qt::UTC);
}

} // namespace

class TestCliHistory : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void prints_the_records_data();
    void prints_the_records();
    void a_reader_that_stops_early_data();
    void a_reader_that_stops_early();
    void no_file_yet_is_an_empty_history();
    void shared_history_out_of_reach();
    void libpq_only_for_a_shared_history_data();
    void libpq_only_for_a_shared_history();
    void an_unusable_file_is_said_so_data();
    void an_unusable_file_is_said_so();

  private:
    // Lives as long as the test object, so the database is there for the child runs, and is
    // removed with it.
    QTemporaryDir data;
};

void TestCliHistory::initTestCase()
{
    QVERIFY(data.isValid());
    History::Connection connection(QStringLiteral("QSQLITE"));
    QSqlDatabase db = connection.db();
    // This has to be the path the child derives from XDG_DATA_HOME. An empty string means the file
    // was opened; a failure comes back as text, which QCOMPARE then shows.
    QCOMPARE(History::open_local(db, data.filePath("kelvora-updater/history.sqlite")), QString());
    // The order of these three matters: added to a new file one after another, they get the ids 1,
    // 2 and 3 that the CSV and JSON rows expect.
    History::Record judged = record("AA01", History::Step::judged, "other_revision", at(17, 9));
    History::Record written = record("AA01", History::Step::write, "written", at(17, 10));
    // The other two records have no later revision and no hash, and so show how empty fields come
    // out: no arrow in the text, nothing between the commas in CSV, empty strings in JSON.
    written.revision_after = QStringLiteral("D3");
    written.image_sha256 = QString(64, QLatin1Char('c'));
    History::Record refused = record("BB02", History::Step::refusal, "refused", at(18, 11));
    // What a unit says is shown, never acted on.
    refused.product = QStringLiteral("K5\x1b[31m");
    // The comma and the quotes make this field a test of CSV quoting.
    refused.reason = QStringLiteral("another product, \"K5\"");
    for (History::Record *r : {&judged, &written, &refused})
        QCOMPARE(History::add_local(db, r, false), QString());
}

void TestCliHistory::prints_the_records_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("all as text") << QStringList{}
                                 << QStringList{
                                        "2026-12-17T09:00:00.000Z  AA01  R6 or R6X  judged  "
                                        "other_revision  D2  on bench-3, cli 1.0.0",
                                        "2026-12-17T10:00:00.000Z  AA01  R6 or R6X  write  written"
                                        "  D2 -> D3  on bench-3, cli 1.0.0",
                                        "2026-12-18T11:00:00.000Z  BB02  K5\\x1b[31m  refusal  "
                                        "refused  D2  (another product, \"K5\")  on bench-3, cli "
                                        "1.0.0"};
    QTest::newRow("one unit since a day as CSV")
        << QStringList{"--serial", "AA01", "--since", "2026-12-17T09:30:00Z", "--csv"}
        << QStringList{"id,serial,product,revision_before,revision_after,step,result,reason,"
                       "started_utc,ended_utc,host,front_end,program_version,image_sha256",
                       "2,AA01,\"R6 or R6X\",D2,D3,write,written,,2026-12-17T09:58:46.000Z,"
                       "2026-12-17T10:00:00.000Z,bench-3,cli,1.0.0," +
                           QString(64, 'c')};
    QTest::newRow("quotes in CSV are doubled")
        << QStringList{"--serial", "BB02", "--csv"}
        << QStringList{"id,serial,product,revision_before,revision_after,step,result,reason,"
                       "started_utc,ended_utc,host,front_end,program_version,image_sha256",
                       "3,BB02,K5\\x1b[31m,D2,,refusal,refused,\"another product, \"\"K5\"\"\","
                       "2026-12-18T10:58:46.000Z,2026-12-18T11:00:00.000Z,bench-3,cli,1.0.0,"};
    QTest::newRow("a day as JSON")
        << QStringList{"--since", "2026-12-18", "--json"}
        << QStringList{"{\"ended_utc\":\"2026-12-18T11:00:00.000Z\",\"event\":\"record\","
                       "\"front_end\":\"cli\",\"host\":\"bench-3\",\"id\":3,\"image_sha256\":"
                       "\"\",\"message\":\"2026-12-18T11:00:00.000Z  BB02  K5\\\\x1b[31m  refusal  "
                       "refused  D2  (another product, \\\"K5\\\")  on bench-3, cli 1.0.0\","
                       "\"product\":\"K5\\u001b[31m\",\"program_version\":\"1.0.0\",\"reason\":"
                       "\"another product, \\\"K5\\\"\",\"result\":\"refused\",\"revision\":"
                       "\"D2\",\"revision_after\":\"\",\"revision_before\":\"D2\",\"serial\":"
                       "\"BB02\",\"started_utc\":\"2026-12-18T10:58:46.000Z\",\"step\":"
                       "\"refusal\"}"};
    QTest::newRow("a unit never seen") << QStringList{"--serial", "CC03"} << QStringList{};
}

void TestCliHistory::prints_the_records()
{
    QFETCH(QStringList, args);
    const cli_process::Run run =
        cli_process::run(QStringList{"history"} + args,
                         cli_process::environment(QProcessEnvironment::systemEnvironment(),
                                                  {{"XDG_DATA_HOME", data.path()}}));
    QVERIFY2(run.exit_code == 0, run.err.constData());
    QString out = QString::fromUtf8(run.out);
    if (args.contains("--json")) {
        // Lines like every other of the front end's, with the time they were written.
        cli_process::check_against_schema(run.out);
        out.remove(QRegularExpression(",\"time\":\"[^\"]+\""));
    }
    QStringList lines = out.split('\n');
    QCOMPARE(lines.takeLast(), QString());
    QTEST(lines, "lines");
}

void TestCliHistory::a_reader_that_stops_early_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("text") << QString();
    QTest::newRow("CSV") << "--csv";
    QTest::newRow("JSON") << "--json";
}

// More records than a pipe holds, read by `head -n 1`: the front end ends quietly with 0
// when its reader has gone, never by SIGPIPE, so a script under pipefail goes on.
void TestCliHistory::a_reader_that_stops_early()
{
    QFETCH(QString, format);
    static QTemporaryDir many;
    static bool filled = false;
    if (!filled) {
        QVERIFY(many.isValid());
        History::Connection connection(QStringLiteral("QSQLITE"));
        QSqlDatabase db = connection.db();
        QCOMPARE(History::open_local(db, many.filePath("kelvora-updater/history.sqlite")),
                 QString());
        for (int i = 0; i < 1000; ++i) {
            History::Record r =
                record(QString("S%1").arg(i, 4, 10, QChar('0')), History::Step::judged,
                       "other_revision", at(17, 9).addSecs(i));
            QCOMPARE(History::add_local(db, &r, false), QString());
        }
        filled = true;
    }
    GroupProcess shell;
    shell.setProcessEnvironment(cli_process::environment(QProcessEnvironment::systemEnvironment(),
                                                         {{"XDG_DATA_HOME", many.path()}}));
    shell.setStandardInputFile(QProcess::nullDevice());
    shell.start("bash", {"-c", "set -o pipefail; \"$0\" history $1 | head -n 1",
                         cli_process::executable(), format});
    QVERIFY(shell.waitForFinished(60000));
    QCOMPARE(shell.readAllStandardOutput().count('\n'), 1);
    QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError().constData());
}

void TestCliHistory::no_file_yet_is_an_empty_history()
{
    QTemporaryDir empty;
    const cli_process::Run run = cli_process::run(
        {"history"}, cli_process::environment(QProcessEnvironment::systemEnvironment(),
                                              {{"XDG_DATA_HOME", empty.path()}}));
    QCOMPARE(run.exit_code, 0);
    QCOMPARE(run.out, QByteArray());
    // Reading makes no file.
    QVERIFY(QDir(empty.path()).isEmpty());
}

// A server that cannot be reached is said so, with an exit code of its own, and without the
// password.
void TestCliHistory::shared_history_out_of_reach()
{
    const QProcessEnvironment env = cli_process::environment(
        QProcessEnvironment::systemEnvironment(), {{"XDG_DATA_HOME", data.path()}});
    const cli_process::Run run = cli_process::run(
        {"history", "--shared", "--history", "postgresql://bench:s3cret@127.0.0.1:1/units"}, env);
    QCOMPARE(run.exit_code, 13);
    QVERIFY2(run.err.contains("the shared history postgresql://bench:***@127.0.0.1:1/units cannot "
                              "be read"),
             run.err.constData());
    QVERIFY2(!run.err.contains("s3cret"), run.err.constData());
    QCOMPARE(run.out, QByteArray());
    // Without a database to read, nothing is guessed.
    QTemporaryDir config;
    QProcessEnvironment bare = env;
    bare.insert("XDG_CONFIG_HOME", config.path());
    const cli_process::Run unset = cli_process::run({"history", "--shared"}, bare);
    QCOMPARE(unset.exit_code, 1);
    QVERIFY2(unset.err.contains("no shared history is set"), unset.err.constData());
}

void TestCliHistory::libpq_only_for_a_shared_history_data()
{
    QTest::addColumn<QStringList>("history");
    QTest::addColumn<bool>("loaded");
    QTest::newRow("none: libpq stays out") << QStringList{} << false;
    QTest::newRow("one given: libpq checks its string")
        << QStringList{"--history", "postgresql://bench@127.0.0.1:1/units"} << true;
}

// libpq and the libraries it brings cost every start that loads them; a front end without a
// shared history maps none of them. It is looked at while it waits for units, after one
// dry run.
void TestCliHistory::libpq_only_for_a_shared_history()
{
    QFETCH(QStringList, history);
    QFETCH(bool, loaded);
    QTemporaryDir home;
    GroupProcess cli;
    cli.setProcessEnvironment(cli_process::environment(
        QProcessEnvironment::systemEnvironment(),
        {{"XDG_DATA_HOME", home.filePath("data")}, {"XDG_CONFIG_HOME", home.filePath("config")}}));
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(cli_process::executable(),
              history + QStringList{"--simulator", "watch", "--dry-run"});
    QVERIFY(cli.waitForStarted(10000));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("(dry run)"), 60000);
    const QSet<QString> libraries = mapped_libraries(cli.processId());
    cli.terminate();
    QVERIFY(cli.waitForFinished(30000));
    QVERIFY2(std::any_of(libraries.begin(), libraries.end(),
                         [](const QString &name) { return name.startsWith("libQt5Core.so"); }),
             "the front end's maps were not read");
    QCOMPARE(holds_libpq(libraries), loaded);
    // A dry run records nothing and finds no history file: it loads no SQL driver either.
    QVERIFY2(!libraries.contains("libqsqlite.so"),
             qPrintable(QStringList(libraries.values()).join(' ')));
    QVERIFY(!QFileInfo::exists(home.filePath("data")));
    QCOMPARE(cli.exitCode(), 0);
}

void TestCliHistory::an_unusable_file_is_said_so_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("damaged") << "damaged"
                             << "cannot be read: file is not a database";
    QTest::newRow("a link to another file") << "link"
                                            << "is a symbolic link";
}

// With an exit code of its own, and the file left as it is: reading mends nothing.
void TestCliHistory::an_unusable_file_is_said_so()
{
    QFETCH(QString, kind);
    QTemporaryDir home;
    QVERIFY(QDir().mkpath(home.filePath("kelvora-updater")));
    const QString path = home.filePath("kelvora-updater/history.sqlite");
    const QString other = home.filePath("other");
    QFile file(kind == "link" ? other : path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    if (kind == "link")
        QVERIFY(QFile::link(other, path));
    const cli_process::Run run = cli_process::run(
        {"history"}, cli_process::environment(QProcessEnvironment::systemEnvironment(),
                                              {{"XDG_DATA_HOME", home.path()}}));
    QCOMPARE(run.exit_code, 11);
    QFETCH(QString, why);
    QVERIFY2(run.err.contains(why.toUtf8()), run.err.constData());
    QCOMPARE(
        QDir(home.filePath("kelvora-updater")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList{"history.sqlite"});
    QCOMPARE(read_file(kind == "link" ? other : path), QByteArray(4096, 'x'));
}

QTEST_GUILESS_MAIN(TestCliHistory)
#include "tst_cli_history.moc"
