// The history benches share: a real PostgreSQL server of the test's own. Programs record
// into it at once, also across a stop of the server; each record arrives once, in order.
#include "history/connection.h"
#include "pg_cluster.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <csignal>

namespace
{

QString writer()
{
    return QStringLiteral(HISTORY_WRITER);
}

// Rows of a plain query on an SQLite file, each as its columns joined by '|'.
QStringList rows(const QString &path, const QString &sql)
{
    History::Connection connection(QStringLiteral("QSQLITE"));
    QSqlDatabase db = connection.db();
    db.setDatabaseName(path);
    if (!db.open())
        return {QStringLiteral("error: ") + History::error_text(db.lastError())};
    QSqlQuery query(db);
    if (!query.exec(sql))
        return {QStringLiteral("error: ") + History::error_text(query)};
    QStringList list;
    while (query.next()) {
        QStringList columns;
        for (int i = 0; i < query.record().count(); ++i)
            columns << query.value(i).toString();
        list << columns.join(QLatin1Char('|'));
    }
    return list;
}

void write_gate(const QString &path)
{
    QFile gate(path);
    QVERIFY(gate.open(QIODevice::WriteOnly));
}

struct Writer {
    QProcess process;
    QByteArray out;
    QByteArray err;
    void start(const QStringList &args) { process.start(writer(), args); }
    bool printed(const QByteArray &line)
    {
        out += process.readAllStandardOutput();
        return out.split('\n').contains(line);
    }
    bool warned(const QByteArray &text)
    {
        err += process.readAllStandardError();
        return err.contains(text);
    }
    ~Writer()
    {
        if (!QTest::currentTestFailed())
            return;
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        qInfo("writer's output:\n%s\n%s", out.constData(), err.constData());
        process.kill();
        process.waitForFinished();
    }
    int finish()
    {
        if (!process.waitForFinished(60000))
            return -1;
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
};

} // namespace

class TestHistoryShared : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void records_arrive_once_and_in_order_data();
    void records_arrive_once_and_in_order();
    void password_never_reaches_the_log();
    void records_wait_while_libpq_cannot_be_loaded();
    void connection_strings_libpq_takes_data();
    void connection_strings_libpq_takes();
    void a_server_that_stops_answering_holds_nobody_up();
    void a_promoted_standby_takes_over();
    void times_are_times_data();
    void times_are_times();

  private:
    // Through psql, apart from the program's own way of connecting.
    QString pg_rows(const QString &sql, const PgCluster *on = nullptr) const
    {
        QProcess psql;
        psql.start(QStringLiteral("psql"),
                   {"-X", "-q", "-A", "-t", "-d", (on ? on : cluster.get())->url(), "-c", sql});
        if (!psql.waitForFinished(30000))
            return QStringLiteral("error: psql did not end");
        const QString out = QString::fromLocal8Bit(psql.readAllStandardOutput()).trimmed();
        return psql.exitCode() == 0 ? out
                                    : QStringLiteral("error: ") +
                                          QString::fromLocal8Bit(psql.readAllStandardError());
    }
    std::unique_ptr<PgCluster> cluster;
};

void TestHistoryShared::initTestCase()
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        QFAIL("Qt's PostgreSQL driver is missing: run scripts/bootstrap test");
    if (QStandardPaths::findExecutable(QStringLiteral("psql")).isEmpty())
        QFAIL("psql is missing: run scripts/bootstrap test");
    cluster = std::make_unique<PgCluster>();
    const QString why = cluster->create();
    if (!why.isEmpty()) {
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL(qPrintable(why));
        QSKIP(qPrintable(why));
    }
    QVERIFY(cluster->start());
}

void TestHistoryShared::records_arrive_once_and_in_order_data()
{
    QTest::addColumn<bool>("one_file");
    QTest::newRow("two benches, a file each") << false;
    QTest::newRow("two programs on one bench") << true;
}

