/*
 * Turns a record into named column values and back, so that code that stores it can loop over
 * record_columns() instead of naming each field. A table of member pointers ties each column to a
 * text or a time, and times pass through utc_text and from_utc_text on the way. Beside that stand
 * two helpers without state: the checksum of a file and the masking of passwords in a URL.
 */
#include "history/record.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace History
{

const std::vector<QString> &record_columns()
{
    // Statements and row reading go by this order. A column added here also needs a row in
    // `fields` and a place in the tables of both databases.
    static const std::vector<QString> columns = {
        QStringLiteral("serial"),
        QStringLiteral("product"),
        QStringLiteral("revision_before"),
        QStringLiteral("revision_after"),
        QStringLiteral("step"),
        QStringLiteral("result"),
        QStringLiteral("reason"),
        QStringLiteral("started_utc"),
        QStringLiteral("ended_utc"),
        QStringLiteral("host"),
        QStringLiteral("front_end"),
        QStringLiteral("program_version"),
        QStringLiteral("image_sha256"),
    };
    return columns;
}

namespace
{

// Exactly one of `text` and `time` is set in a row; column_value and set_column take `time`
// whenever `text` is null.
struct Field {
    const char *column;
    QString Record::*text;
    QDateTime Record::*time;
};

// Column and member names may differ: program_version is Record::version, started_utc is
// Record::started. A column without a row here reads as a null string and is ignored when set.
const Field fields[] = {
    {"serial", &Record::serial, nullptr},
    {"product", &Record::product, nullptr},
    {"revision_before", &Record::revision_before, nullptr},
    {"revision_after", &Record::revision_after, nullptr},
    {"step", &Record::step, nullptr},
    {"result", &Record::result, nullptr},
    {"reason", &Record::reason, nullptr},
    {"started_utc", nullptr, &Record::started},
    {"ended_utc", nullptr, &Record::ended},
    {"host", &Record::host, nullptr},
    {"front_end", &Record::front_end, nullptr},
    {"program_version", &Record::version, nullptr},
    {"image_sha256", &Record::image_sha256, nullptr},
};

const Field *field(const QString &column)
{
    for (const Field &f : fields)
        if (column == QLatin1String(f.column))
            return &f;
    return nullptr;
}

} // namespace

QString column_value(const Record &record, const QString &column)
{
    const Field *f = field(column);
    if (!f)
        return QString();
    const QString value = f->text ? record.*(f->text) : utc_text(record.*(f->time));
    // Stored as an empty text, never as NULL.
    return value.isNull() ? QString::fromLatin1("") : value;
}

void set_column(Record *record, const QString &column, const QString &value)
{
    const Field *f = field(column);
    if (!f)
        return;
    if (f->text)
        record->*(f->text) = value;
    else
        record->*(f->time) = from_utc_text(value);
}

// 00:40:12.345 on 19 December at UTC+1 becomes "2026-12-18T23:40:12.345Z". An invalid time gives
// an empty text, which from_utc_text turns back into an invalid time.
QString utc_text(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QDateTime from_utc_text(const QString &text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC() : QDateTime();
}

QString sha256_of_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the file through the device piece by piece, so a large image isn't held in memory
    // whole.
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

QString masked_url(const QString &url)
{
    const QString mask = QStringLiteral("***");
    QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) {
        // Not a URL that can be taken apart: hide whatever could be a password.
        static const QRegularExpression userinfo(QStringLiteral("(//[^/@:]*:)[^/@]*@"));
        static const QRegularExpression keyword(QStringLiteral("(password=)[^&\\s]*"));
        return QString(url).replace(userinfo, QStringLiteral("\\1***@")).replace(keyword, "\\1***");
    }
    if (!parsed.password().isEmpty())
        parsed.setPassword(mask);
    // All password parameters are removed before one masked one is added, since a repeated
    // parameter would otherwise keep its other values. The masked one ends up last in the query.
    QUrlQuery query(parsed);
    if (query.hasQueryItem(QStringLiteral("password"))) {
        query.removeAllQueryItems(QStringLiteral("password"));
        query.addQueryItem(QStringLiteral("password"), mask);
        parsed.setQuery(query);
    }
    return parsed.toString();
}

} // namespace History
