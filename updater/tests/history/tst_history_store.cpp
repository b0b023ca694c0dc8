// The history on this machine: what lands in the SQLite file (read back with plain SQL,
// not through the program's reader), and files that cannot take it.
#include "file_io.h"
#include "history/connection.h"
#include "history/local_store.h"
#include "history/record.h"
#include "history/recorder.h"
#include "log_capture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

History::Record step(const QString &serial, const char *kind, const QString &result)
{
    History::Record record;
    record.serial = serial;
    record.product = QStringLiteral("R6 or R6X");
    record.revision_before = QStringLiteral("D2");
    record.step = QString::fromLatin1(kind);
    record.result = result;
    return record;
}

// Rows of a plain query on the file at `path`, each as its columns joined by '|'.
QStringList rows(const QString &path, const QString &sql)
{
    History::Connection connection(QStringLiteral("QSQLITE"));
    QSqlDatabase db = connection.db();
    db.setDatabaseName(path);
    if (!db.open())
        return {QStringLiteral("cannot open")};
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

int count_of(const QStringList &lines, const QString &text)
{
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.contains(text); }));
}

QString writer()
{
    return QStringLiteral(HISTORY_WRITER);
}

} // namespace

class TestHistoryStore : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void steps_are_committed_as_they_happen();
    void last_record_is_the_newest_of_that_unit();
    void a_new_file_has_the_first_versions_columns();
    void a_later_version_is_left_alone();
    void unusable_file_warns_once_and_stops_nothing();
    void damaged_file_is_set_aside();
    void a_link_is_refused();
    void passing_lock_loses_nothing_data();
    void passing_lock_loses_nothing();
    void one_connection_per_process();
    void file_system_refuses_the_writes_data();
    void file_system_refuses_the_writes();
    void passwords_are_masked_data();
    void passwords_are_masked();

  private:
    QTemporaryDir dir;
};

void TestHistoryStore::initTestCase()
{
    QVERIFY(dir.isValid());
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
        QFAIL("Qt's SQLite driver is missing: run scripts/bootstrap test");
}

void TestHistoryStore::steps_are_committed_as_they_happen()
{
    const QString path = dir.filePath(QStringLiteral("steps/history.sqlite"));
    History::Setup setup;
    setup.local_path = path;
    setup.front_end = QStringLiteral("cli");
    setup.version = QStringLiteral("1.2.3");
    setup.image_sha256 = QString(64, QLatin1Char('b'));
    History::Recorder recorder(setup);
    QCOMPARE(recorder.problem(), QString());

    History::Record judged =
        step(QStringLiteral("AA01"), History::Step::judged, QStringLiteral("other_revision"));
    judged.started = QDateTime(QDate(2026, 12, 18), QTime(23, 40, 12, 345), Qt::UTC);
    recorder.record(judged);
    // Seen by another connection before the program goes on: committed, not just buffered.
    QCOMPARE(rows(path, "select serial, step, result, started_utc, host, front_end, "
                        "program_version, image_sha256 from unit_history"),
             QStringList{QStringLiteral("AA01|judged|other_revision|2026-12-18T23:40:12.345Z|%1|"
                                        "cli|1.2.3|")
                             .arg(QSysInfo::machineHostName())});

    History::Record write =
        step(QStringLiteral("AA01"), History::Step::write, QStringLiteral("write_failed"));
    write.revision_after = QStringLiteral("D3");
    write.reason = QStringLiteral("dfu-util: Error during download");
    recorder.record(write);
    QCOMPARE(rows(path, "select step, revision_before, revision_after, reason, image_sha256 from "
                        "unit_history order by id"),
             (QStringList{"judged|D2|||",
                          "write|D2|D3|dfu-util: Error during download|" + QString(64, 'b')}));
    QCOMPARE(rows(path, "pragma journal_mode"), QStringList{"wal"});
    QCOMPARE(rows(path, "select version from history_schema"),
             QStringList{QString::number(History::local_schema_version)});
    // Nothing is queued for a shared database that is not set.
    QCOMPARE(rows(path, "select count(*) from history_outbox"), QStringList{"0"});
}