// Two programs record three steps each, the server stops, each records three more while it
// is away, and the server comes back while they still run.
void TestHistoryShared::records_arrive_once_and_in_order()
{
    QFETCH(bool, one_file);
    QTemporaryDir local;
    QVERIFY(local.isValid());
    const QString table = QStringLiteral("unit_history");
    // Each row starts a new database for the next one.
    pg_rows(QStringLiteral("drop table if exists unit_history, history_schema"));

    Writer writers[2];
    for (int i = 0; i < 2; ++i) {
        const QString file = local.filePath(QStringLiteral("bench%1.sqlite").arg(one_file ? 0 : i));
        writers[i].start({"--db", file, "--url", cluster->url(), "--retry", "100", "--serial",
                          QStringLiteral("SERIAL%1").arg(i), "--batches", "3,3,0", "--gate",
                          local.filePath("server stopped"), "--gate",
                          local.filePath("all arrived")});
    }
    for (Writer &w : writers)
        QTRY_VERIFY_WITH_TIMEOUT(w.printed("recorded 3"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from " + table), QString("6"), 20000);

    QVERIFY(cluster->stop());
    QFile gate(local.filePath("server stopped"));
    QVERIFY(gate.open(QIODevice::WriteOnly));
    gate.close();
    for (Writer &w : writers) {
        QTRY_VERIFY_WITH_TIMEOUT(w.printed("recorded 6"), 20000);
        // The steps were taken without the server, and the program tried and said so.
        QTRY_VERIFY_WITH_TIMEOUT(w.warned("cannot be reached"), 20000);
    }
    QVERIFY(cluster->start());
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from " + table), QString("12"), 20000);
    QFile all_arrived(local.filePath("all arrived"));
    QVERIFY(all_arrived.open(QIODevice::WriteOnly));
    all_arrived.close();
    for (Writer &w : writers)
        QCOMPARE(w.finish(), 0);
    QVERIFY2(!writers[0].err.contains("s3cret"), writers[0].err.constData());

    // In arrival order, each bench file's records are its own numbers 1, 2, ... once each.
    const QStringList origins =
        pg_rows("select distinct origin from unit_history order by origin").split('\n');
    QCOMPARE(origins.size(), one_file ? 1 : 2);
    for (const QString &origin : origins) {
        QStringList expected;
        for (int n = 1; n <= (one_file ? 12 : 6); ++n)
            expected << QString::number(n);
        QCOMPARE(pg_rows(QStringLiteral("select origin_id from unit_history where origin = '%1' "
                                        "order by id")
                             .arg(origin))
                     .split('\n'),
                 expected);
    }
    // And each program's own steps in the order it took them.
    for (int i = 0; i < 2; ++i) {
        QStringList expected;
        for (int n = 1; n <= 6; ++n)
            expected << QStringLiteral("step %1|judged|R6 or R6X|D2|cli|test").arg(n);
        QCOMPARE(pg_rows(QStringLiteral("select result, step, product, revision_before, "
                                        "front_end, program_version from unit_history "
                                        "where serial = 'SERIAL%1' order by id")
                             .arg(i))
                     .split('\n'),
                 expected);
    }
    // Nothing is left waiting in the local files.
    for (int i = 0; i < (one_file ? 1 : 2); ++i)
        QCOMPARE(rows(local.filePath(QStringLiteral("bench%1.sqlite").arg(i)),
                      "select count(*) from history_outbox"),
                 QStringList{"0"});
}

void TestHistoryShared::password_never_reaches_the_log()
{
    QTemporaryDir local;
    QVERIFY(local.isValid());
    Writer w;
    // Nothing listens on port 1: the server cannot be reached at once.
    w.start({"--db", local.filePath("h.sqlite"), "--url",
             "postgresql://bench:s3cret@127.0.0.1:1/history", "--batches", "2,1", "--gate",
             local.filePath("warned")});
    QTRY_VERIFY_WITH_TIMEOUT(w.warned("cannot be reached"), 20000);
    QFile gate(local.filePath("warned"));
    QVERIFY(gate.open(QIODevice::WriteOnly));
    gate.close();
    QCOMPARE(w.finish(), 0);
    QVERIFY2(!w.err.contains("s3cret"), w.err.constData());
    QVERIFY2(w.err.contains("postgresql://bench:***@127.0.0.1:1/history"), w.err.constData());
    // The records wait, and none holds the credentials.
    QCOMPARE(rows(local.filePath("h.sqlite"), "select count(*) from history_outbox"),
             QStringList{"3"});
    QCOMPARE(rows(local.filePath("h.sqlite"),
                  "select count(*) from unit_history where serial || product || step || result || "
                  "reason || host || front_end like '%s3cret%'"),
             QStringList{"0"});
}

// libpq is loaded only for a shared history; one that cannot be is said so in one line and
// the records wait as for a server out of reach, though this one can be reached.
void TestHistoryShared::records_wait_while_libpq_cannot_be_loaded()
{
    QTemporaryDir local;
    pg_rows(QStringLiteral("drop table if exists unit_history, history_schema"));
    const QString db = local.filePath("h.sqlite");
    Writer w;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_LIBRARY_PATH", QStringLiteral(NO_LIBPQ_DIR));
    w.process.setProcessEnvironment(env);
    w.start({"--db", db, "--url", cluster->url(), "--batches", "2,1", "--gate",
             local.filePath("warned")});
    QTRY_VERIFY_WITH_TIMEOUT(w.warned("records wait in"), 20000);
    write_gate(local.filePath("warned"));
    QCOMPARE(w.finish(), 0);
    const QList<QByteArray> said = w.err.split('\n');
    QVERIFY2(std::any_of(said.begin(), said.end(),
                         [](const QByteArray &line) {
                             return line.contains("cannot be reached: libpq cannot be loaded "
                                                  "(Debian's libpq5): ") &&
                                    line.contains("records wait in");
                         }),
             w.err.constData());
    QCOMPARE(rows(db, "select count(*) from history_outbox"), QStringList{"3"});

    // With libpq back, the next run sends them.
    Writer next;
    next.start({"--db", db, "--url", cluster->url(), "--batches", "0,0", "--gate",
                local.filePath("sent")});
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from unit_history"), QString("3"), 20000);
    write_gate(local.filePath("sent"));
    QCOMPARE(next.finish(), 0);
}

void TestHistoryShared::connection_strings_libpq_takes_data()
{
    QTest::addColumn<QString>("form"); // DIR: the socket folder, USER: the user
    QTest::newRow("key=value pairs") << "host=DIR user=USER dbname=postgres";
    QTest::newRow("a URI with a percent-encoded socket folder")
        << "postgresql://USER@ENCODED/postgres";
    QTest::newRow("several hosts, the first gone, a primary wanted")
        << "host=/nonexistent,DIR port=5432,5432 user=USER dbname=postgres "
           "target_session_attrs=read-write";
    QTest::newRow("options with spaces and quotes")
        << "host=DIR user=USER dbname=postgres options='-c search_path=public' "
           "application_name='bench \\'3\\''";
}

// Whatever form libpq takes reaches the server: the string goes to libpq's own parser.
void TestHistoryShared::connection_strings_libpq_takes()
{
    QFETCH(QString, form);
    QTemporaryDir local;
    pg_rows(QStringLiteral("drop table if exists unit_history, history_schema"));
    const QString url =
        QString(form)
            .replace("ENCODED", QString::fromLatin1(QUrl::toPercentEncoding(cluster->socket_dir())))
            .replace("DIR", cluster->socket_dir())
            .replace("USER", cluster->user());
    Writer w;
    w.start({"--db", local.filePath("h.sqlite"), "--url", url, "--batches", "2,0", "--gate",
             local.filePath("arrived")});
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from unit_history"), QString("2"), 20000);
    write_gate(local.filePath("arrived"));
    QCOMPARE(w.finish(), 0);
    QVERIFY2(!w.err.contains("cannot be reached") && !w.err.contains("not used"),
             w.err.constData());
}

// The server's backend stops mid-run (SIGSTOP: the connection stays up, nothing answers):
// the program ends within moments of its work, and the records still waiting are sent by
// the next run.
void TestHistoryShared::a_server_that_stops_answering_holds_nobody_up()
{
    QTemporaryDir local;
    pg_rows(QStringLiteral("drop table if exists unit_history, history_schema"));
    const QString db = local.filePath("h.sqlite");
    Writer first;
    first.start({"--db", db, "--url", cluster->url(), "--batches", "2,2", "--gate",
                 local.filePath("stopped")});
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from unit_history"), QString("2"), 20000);
    const QString backend =
        pg_rows("select pid from pg_stat_activity where application_name = 'kelvora-updater'");
    QVERIFY2(backend.toLongLong() > 0, qPrintable(backend));
    QVERIFY(::kill(pid_t(backend.toLongLong()), SIGSTOP) == 0);
    QElapsedTimer clock;
    clock.start();
    write_gate(local.filePath("stopped"));
    const int code = first.finish();
    const qint64 took = clock.elapsed();
    ::kill(pid_t(backend.toLongLong()), SIGCONT);
    QCOMPARE(code, 0);
    QVERIFY2(took < 5000, qPrintable(QString::number(took)));
    QCOMPARE(rows(db, "select count(*) from history_outbox"), QStringList{"2"});

    Writer next;
    next.start({"--db", db, "--url", cluster->url(), "--batches", "0,0", "--gate",
                local.filePath("sent")});
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from unit_history"), QString("4"), 20000);
    write_gate(local.filePath("sent"));
    QCOMPARE(next.finish(), 0);
    QCOMPARE(pg_rows("select origin_id from unit_history order by id").split('\n'),
             (QStringList{"1", "2", "3", "4"}));
}

// Two programs write through a string naming a primary and its streaming standby, with
// target_session_attrs=read-write; the primary stops, the standby is promoted while they
// record: every record arrives once and in order, on the new primary.
void TestHistoryShared::a_promoted_standby_takes_over()
{
    // A server of its own: the promoted standby takes the primary's place for good.
    PgCluster primary;
    if (const QString why = primary.create(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QVERIFY(primary.start());
    PgCluster standby;
    if (const QString why = standby.create_standby_of(primary); !why.isEmpty())
        QFAIL(qPrintable(why));
    QVERIFY(standby.start());
    QTemporaryDir local;
    const QString url = QStringLiteral("host=%1,%2 user=%3 dbname=postgres "
                                       "target_session_attrs=read-write")
                            .arg(primary.socket_dir(), standby.socket_dir(), primary.user());

    Writer writers[2];
    for (int i = 0; i < 2; ++i)
        writers[i].start({"--db", local.filePath(QStringLiteral("bench%1.sqlite").arg(i)), "--url",
                          url, "--retry", "100", "--serial", QStringLiteral("SERIAL%1").arg(i),
                          "--batches", "3,3,0", "--gate", local.filePath("primary stopped"),
                          "--gate", local.filePath("all arrived")});
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from unit_history", &primary), QString("6"),
                              20000);
    // What the primary took has reached the standby before the primary goes.
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from unit_history", &standby), QString("6"),
                              20000);
    QVERIFY(primary.stop());
    write_gate(local.filePath("primary stopped"));
    for (Writer &w : writers) {
        QTRY_VERIFY_WITH_TIMEOUT(w.printed("recorded 6"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(w.warned("cannot be reached"), 20000);
    }
    QVERIFY(standby.promote());
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from unit_history", &standby), QString("12"),
                              30000);
    write_gate(local.filePath("all arrived"));
    for (Writer &w : writers)
        QCOMPARE(w.finish(), 0);
    QStringList expected;
    for (int n = 1; n <= 6; ++n)
        expected << QString::number(n);
    const QStringList origins =
        pg_rows("select distinct origin from unit_history", &standby).split('\n');
    QCOMPARE(origins.size(), 2);
    for (const QString &origin : origins)
        QCOMPARE(pg_rows(QStringLiteral("select origin_id from unit_history where origin = '%1' "
                                        "order by id")
                             .arg(origin),
                         &standby)
                     .split('\n'),
                 expected);
}

void TestHistoryShared::times_are_times_data()
{
    QTest::addColumn<bool>("first_version"); // the tables were made by the first version
    QTest::newRow("a new database") << false;
    QTest::newRow("a database of the first version, migrated") << true;
}

// The server keeps times as times (timestamptz): it compares and sorts them in any zone.
void TestHistoryShared::times_are_times()
{
    QFETCH(bool, first_version);
    QTemporaryDir local;
    pg_rows(QStringLiteral("drop table if exists unit_history, history_schema"));
    if (first_version) {
        QCOMPARE(pg_rows("create table history_schema (version integer not null); "
                         "insert into history_schema values (1); "
                         "create table unit_history (id bigserial primary key, origin text not "
                         "null, origin_id bigint not null, serial text not null, product text not "
                         "null default '', revision_before text not null default '', "
                         "revision_after text not null default '', step text not null, result "
                         "text not null default '', reason text not null default '', started_utc "
                         "text not null default '', ended_utc text not null default '', host text "
                         "not null default '', front_end text not null default '', "
                         "program_version text not null default '', image_sha256 text not null "
                         "default '', unique (origin, origin_id)); "
                         "insert into unit_history (origin, origin_id, serial, step, started_utc) "
                         "values ('old', 1, 'OLD1', 'judged', '2026-12-18T23:40:12.345Z')"),
                 QString());
    }
    Writer w;
    w.start({"--db", local.filePath("h.sqlite"), "--url", cluster->url(), "--batches", "1,0",
             "--gate", local.filePath("arrived")});
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from unit_history where origin_id = 1 and "
                                      "origin <> 'old'"),
                              QString("1"), 20000);
    write_gate(local.filePath("arrived"));
    QCOMPARE(w.finish(), 0);
    QCOMPARE(pg_rows("select string_agg(data_type, ',' order by column_name) from "
                     "information_schema.columns where table_name = 'unit_history' and "
                     "column_name in ('started_utc', 'ended_utc')"),
             QString("timestamp with time zone,timestamp with time zone"));
    QCOMPARE(pg_rows("select version from history_schema"), QString("2"));
    QCOMPARE(pg_rows("select count(*) from unit_history where ended_utc > now() - interval '1 "
                     "minute' and started_utc <= ended_utc"),
             QString("1"));
    if (first_version)
        QCOMPARE(pg_rows("select to_char(started_utc at time zone 'UTC', "
                         "'YYYY-MM-DD HH24:MI:SS.MS') from unit_history where origin = 'old'"),
                 QString("2026-12-18 23:40:12.345"));
}

QTEST_GUILESS_MAIN(TestHistoryShared)
#include "tst_history_shared.moc"
