/*
 * Keeps records in a local SQLite file and queues those still to be shared. open_local() comes
 * first: it checks the path, opens the file, switches it to WAL and has migrate() create or update
 * the tables. add_local() then stores a record and, on request, its outbox row in one transaction.
 * waiting_to_share() lists what the outbox still holds, and mark_shared() takes an entry out
 * again. Errors travel as text, empty meaning success, and that text also decides whether a step
 * is tried again.
 */
#include "history/local_store.h"

#include "history/connection.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QUuid>

namespace History
{

namespace
{

// How long a file that another program holds is waited for, beyond SQLite's own wait: a
// step is never held up for long by the history.
constexpr int busy_attempts = 20;
constexpr int busy_pause_ms = 50;
// Checked before an attempt starts, not during it, so an attempt begun just under the limit still
// runs to its end. With quick refusals the count ends the loop first: 20 attempts have 19 pauses
// of 50 ms, 950 ms in all.
constexpr qint64 busy_limit_ms = 3000;

// Judged by the words in SQLite's message, such as "database is locked", so error_text() has to
// keep them. Empty text is not busy, which is how success also ends the retry loops.
bool busy(const QString &why)
{
    return why.contains(QLatin1String("locked")) || why.contains(QLatin1String("busy"));
}

QString add_once(QSqlDatabase &db, Record *record, bool to_share);

// Each entry brings the tables from the version of its index to the next.
const std::vector<QStringList> &migrations()
{
    // Entry 0 takes a file from version 0 to 1. A file already past an entry never runs it again,
    // so a later change to the tables needs a new entry at the end. There must be at least
    // local_schema_version entries, or at() in migrate() throws. Autoincrement keeps ids from
    // being reused, so ordering by id is the order of insertion.
    static const std::vector<QStringList> steps = {
        {
            QStringLiteral("create table history_schema (version integer not null)"),
            QStringLiteral("insert into history_schema (version) values (0)"),
            QStringLiteral("create table history_meta (key text primary key, value text not "
                           "null)"),
            QStringLiteral("create table unit_history (id integer primary key autoincrement, "
                           "%1)")
                .arg(column_declarations(Dialect::sqlite)),
            QStringLiteral("create index unit_history_serial on unit_history (serial, id)"),
            QStringLiteral("create table history_outbox (record_id integer primary key "
                           "references unit_history (id))"),
        },
    };
    return steps;
}

// The id is left out, since SQLite assigns it on insert. The order is that of record_columns(),
// which add_once() follows when binding and record_of() when reading.
QString columns_text()
{
    QStringList names;
    for (const QString &column : record_columns())
        names << column;
    return names.join(QStringLiteral(", "));
}

// For a count of 3 this gives "?, ?, ?".
QString placeholders(int count)
{
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

// The query must stand on a row whose first column is the id, followed by the columns in the order
// of record_columns(); both selects below are built that way.
Record record_of(const QSqlQuery &query)
{
    Record record;
    record.id = query.value(0).toLongLong();
    int i = 1;
    for (const QString &column : record_columns())
        set_column(&record, column, query.value(i++).toString());
    return record;
}

// A file without the version table counts as version 0, so a new, empty file is not an error but
// gets all the migrations.
QString schema_version(QSqlDatabase &db, int *version)
{
    QSqlQuery query(db);
    if (const QString why = run(query, QStringLiteral("select count(*) from sqlite_master where "
                                                      "type = 'table' and name = "
                                                      "'history_schema'"));
        !why.isEmpty())
        return why;
    query.next();
    if (query.value(0).toInt() == 0) {
        *version = 0;
        return QString();
    }
    if (const QString why = run(query, QStringLiteral("select version from history_schema"));
        !why.isEmpty())
        return why;
    *version = query.next() ? query.value(0).toInt() : 0;
    return QString();
}

// Hands back the error it was given, so the first failure is the one reported. Ending the
// transaction also matters for a retry: SQLite refuses a "begin" inside an open one.
QString rollback(QSqlDatabase &db, const QString &why)
{
    QSqlQuery query(db);
    query.exec(QStringLiteral("rollback"));
    return why;
}

// Brings the tables to local_schema_version in one transaction; a file of a later
// version is left as it is.
QString migrate(QSqlDatabase &db)
{
    const auto too_new = [](int version) {
        return QStringLiteral("it was made by a later version of this program (history version "
                              "%1; this one knows %2)")
            .arg(version)
            .arg(local_schema_version);
    };
    int version = 0;
    // A file at this version is only read here, so that a read-only one can still be read.
    if (const QString why = schema_version(db, &version); !why.isEmpty())
        return why;
    if (version > local_schema_version)
        return too_new(version);
    if (version == local_schema_version)
        return QString();
    QSqlQuery query(db);
    // Immediate: a second program opening the same new file waits rather than migrating too.
    if (const QString why = run(query, QStringLiteral("begin immediate")); !why.isEmpty())
        return why;
    // Read again under the write lock: another program may have migrated the file since the first
    // look. The loop below then has nothing left to do.
    if (const QString why = schema_version(db, &version); !why.isEmpty())
        return rollback(db, why);
    if (version > local_schema_version)
        return rollback(db, too_new(version));
    for (int v = version; v < local_schema_version; ++v) {
        for (const QString &statement : migrations().at(size_t(v)))
            if (const QString why = run(query, statement); !why.isEmpty())
                return rollback(db, why);
        if (const QString why =
                run(query, QStringLiteral("update history_schema set version = ?"), {v + 1});
            !why.isEmpty())
            return rollback(db, why);
    }
    // The key is the primary key, so an origin already in the file wins and the fresh UUID is
    // dropped. The file thus keeps one origin through later migrations.
    if (const QString why = run(query,
                                QStringLiteral("insert or ignore into history_meta (key, "
                                               "value) values ('origin', ?)"),
                                {QUuid::createUuid().toString(QUuid::WithoutBraces)});
        !why.isEmpty())
        return rollback(db, why);
    if (const QString why = run(query, QStringLiteral("commit")); !why.isEmpty())
        return rollback(db, why);
    return QString();
}

} // namespace

QString default_local_path()
{
    // Not AppDataLocation of each program: the window and the front end share one file.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Without this check the result would be a folder directly under the root of the file system.
    if (base.isEmpty())
        return QString();
    return base + QStringLiteral("/kelvora-updater/history.sqlite");
}

// A separate file in the same folder, so what is written here stays out of the default history. An
// empty path is passed on, as QFileInfo would turn it into the current directory.
QString simulator_local_path()
{
    const QString path = default_local_path();
    return path.isEmpty()
               ? path
               : QFileInfo(path).absolutePath() + QStringLiteral("/simulator-history.sqlite");
}

bool is_damaged(const QString &why)
{
    return why.contains(QLatin1String("not a database")) ||
           why.contains(QLatin1String("malformed"));
}

// Gives the new path, or an empty string when the file could not be renamed. A connection still
// open on the old path would go on using the renamed file, so it has to be closed before.
QString set_aside(const QString &path)
{
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".corrupt-") + stamp;
    // exists() follows links and reports false for a dangling one, hence the second test. If the
    // plain stamped name is taken, the endings -2, -3 and so on are tried.
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = path + QStringLiteral(".corrupt-%1-%2").arg(stamp).arg(n);
    if (!QFile::rename(path, aside))
        return QString();
    // SQLite would replay an old WAL file into the new one.
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")})
        if (QFileInfo::exists(path + suffix))
            QFile::rename(path + suffix, aside + suffix);
    return aside;
}

// The checks come before db.open() because opening creates a missing file. When a later step
// fails, the connection is still open on return.
QString open_local(QSqlDatabase &db, const QString &path, QString *origin)
{
    if (!db.isValid() || !QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
        return QStringLiteral("Qt's SQLite driver is missing (Debian's libqt5sql5-sqlite)");
    if (path.isEmpty())
        return QStringLiteral("there is no data directory for this user");
    // SQLite follows a link, and would make its tables inside whatever file it names.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        if (QFileInfo(path + suffix).isSymLink())
            return QStringLiteral("%1 is a symbolic link, which is not followed")
                .arg(path + suffix);
    // SQLite creates a missing file but not the folder it lies in.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("its folder %1 cannot be made").arg(folder);
    db.setDatabaseName(path);
    // Another program writing the same file holds it for a moment only.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    if (!db.open())
        return error_text(db.lastError());
    // While another program turns a new file to WAL or migrates it, SQLite says the file is
    // locked without waiting for it: a moment later it is not.
    QString why;
    QElapsedTimer waited;
    waited.start();
    // Both the switch to WAL and the migration are repeated, which works because a failed
    // migrate() has rolled back. Any error other than a busy file ends the loop at once.
    for (int attempt = 0; attempt < busy_attempts && waited.elapsed() < busy_limit_ms; ++attempt) {
        if (attempt > 0)
            QThread::msleep(busy_pause_ms);
        QSqlQuery query(db);
        why = run(query, QStringLiteral("pragma journal_mode = wal"));
        // A statement left open would keep any transaction after it from committing.
        query.finish();
        if (why.isEmpty())
            why = migrate(db);
        if (!busy(why))
            break;
    }
    if (!why.isEmpty())
        return why;
    QSqlQuery query(db);
    if (origin) {
        if (const QString why = run(query, QStringLiteral("select value from history_meta where "
                                                          "key = 'origin'"));
            !why.isEmpty())
            return why;
        *origin = query.next() ? query.value(0).toString() : QString();
    }
    return QString();
}

// record->id is set only on success. A retry cannot store the record twice, as the failed attempt
// was rolled back.
QString add_local(QSqlDatabase &db, Record *record, bool to_share)
{
    QString why;
    QElapsedTimer waited;
    waited.start();
    // If each attempt uses up the 2000 ms that SQLite waits, the second starts at about 2050 ms
    // and ends near 4050 ms, and no third one starts.
    for (int attempt = 0; attempt < busy_attempts && waited.elapsed() < busy_limit_ms; ++attempt) {
        if (attempt > 0)
            QThread::msleep(busy_pause_ms);
        why = add_once(db, record, to_share);
        if (!busy(why))
            break;
    }
    return why;
}

namespace
{

// Both inserts share one transaction, so a record to be shared is never stored without its outbox
// row. "Immediate" takes the write lock at the start, so a busy file shows up before anything is
// inserted.
QString add_once(QSqlDatabase &db, Record *record, bool to_share)
{
    QSqlQuery query(db);
    if (const QString why = run(query, QStringLiteral("begin immediate")); !why.isEmpty())
        return why;
    std::vector<QVariant> values;
    for (const QString &column : record_columns())
        values.push_back(column_value(*record, column));
    if (const QString why = run(query,
                                QStringLiteral("insert into unit_history (%1) values (%2)")
                                    .arg(columns_text(), placeholders(int(values.size()))),
                                values);
        !why.isEmpty())
        return rollback(db, why);
    const qint64 id = query.lastInsertId().toLongLong();
    if (to_share) {
        if (const QString why = run(query,
                                    QStringLiteral("insert into history_outbox (record_id) "
                                                   "values (?)"),
                                    {id});
            !why.isEmpty())
            return rollback(db, why);
    }
    if (const QString why = run(query, QStringLiteral("commit")); !why.isEmpty())
        return rollback(db, why);
    // Set after the commit, so the caller never sees the id of a row that was rolled back.
    record->id = id;
    return QString();
}

} // namespace

// Each condition adds its "?" and its value together, which keeps the binding order right. A
// negative limit means no limit, while 0 gives no rows. problem must not be null.
std::vector<Record> read_local(QSqlDatabase &db, const Filter &filter, QString *problem)
{
    QStringList where;
    std::vector<QVariant> values;
    if (!filter.serial.isEmpty()) {
        where << QStringLiteral("serial = ?");
        values.push_back(filter.serial);
    }
    // The comparison is between texts, so it relies on utc_text() writing times that sort in order
    // of time.
    if (filter.since.isValid()) {
        where << QStringLiteral("started_utc >= ?");
        values.push_back(utc_text(filter.since));
    }
    QString sql = QStringLiteral("select id, %1 from unit_history").arg(columns_text());
    if (!where.isEmpty())
        sql += QStringLiteral(" where ") + where.join(QStringLiteral(" and "));
    sql +=
        filter.newest_first ? QStringLiteral(" order by id desc") : QStringLiteral(" order by id");
    if (filter.limit >= 0)
        sql += QStringLiteral(" limit %1").arg(filter.limit);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    std::vector<Record> records;
    *problem = run(query, sql, values);
    while (problem->isEmpty() && query.next())
        records.push_back(record_of(query));
    return records;
}

// Oldest first. Reading removes nothing from the outbox, so a record comes back on the next call
// until mark_shared() is called for it.
std::vector<Record> waiting_to_share(QSqlDatabase &db, int limit, QString *problem)
{
    QStringList qualified;
    for (const QString &column : record_columns())
        qualified << QStringLiteral("r.") + column;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    std::vector<Record> records;
    *problem = run(query,
                   QStringLiteral("select r.id, %1 from history_outbox o join unit_history r on "
                                  "r.id = o.record_id order by r.id limit ?")
                       .arg(qualified.join(QStringLiteral(", "))),
                   {limit});
    while (problem->isEmpty() && query.next())
        records.push_back(record_of(query));
    return records;
}

// Call this only once the record has been shared, since it is not offered again. The record itself
// stays in unit_history. An id that is not waiting deletes nothing and is no error.
QString mark_shared(QSqlDatabase &db, qint64 id)
{
    QSqlQuery query(db);
    return run(query, QStringLiteral("delete from history_outbox where record_id = ?"), {id});
}

} // namespace History
