#include "history/shared_store.h"

#include "history/connection.h"
#include "history/libpq_loader.h"

#include <QRegularExpression>
#include <QSqlDriver>
#include <QStringList>

#include <algorithm>

namespace History
{

namespace
{

// Any number will do as long as it stays the same: it serialises the first use.
constexpr qint64 schema_lock = 0x4b656c76;

const QStringList &schema_statements()
{
    static const QStringList statements = {
        QStringLiteral("create table if not exists history_schema (version integer not null)"),
        QStringLiteral("create table if not exists unit_history (id bigserial primary key, "
                       "origin text not null, origin_id bigint not null, %1, "
                       "unique (origin, origin_id))")
            .arg(column_declarations(Dialect::postgresql)),
        QStringLiteral("create index if not exists unit_history_serial on unit_history "
                       "(serial, id)"),
    };
    return statements;
}

// Each entry brings the tables from the version of its index plus one to the next.
const std::vector<QStringList> &migrations()
{
    static const std::vector<QStringList> steps = {
        // 1 to 2: the times become times, which the server can compare and sort in any zone;
        // a time that was never known is NULL.
        {
            QStringLiteral("alter table unit_history alter column started_utc drop default, "
                           "alter column started_utc drop not null, alter column started_utc type "
                           "timestamptz using nullif(started_utc, '')::timestamptz, alter column "
                           "ended_utc drop default, alter column ended_utc drop not null, alter "
                           "column ended_utc type timestamptz using nullif(ended_utc, "
                           "'')::timestamptz"),
        },
    };
    return steps;
}

// The result of the rollback is dropped so that the first error is the one reported.
QString rollback(QSqlDatabase &db, const QString &why)
{
    db.rollback();
    return why;
}

QString make_schema(QSqlDatabase &db)
{
    if (!db.transaction())
        return error_text(db.lastError());
    QSqlQuery query(db);
    // Two benches using a new database at once: one makes the tables, the other waits.
    if (const QString why =
            run(query, QStringLiteral("select pg_advisory_xact_lock(?)"), {schema_lock});
        !why.isEmpty())
        return rollback(db, why);
    for (const QString &statement : schema_statements())
        if (const QString why = run(query, statement); !why.isEmpty())
            return rollback(db, why);
    if (const QString why = run(query, QStringLiteral("select version from history_schema"));
        !why.isEmpty())
        return rollback(db, why);
    // The tables just made are those of the first version; the migrations follow.
    int version = 1;
    if (!query.next()) {
        if (const QString why =
                run(query, QStringLiteral("insert into history_schema (version) values (1)"));
            !why.isEmpty())
            return rollback(db, why);
    } else {
        version = query.value(0).toInt();
    }
    if (version > shared_schema_version)
        return rollback(db, QStringLiteral("its tables were made by a later version of this "
                                           "program (history version %1)")
                                .arg(version));
    for (; version < shared_schema_version; ++version) {
        for (const QString &statement : migrations().at(size_t(version - 1)))
            if (const QString why = run(query, statement); !why.isEmpty())
                return rollback(db, why);
        if (const QString why =
                run(query, QStringLiteral("update history_schema set version = ?"), {version + 1});
            !why.isEmpty())
            return rollback(db, why);
    }
    if (!db.commit())
        return rollback(db, error_text(db.lastError()));
    return QString();
}

// A connection string taken apart by libpq itself, so that every form libpq takes works:
// a URI or key=value pairs, several hosts, percent-encoded socket folders, options.
struct Target {
    QString password;
    QStringList options; // every other parameter, quoted as libpq reads it
    QString problem;
    bool parsed = false; // false: libpq could not be loaded to take it apart
};

// libpq's words for a string it cannot parse, without what could be part of a password:
// only the name of an unknown parameter is shown as it stands.
QString parse_error(const char *message)
{
    const QString text = QString::fromLocal8Bit(message).simplified();
    if (text.startsWith(QLatin1String("invalid connection option")))
        return text;
    static const QRegularExpression quoted(QStringLiteral("\"[^\"]*\""));
    QString shown;
    int from = 0;
    for (auto it = quoted.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        shown += text.mid(from, match.capturedStart() - from);
        shown += match.captured() == QLatin1String("\"=\"") ? match.captured()
                                                            : QStringLiteral("\"...\"");
        from = match.capturedEnd();
    }
    return shown + text.mid(from);
}

QString quoted_value(const QString &value)
{
    QString text = value;
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

Target target_of(const QString &url)
{
    Target target;
    const Libpq *pq = libpq(&target.problem);
    if (!pq)
        return target;
    target.parsed = true;
    char *error = nullptr;
    PQconninfoOption *options = pq->conninfo_parse(url.toUtf8().constData(), &error);
    if (!options) {
        target.problem = QStringLiteral("the shared history takes a PostgreSQL connection string, "
                                        "a URI (postgresql://user@host/database) or key=value "
                                        "pairs; libpq says: %1")
                             .arg(error ? parse_error(error) : QStringLiteral("out of memory"));
        pq->freemem(error);
        return target;
    }
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        if (!option->val)
            continue;
        const QString key = QString::fromUtf8(option->keyword);
        const QString value = QString::fromUtf8(option->val);
        if (key == QLatin1String("password")) {
            target.password = value;
            continue;
        }
        // Qt's driver turns every ';' of its options into a space.
        if (value.contains(QLatin1Char(';'))) {
            target.problem = QStringLiteral("the parameter %1 holds a ';', which cannot be "
                                            "passed on")
                                 .arg(key);
            break;
        }
        target.options << key + QLatin1Char('=') + quoted_value(value);
    }
    pq->conninfo_free(options);
    return target;
}

// What this program sets unless the string says otherwise: a server that cannot be reached,
// or stops answering, is given up soon, and records wait in the local file.
const std::pair<const char *, const char *> defaults[] = {
    {"connect_timeout", "2"},      {"application_name", "kelvora-updater"},
    {"keepalives", "1"},           {"keepalives_idle", "5"},
    {"keepalives_interval", "2"},  {"keepalives_count", "3"},
    {"tcp_user_timeout", "10000"},
};

} // namespace

// No string, no shared history: libpq is not loaded for it.
QString shared_url_problem(const QString &url)
{
    if (url.isEmpty())
        return QString();
    // Without libpq the string cannot be judged; it is used as a server that cannot be
    // reached is, and connecting says why.
    const Target target = target_of(url);
    return target.parsed ? target.problem : QString();
}

bool has_password(const QString &url)
{
    return !url.isEmpty() && !target_of(url).password.isEmpty();
}

QString connect_shared(QSqlDatabase &db, const QString &url)
{
    // libpq first: without it Qt's driver cannot load either, and libpq is the reason.
    const Target target = target_of(url);
    if (!target.problem.isEmpty())
        return target.problem;
    if (!db.isValid() || !QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        return QStringLiteral("Qt's PostgreSQL driver is missing (Debian's libqt5sql5-psql)");
    QStringList options = target.options;
    for (const auto &[key, value] : defaults) {
        const QString prefix = QString::fromLatin1(key) + QLatin1Char('=');
        if (std::none_of(options.begin(), options.end(),
                         [&](const QString &option) { return option.startsWith(prefix); }))
            options << prefix + QString::fromLatin1(value);
    }
    // The password goes the way Qt's driver quotes it; it is never part of what is shown.
    db.setPassword(target.password);
    db.setConnectOptions(options.join(QLatin1Char(';')));
    if (!db.open())
        return error_text(db.lastError());
    QSqlQuery query(db);
    // The server's notices (a table that is there already) are no news for the log; a
    // statement the server takes too long over is given up by the server itself.
    for (const QString &setting :
         {QStringLiteral("set client_min_messages to warning"),
          QStringLiteral("set statement_timeout = %1").arg(statement_limit_ms)})
        if (const QString why = run(query, setting); !why.isEmpty())
            return why;
    return QString();
}

QString open_shared(QSqlDatabase &db, const QString &url)
{
    if (const QString why = connect_shared(db, url); !why.isEmpty())
        return why;
    return make_schema(db);
}

std::vector<Record> read_shared(QSqlDatabase &db, const Filter &filter, QString *problem)
{
    std::vector<Record> records;
    QSqlQuery query(db);
    // Tables no bench has made yet hold no record; they are not made by a reader.
    *problem = run(query, QStringLiteral("select to_regclass('unit_history') is not null"));
    if (!problem->isEmpty() || !query.next() || !query.value(0).toBool())
        return records;
    // Times as every front end shows them; the text times of the first version read alike.
    const auto time_of = [](const char *column) {
        return QStringLiteral("coalesce(to_char(nullif(%1::text, '')::timestamptz at time zone "
                              "'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), '')")
            .arg(QLatin1String(column));
    };
    QStringList selected{QStringLiteral("id")};
    for (const QString &column : record_columns())
        selected << (column == QLatin1String("started_utc") ? time_of("started_utc")
                     : column == QLatin1String("ended_utc") ? time_of("ended_utc")
                                                            : column);
    QStringList where;
    std::vector<QVariant> values;
    if (!filter.serial.isEmpty()) {
        where << QStringLiteral("serial = ?");
        values.push_back(filter.serial);
    }
    if (filter.since.isValid()) {
        where << QStringLiteral("nullif(started_utc::text, '')::timestamptz >= ?::timestamptz");
        values.push_back(utc_text(filter.since));
    }
    QString sql = QStringLiteral("select %1 from unit_history").arg(selected.join(", "));
    if (!where.isEmpty())
        sql += QStringLiteral(" where ") + where.join(QStringLiteral(" and "));
    sql += QStringLiteral(" order by id");
    query.setForwardOnly(true);
    *problem = run(query, sql, values);
    while (problem->isEmpty() && query.next()) {
        Record record;
        record.id = query.value(0).toLongLong();
        int i = 1;
        for (const QString &column : record_columns())
            set_column(&record, column, query.value(i++).toString());
        records.push_back(record);
    }
    return records;
}

int shared_socket(const QSqlDatabase &db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "PGconn*") != 0)
        return -1;
    PGconn *connection = *static_cast<PGconn *const *>(handle.data());
    // An open connection has been through target_of(), so libpq is loaded.
    const Libpq *pq = libpq();
    return connection && pq ? pq->socket(connection) : -1;
}

QString send_shared(QSqlDatabase &db, const QString &origin, const Record &record)
{
    QStringList columns{QStringLiteral("origin"), QStringLiteral("origin_id")};
    QStringList marks{QStringLiteral("?"), QStringLiteral("?")};
    std::vector<QVariant> values{origin, record.id};
    for (const QString &column : record_columns()) {
        columns << column;
        marks << QStringLiteral("?");
        const QString value = column_value(record, column);
        // A time never known is NULL in a timestamptz column.
        const bool time =
            column == QLatin1String("started_utc") || column == QLatin1String("ended_utc");
        values.push_back(time && value.isEmpty() ? QVariant(QVariant::String) : QVariant(value));
    }
    QSqlQuery query(db);
    return run(query,
               QStringLiteral("insert into unit_history (%1) values (%2) on conflict (origin, "
                              "origin_id) do nothing")
                   .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))),
               values);
}

} // namespace History
