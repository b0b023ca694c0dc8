// Reads a history file with plain SQL, apart from the program's own reader.
#pragma once

#include "history/connection.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

// The rows of `sql` on the SQLite file at `path`, each as its columns joined by '|'; one
// line "error: ..." when the query fails.
inline QStringList history_rows(const QString &path, const QString &sql)
{
    History::Connection connection(QStringLiteral("QSQLITE"));
    QSqlDatabase db = connection.db();
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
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
