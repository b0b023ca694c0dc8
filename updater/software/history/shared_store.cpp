#include "history/shared_store.h"

#include "history/connection.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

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
    if (!query.next()) {
        if (const QString why = run(query,
                                    QStringLiteral("insert into history_schema (version) values "
                                                   "(?)"),
                                    {shared_schema_version});
            !why.isEmpty())
            return rollback(db, why);
    } else if (query.value(0).toInt() > shared_schema_version) {
        return rollback(db, QStringLiteral("its tables were made by a later version of this "
                                           "program (history version %1)")
                                .arg(query.value(0).toInt()));
    }
    if (!db.commit())
        return rollback(db, error_text(db.lastError()));
    return QString();
}

// The parts of a libpq connection URI, as Qt's driver takes them.
struct Target {
    QString host; // a name, an address or a socket folder
    int port = -1;
    QString database;
    QString user;
    QString password;
    QStringList options; // every other parameter, as key=value
    QString problem;
};

Target target_of(const QString &url)
{
    Target target;
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() ||
        (scheme != QLatin1String("postgresql") && scheme != QLatin1String("postgres"))) {
        target.problem = QStringLiteral("the shared history takes a PostgreSQL connection URI, "
                                        "postgresql://user@host:port/database or "
                                        "postgresql:///database?host=/socket/folder");
        return target;
    }
    target.host = parsed.host();
    target.port = parsed.port(-1);
    target.database = parsed.path(QUrl::FullyDecoded).mid(1);
    target.user = parsed.userName(QUrl::FullyDecoded);
    target.password = parsed.password(QUrl::FullyDecoded);
    const QUrlQuery query(parsed);
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("host"))
            target.host = value;
        else if (key == QLatin1String("port"))
            target.port = value.toInt();
        else if (key == QLatin1String("dbname"))
            target.database = value;
        else if (key == QLatin1String("user"))
            target.user = value;
        else if (key == QLatin1String("password"))
            target.password = value;
        else if (value.contains(QRegularExpression(QStringLiteral("[\\s;'\\\\]"))) ||
                 !key.contains(QRegularExpression(QStringLiteral("^[a-z_]+$"))))
            // Qt's driver passes the options on unquoted.
            target.problem = QStringLiteral("the parameter %1 of the shared history's URI "
                                            "cannot be passed on")
                                 .arg(key);
        else
            target.options << key + QLatin1Char('=') + value;
    }
    return target;
}

} // namespace

QString shared_url_problem(const QString &url)
{
    return target_of(url).problem;
}

QString open_shared(QSqlDatabase &db, const QString &url)
{
    if (!db.isValid() || !QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        return QStringLiteral("Qt's PostgreSQL driver is missing (Debian's libqt5sql5-psql)");
    const Target target = target_of(url);
    if (!target.problem.isEmpty())
        return target.problem;
    db.setHostName(target.host);
    db.setPort(target.port);
    db.setDatabaseName(target.database);
    db.setUserName(target.user);
    db.setPassword(target.password);
    // A server that cannot be reached is given up soon: records wait in the local file.
    db.setConnectOptions((QStringList{QStringLiteral("connect_timeout=3"),
                                      QStringLiteral("application_name=kelvora-updater")} +
                          target.options)
                             .join(QLatin1Char(';')));
    if (!db.open())
        return error_text(db.lastError());
    QSqlQuery query(db);
    // The server's notices (a table that is there already) are no news for the log.
    if (const QString why = run(query, QStringLiteral("set client_min_messages to warning"));
        !why.isEmpty())
        return why;
    return make_schema(db);
}

QString send_shared(QSqlDatabase &db, const QString &origin, const Record &record)
{
    QStringList columns{QStringLiteral("origin"), QStringLiteral("origin_id")};
    QStringList marks{QStringLiteral("?"), QStringLiteral("?")};
    std::vector<QVariant> values{origin, record.id};
    for (const QString &column : record_columns()) {
        columns << column;
        marks << QStringLiteral("?");
        values.push_back(column_value(record, column));
    }
    QSqlQuery query(db);
    return run(query,
               QStringLiteral("insert into unit_history (%1) values (%2) on conflict (origin, "
                              "origin_id) do nothing")
                   .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))),
               values);
}

} // namespace History
