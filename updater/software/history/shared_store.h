#pragma once

#include "history/record.h"

#include <QSqlDatabase>
#include <QString>

// The history many benches share: a PostgreSQL database with the local tables' records,
// each marked with the bench's file it came from, so that one sent twice is kept once.
namespace History
{

constexpr int shared_schema_version = 1;

// Why `url` is no libpq connection URI this program takes, or empty.
QString shared_url_problem(const QString &url);

// Connects `db`, a QPSQL connection, to the database `url` names (credentials from the URL,
// PGPASSFILE or the server's own rules) and makes the tables on first use. Why not, or empty.
QString open_shared(QSqlDatabase &db, const QString &url);

// Sends `record`, stored locally in the file `origin` as record->id; a record the
// server has already is not added again. Why it failed, or empty.
QString send_shared(QSqlDatabase &db, const QString &origin, const Record &record);

} // namespace History
