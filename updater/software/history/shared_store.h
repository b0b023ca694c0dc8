#pragma once

#include "history/local_store.h"
#include "history/record.h"

#include <QSqlDatabase>
#include <QString>

// The history many benches share: a PostgreSQL database with the local tables' records,
// each marked with the bench's file it came from, so that one sent twice is kept once.
namespace History
{

constexpr int shared_schema_version = 2;

// How long the server may take over one statement before it gives it up itself.
constexpr int statement_limit_ms = 5000;

// Why `url` is no connection string libpq takes (a URI or key=value pairs), or empty; also
// empty, unjudged, when libpq cannot be loaded (connecting then says so).
QString shared_url_problem(const QString &url);

// Whether `url` holds a password, in whatever form libpq reads one.
bool has_password(const QString &url);

// Connects `db`, a QPSQL connection, to the database `url` names (credentials from the string,
// PGPASSFILE or the server's own rules). Why not, or empty.
QString connect_shared(QSqlDatabase &db, const QString &url);

// Connects as connect_shared does and makes or migrates the tables.
QString open_shared(QSqlDatabase &db, const QString &url);

// The records of every bench that match, in the order they arrived; none where no bench has
// made the tables yet. *problem gets why none could be read.
std::vector<Record> read_shared(QSqlDatabase &db, const Filter &filter, QString *problem);

// The socket of `db`'s open connection, -1 when there is none: shutting it down ends a
// statement that waits for a server which no longer answers.
int shared_socket(const QSqlDatabase &db);

// Sends `record`, stored locally in the file `origin` as record->id; a record the
// server has already is not added again. Why it failed, or empty.
QString send_shared(QSqlDatabase &db, const QString &origin, const Record &record);

} // namespace History
