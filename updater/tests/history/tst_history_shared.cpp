// The history benches share: a real PostgreSQL server of the test's own. Programs record
// into it at once, also across a stop of the server; each record arrives once, in order.
#include "history/connection.h"
#include "pg_cluster.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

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

  private:
    // Through psql, apart from the program's own way of connecting.
    QString pg_rows(const QString &sql) const
    {
        QProcess psql;
        psql.start(QStringLiteral("psql"),
                   {"-X", "-q", "-A", "-t", "-d", cluster->url(), "-c", sql});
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

QTEST_GUILESS_MAIN(TestHistoryShared)
#include "tst_history_shared.moc"
