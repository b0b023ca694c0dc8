#pragma once

#include "history/record.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>

#include <vector>

// The history on this machine: an SQLite file in the user's data directory, in WAL mode,
// one transaction per record, so that a killed program loses at most the step in flight.
namespace History
{

// The version of the tables this program makes; an older file is migrated to it.
constexpr int local_schema_version = 1;

// The history file of this user: the same for both front ends.
QString default_local_path();
// The file of simulator mode, beside it: virtual units never mix with real ones.
QString simulator_local_path();

// Opens the file at `path` (made with its folder when missing) on `db`, a QSQLITE
// connection, and brings its tables to local_schema_version. Why it cannot be used, or empty;
// *origin gets the name that tells this file's records from other benches' ones. A link in
// the file's place (or in that of its WAL files) is refused, never followed.
QString open_local(QSqlDatabase &db, const QString &path, QString *origin = nullptr);

// Whether `why`, from open_local or add_local, says the file is damaged or no SQLite file.
bool is_damaged(const QString &why);

// Renames the damaged file at `path`, with its WAL files, to PATH.corrupt-DATE (UTC, made
// unique) so that a new one can be started; the new name, or empty when it cannot be renamed.
QString set_aside(const QString &path);

// Stores `record` and, with `to_share`, marks it to be sent to the shared database, both
// in one transaction. Sets record->id. Why it failed, or empty.
QString add_local(QSqlDatabase &db, Record *record, bool to_share);

struct Filter {
    QString serial;  // empty: every unit
    QDateTime since; // invalid: from the first record
    int limit = -1;  // -1: every record that matches
    bool newest_first = false;
};

// The records that match, oldest first unless newest_first. *problem gets why none could be read.
std::vector<Record> read_local(QSqlDatabase &db, const Filter &filter, QString *problem);

// Records not yet in the shared database, oldest first, at most `limit`.
std::vector<Record> waiting_to_share(QSqlDatabase &db, int limit, QString *problem);

// The record `id` has reached the shared database.
QString mark_shared(QSqlDatabase &db, qint64 id);

} // namespace History
