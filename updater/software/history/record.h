#pragma once

#include <QDateTime>
#include <QString>

#include <vector>

// What the history keeps of a unit: one record per step, committed when the step ends.
namespace History
{

// The steps a record is about.
namespace Step
{
inline const char *const judged = "judged";             // read and compared with the image
inline const char *const refusal = "refusal";           // not to be written
inline const char *const write = "write";               // the image written
inline const char *const verification = "verification"; // read back and compared
} // namespace Step

struct Record {
    qint64 id = 0; // the database's own number; 0 before it is stored
    QString serial;
    QString product;
    QString revision_before; // what the unit ran when the step began
    QString revision_after;  // what it runs after the step, when the step changes it
    QString step;
    QString result; // a stable word: the front end's result or the verdict
    QString reason; // dfu-util's reason when the step failed
    QDateTime started;
    QDateTime ended;
    QString host;
    QString front_end; // "window" or "cli"
    QString version;   // the program's
    QString image_sha256;
};

// The columns of a record in order, as the local and the shared database name them.
const std::vector<QString> &record_columns();

enum class Dialect { sqlite, postgresql };
// The record's columns as a "create table" of `dialect` declares them, in order and joined
// by commas, without the key columns each database adds in front.
QString column_declarations(Dialect dialect);
// The value of column `column` of `record`, as stored.
QString column_value(const Record &record, const QString &column);
// Sets column `column` of `record` from its stored value.
void set_column(Record *record, const QString &column, const QString &value);

// ISO 8601 in UTC with milliseconds ("2026-12-18T23:40:12.345Z"): sorts as text.
QString utc_text(const QDateTime &time);
QDateTime from_utc_text(const QString &text);

// The SHA-256 of the file's bytes in hexadecimal; empty when it cannot be read.
QString sha256_of_file(const QString &path);

// `url` fit for a log: a password in it, as user:password@ or password=, shown as "***".
QString masked_url(const QString &url);

} // namespace History
