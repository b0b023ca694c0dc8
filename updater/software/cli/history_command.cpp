/*
 * Reads the recorded unit steps from a SQLite file or a shared PostgreSQL database and prints them
 * as text, JSON lines or CSV. run_history() chooses the source; both ways open a connection,
 * filter by serial and time, and hand the records to history_text(). An error text is carried
 * along in place of a status: empty means that opening and reading worked, anything else goes to
 * standard error with an exit code. The output is formatted whole before it is written, so a
 * failed read leaves standard output empty.
 */
#include "cli/history_command.h"

#include "cli/exit_codes.h"
#include "cli/output.h"
#include "history/connection.h"
#include "history/local_store.h"
#include "history/recorder.h"
#include "history/shared_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

namespace Cli
{

namespace
{

// printable() runs first, so a line break inside a value has become \x0a and cannot split a row.
// Quotes are then put around values with a quote, comma or white space, and inner quotes are
// doubled: 5" disc becomes "5"" disc".
QString csv_field(const QString &value)
{
    const QString text = printable(value);
    if (!text.contains(QRegularExpression(QStringLiteral("[\",\\s]"))))
        return text;
    return QLatin1Char('"') + QString(text).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

QString text_of(const History::Record &r)
{
    QStringList parts{History::utc_text(r.ended), printable(r.serial), printable(r.product), r.step,
                      printable(r.result)};
    // With both revisions known this reads 1.2 -> 1.3; with no later one, just 1.2; with neither,
    // the part is left out.
    if (!r.revision_after.isEmpty())
        parts << printable(r.revision_before) + QStringLiteral(" -> ") +
                     printable(r.revision_after);
    else if (!r.revision_before.isEmpty())
        parts << printable(r.revision_before);
    if (!r.reason.isEmpty())
        parts << QStringLiteral("(") + printable(r.reason) + QStringLiteral(")");
    parts << QCoreApplication::translate("cli", "on %1, %2 %3")
                 .arg(printable(r.host), r.front_end, r.version);
    return parts.join(QStringLiteral("  "));
}

void write_out(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

// JSON wins over CSV if both are set, though the command line refuses that pair. Without records,
// text and JSON give an empty string, while CSV still gives its header line.
QString history_text(const std::vector<History::Record> &records, const Options &options)
{
    QString text;
    // Taken once before the loop, so the JSON lines of one output share the same "time"; when a
    // step ended is in its own columns.
    const QString written = History::utc_text(QDateTime::currentDateTimeUtc());
    if (options.csv) {
        QStringList header{QStringLiteral("id")};
        for (const QString &column : History::record_columns())
            header << column;
        text += header.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    for (const History::Record &record : records) {
        if (options.json) {
            // A line like every other of the front end's: the common keys, then the columns.
            QJsonObject object{
                {QStringLiteral("event"), QStringLiteral("record")},
                {QStringLiteral("revision"),
                 record.revision_after.isEmpty() ? record.revision_before : record.revision_after},
                {QStringLiteral("message"), text_of(record)},
                {QStringLiteral("time"), written},
                {QStringLiteral("id"), record.id},
            };
            // insert() replaces an existing key, so a column named like one of the common keys
            // above would overwrite it.
            for (const QString &column : History::record_columns())
                object.insert(column, History::column_value(record, column));
            text += QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
        } else if (options.csv) {
            // Header and rows both start with the id and then follow record_columns(), which keeps
            // values under their names; change the two places together.
            QStringList fields{QString::number(record.id)};
            for (const QString &column : History::record_columns())
                fields << csv_field(History::column_value(record, column));
            text += fields.join(QLatin1Char(','));
        } else {
            text += text_of(record);
        }
        text += QLatin1Char('\n');
    }
    return text;
}

namespace
{

int run_shared_history(const Options &options)
{
    // The URL of the command line goes before the setting.
    const QString url =
        options.history_url.isEmpty() ? History::configured_shared_url() : options.history_url;
    if (url.isEmpty()) {
        write_out(stderr, QCoreApplication::translate(
                              "cli", "kelvora-updater-cli: history --shared: no shared "
                                     "history is set; give --history or the setting "
                                     "history/url\n"));
        return usage;
    }
    std::vector<History::Record> records;
    QString why;
    {
        // The inner block ends the connection before anything is printed. db is declared after
        // connection, so it is destroyed first; records and why live outside because they are
        // needed afterwards.
        History::Connection connection(QStringLiteral("QPSQL"));
        QSqlDatabase db = connection.db();
        why = History::connect_shared(db, url);
        History::Filter filter;
        filter.serial = options.serial;
        filter.since = options.since;
        if (why.isEmpty())
            records = History::read_shared(db, filter, &why);
    }
    if (!why.isEmpty()) {
        write_out(stderr, QCoreApplication::translate(
                              "cli", "kelvora-updater-cli: the shared history %1 cannot be "
                                     "read: %2\n")
                              .arg(History::masked_url(url), why));
        return shared_unreachable;
    }
    write_out(stdout, history_text(records, options));
    return done;
}

} // namespace

int run_history(const Options &options, const QString &given_path)
{
    if (options.shared)
        return run_shared_history(options);
    const QString path = !given_path.isEmpty() ? given_path
                         : options.simulator   ? History::simulator_local_path()
                                               : History::default_local_path();
    // Stays empty when there is no file, which is no error: the run then prints no records and
    // gives done.
    std::vector<History::Record> records;
    // No file yet: nothing was recorded, and reading makes none.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        // A link whose target is missing gets here too: exists() follows links and gives false for
        // it, but isSymLink() does not, so open_local() has to judge it.
        History::Connection connection(QStringLiteral("QSQLITE"));
        QSqlDatabase db = connection.db();
        QString why = History::open_local(db, path);
        History::Filter filter;
        filter.serial = options.serial;
        filter.since = options.since;
        if (why.isEmpty())
            records = History::read_local(db, filter, &why);
        if (!why.isEmpty()) {
            write_out(stderr, QCoreApplication::translate(
                                  "cli", "kelvora-updater-cli: the history %1 cannot be read: "
                                         "%2\n")
                                  .arg(path, why));
            return history_unusable;
        }
    }
    write_out(stdout, history_text(records, options));
    return done;
}

} // namespace Cli