// Files made by the first version hold this table: one made now, whatever the columns are
// declared as today, must hold the same, so that later migrations find what they expect.
void TestHistoryStore::a_new_file_has_the_first_versions_columns()
{
    const QString path = dir.filePath(QStringLiteral("columns/history.sqlite"));
    History::Setup setup;
    setup.local_path = path;
    History::Recorder recorder(setup);
    QCOMPARE(recorder.problem(), QString());
    QCOMPARE(
        rows(path, "select sql from sqlite_master where name = 'unit_history'"),
        QStringList{"CREATE TABLE unit_history (id integer primary key autoincrement, serial text "
                    "not null, product text not null default '', revision_before text not null "
                    "default '', revision_after text not null default '', step text not null, "
                    "result text not null default '', reason text not null default '', "
                    "started_utc text not null default '', ended_utc text not null default '', "
                    "host text not null default '', front_end text not null default '', "
                    "program_version text not null default '', image_sha256 text not null default "
                    "'')"});
    QStringList header{"id"};
    for (const QString &column : History::record_columns())
        header << column;
    QCOMPARE(rows(path, "select group_concat(name, ',') from pragma_table_info('unit_history')"),
             QStringList{header.join(',')});
}

void TestHistoryStore::last_record_is_the_newest_of_that_unit()
{
    History::Setup setup;
    setup.local_path = dir.filePath(QStringLiteral("last/history.sqlite"));
    History::Recorder recorder(setup);
    recorder.record(step("BB01", History::Step::judged, "other_revision"));
    recorder.record(step("BB02", History::Step::judged, "blank_record"));
    recorder.record(step("BB01", History::Step::verification, "verified"));
    recorder.record(step("BB02", History::Step::refusal, "refused"));

    History::Record last;
    QVERIFY(recorder.last_record(QStringLiteral("BB01"), &last));
    QCOMPARE(last.step, QString("verification"));
    QCOMPARE(last.result, QString("verified"));
    QVERIFY(last.ended.isValid());
    QVERIFY(!recorder.last_record(QStringLiteral("BB03"), &last));
}

void TestHistoryStore::a_later_version_is_left_alone()
{
    const QString path = dir.filePath(QStringLiteral("later.sqlite"));
    {
        History::Connection connection(QStringLiteral("QSQLITE"));
        QSqlDatabase db = connection.db();
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec("create table history_schema (version integer not null)"));
        QVERIFY(query.exec("insert into history_schema values (99)"));
    }
    LogCapture log;
    History::Setup setup;
    setup.local_path = path;
    History::Recorder recorder(setup);
    recorder.record(step("CC01", History::Step::judged, "other_revision"));
    recorder.record(step("CC01", History::Step::judged, "other_revision"));
    QVERIFY2(recorder.problem().contains("later version"), qPrintable(recorder.problem()));
    QCOMPARE(count_of(log.lines(), "Steps wait to be recorded"), 1);
    QCOMPARE(rows(path, "select version from history_schema"), QStringList{"99"});
    QCOMPARE(rows(path, "select count(*) from sqlite_master where name = 'unit_history'"),
             QStringList{"0"});
}

// A folder where the file belongs: the steps wait, the log says so once, nothing stops.
void TestHistoryStore::unusable_file_warns_once_and_stops_nothing()
{
    const QString path = dir.filePath(QStringLiteral("folder.sqlite"));
    QVERIFY(QDir().mkpath(path));
    LogCapture log;
    History::Setup setup;
    setup.local_path = path;
    History::Recorder recorder(setup);
    for (int i = 0; i < 3; ++i)
        recorder.record(step("DD01", History::Step::judged, "other_revision"));
    History::Record last;
    QVERIFY(!recorder.last_record(QStringLiteral("DD01"), &last));
    QCOMPARE(recorder.waiting(), 3);
    QCOMPARE(count_of(log.lines(), "Steps wait to be recorded"), 1);
    QVERIFY2(recorder.problem().contains("unable to open", Qt::CaseInsensitive),
             qPrintable(recorder.problem()));
    QVERIFY2(log.joined().contains(path), qPrintable(log.joined()));
}

// A damaged file is kept, under a name of its own, and the records go to a new one; the
// damage is told once.
void TestHistoryStore::damaged_file_is_set_aside()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("history.sqlite"));
    const QByteArray notes = QByteArray("this is no database, but someone's notes\n").repeated(200);
    QVERIFY(write_file(path, notes));
    LogCapture log;
    {
        History::Setup setup;
        setup.local_path = path;
        History::Recorder recorder(setup);
        QCOMPARE(recorder.problem(), QString());
        recorder.record(step("DD02", History::Step::judged, "other_revision"));
        recorder.record(step("DD02", History::Step::write, "written"));
    }
    QCOMPARE(rows(path, "select serial, step from unit_history order by id"),
             (QStringList{"DD02|judged", "DD02|write"}));
    const QStringList aside =
        QDir(folder.path()).entryList({"history.sqlite.corrupt-*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QVERIFY2(QRegularExpression("^history\\.sqlite\\.corrupt-\\d{8}-\\d{6}$")
                 .match(aside.first())
                 .hasMatch(),
             qPrintable(aside.first()));
    QCOMPARE(read_file(folder.filePath(aside.first())), notes);
    QCOMPARE(count_of(log.lines(), "is damaged"), 1);
    QCOMPARE(count_of(log.lines(), "Steps wait"), 0);
}

// A link in the file's place is never followed: the tables would be made inside whatever
// file it names, another program's database among them.
void TestHistoryStore::a_link_is_refused()
{
    QTemporaryDir folder;
    const QString other = folder.filePath(QStringLiteral("other-program.sqlite"));
    {
        History::Connection connection(QStringLiteral("QSQLITE"));
        QSqlDatabase db = connection.db();
        db.setDatabaseName(other);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec("create table notes (text text)"));
    }
    const QString path = folder.filePath(QStringLiteral("history.sqlite"));
    QVERIFY(QFile::link(other, path));
    LogCapture log;
    History::Setup setup;
    setup.local_path = path;
    History::Recorder recorder(setup);
    recorder.record(step("DD03", History::Step::judged, "other_revision"));
    QVERIFY2(recorder.problem().contains("symbolic link"), qPrintable(recorder.problem()));
    QCOMPARE(rows(other, "select group_concat(name) from sqlite_master"), QStringList{"notes"});
    QVERIFY(QFileInfo(path).isSymLink());
}

void TestHistoryStore::passing_lock_loses_nothing_data()
{
    QTest::addColumn<QString>("after"); // what follows once the lock has passed
    QTest::newRow("written with the next step") << "next step";
    QTest::newRow("written a moment later without one") << "nothing";
    QTest::newRow("written at the end") << "end";
}

// Another program holds the file longer than a step waits for it: the step waits in memory
// and is written, in order, once the file is free.
void TestHistoryStore::passing_lock_loses_nothing()
{
    QFETCH(QString, after);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("history.sqlite"));
    LogCapture log;
    {
        History::Setup setup;
        setup.local_path = path;
        History::Recorder recorder(setup);
        recorder.record(step("EE01", History::Step::judged, "other_revision"));
        {
            History::Connection holder(QStringLiteral("QSQLITE"));
            QSqlDatabase db = holder.db();
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec("begin exclusive"));
            QElapsedTimer held;
            held.start();
            recorder.record(step("EE01", History::Step::write, "written"));
            // A step waits for the file a few seconds at most, not for as long as it is held.
            QVERIFY2(held.elapsed() < 10000, qPrintable(QString::number(held.elapsed())));
            QCOMPARE(recorder.waiting(), 1);
            QVERIFY(query.exec("commit"));
        }
        if (after == "next step") {
            recorder.record(step("EE01", History::Step::verification, "verified"));
            QCOMPARE(recorder.waiting(), 0);
        } else if (after == "nothing") {
            QTRY_COMPARE_WITH_TIMEOUT(recorder.waiting(), 0, 10000);
        }
        QCOMPARE(count_of(log.lines(), "Steps wait to be recorded"), 1);
    }
    QStringList expected{"judged", "write"};
    if (after == "next step")
        expected << "verification";
    QCOMPARE(rows(path, "select step from unit_history order by id"), expected);
    QVERIFY2(log.joined().contains("takes steps again"), qPrintable(log.joined()));
}

// The program keeps one connection to the file, whatever it records and reads.
void TestHistoryStore::one_connection_per_process()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("history.sqlite"));
    History::Setup setup;
    setup.local_path = path;
    History::Recorder recorder(setup);
    const auto opened = [&] {
        int count = 0;
        for (const QString &fd : QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System))
            if (QFile::symLinkTarget("/proc/self/fd/" + fd) == QFileInfo(path).canonicalFilePath())
                ++count;
        return count;
    };
    for (int i = 0; i < 5; ++i) {
        recorder.record(step("FF01", History::Step::judged, "other_revision"));
        History::Record last;
        QVERIFY(recorder.last_record(QStringLiteral("FF01"), &last));
        QCOMPARE(opened(), 1);
    }
    QCOMPARE(rows(path, "select count(*) from unit_history"), QStringList{"5"});
}

void TestHistoryStore::file_system_refuses_the_writes_data()
{
    QTest::addColumn<QString>("after_first_run");
    QTest::addColumn<QString>("why");
    QTest::newRow("read-only") << "mount -o remount,ro \"$d\""
                               << "";
    QTest::newRow("full") << "dd if=/dev/zero of=\"$d/filler\" bs=4096 2>/dev/null || true"
                          << "full";
}

// Under a small file system of a user namespace of its own (as root or not): the first
// run makes the file, then the file system stops taking writes and a second run records
// three steps into it.
void TestHistoryStore::file_system_refuses_the_writes()
{
    QFETCH(QString, after_first_run);
    QFETCH(QString, why);
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("needs unshare (util-linux)");
    QTemporaryDir mount_point;
    QVERIFY(mount_point.isValid());
    const QString script =
        QStringLiteral("set -e; d=$1; mount -t tmpfs -o size=256k none \"$d\"; "
                       "\"$2\" --db \"$d/history.sqlite\" --batches 2 >/dev/null; %1; "
                       "\"$2\" --db \"$d/history.sqlite\" --batches 3; echo exit=$?")
            .arg(after_first_run);
    QProcess process;
    process.start(QStringLiteral("unshare"),
                  {"-rm", "sh", "-c", script, "sh", mount_point.path(), writer()});
    QVERIFY(process.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    if (err.contains(QLatin1String("unshare:")) || err.contains(QLatin1String("mount:")))
        QSKIP(qPrintable("no user and mount namespace here: " + err));
    QVERIFY2(out.contains("recorded 3\nexit=0"), qPrintable(out + err));
    QCOMPARE(count_of(err.split('\n'), "Steps wait to be recorded"), 1);
    // Told once more at the end: these never reached the file.
    QVERIFY2(err.contains("3 step(s) could not be recorded"), qPrintable(err));
    if (!why.isEmpty())
        QVERIFY2(err.contains(why, Qt::CaseInsensitive), qPrintable(err));
}

void TestHistoryStore::passwords_are_masked_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no password") << "postgresql://bench@db.example:5433/history"
                                 << "postgresql://bench@db.example:5433/history";
    QTest::newRow("in the user part") << "postgresql://bench:s3cret@db.example/history"
                                      << "postgresql://bench:***@db.example/history";
    QTest::newRow("as a parameter")
        << "postgresql:///history?host=/run/pg&password=s3cret&user=bench"
        << "postgresql:///history?host=/run/pg&user=bench&password=***";
    QTest::newRow("not a URL") << "postgresql://bench:s3 cret@db/x password=s3cret"
                               << "postgresql://bench:***@db/x password=***";
    QTest::newRow("key=value pairs") << "host=db password=s3cret user=bench"
                                     << "host=db password=*** user=bench";
    QTest::newRow("key=value, quoted with spaces") << "host=db password = 's3 \\'cret' user=bench"
                                                   << "host=db password = *** user=bench";
    QTest::newRow("a password alone") << "password=s3cret"
                                      << "password=***";
}

void TestHistoryStore::passwords_are_masked()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QCOMPARE(History::masked_url(url), shown);
}

QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_history_store.moc"
