/*
 * Turns a record into named text columns and back, and gives the helpers for times, file hashes
 * and loggable URLs. One table drives the mapping: the column list, the declarations and the
 * per-column getter and setter walk or search it, so their names and order agree. Times pass
 * through the UTC text helpers on the way out and back in. Nothing here touches a database.
 */
#include "history/record.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace History
{

namespace
{

// Every column once: its name, the field it stores and its type in each database. The
// first migration of each database is made from these: a column added later comes with a
// migration of its own, and the first one then keeps the columns it had.
struct Field {
    const char *column;
    // In each row exactly one of `text` and `time` is set; the getter and setter test `text` first
    // and use `time` without a check.
    QString Record::*text;
    QDateTime Record::*time;
    const char *sqlite;
    const char *postgresql;
};

// "not null" still accepts an empty text; what sets this apart from the optional form is that an
// insert cannot leave the column out.
const char required_text[] = "text not null";
const char optional_text[] = "text not null default ''";

const Field fields[] = {
    {"serial", &Record::serial, nullptr, required_text, required_text},
    {"product", &Record::product, nullptr, optional_text, optional_text},
    {"revision_before", &Record::revision_before, nullptr, optional_text, optional_text},
    {"revision_after", &Record::revision_after, nullptr, optional_text, optional_text},
    {"step", &Record::step, nullptr, required_text, required_text},
    {"result", &Record::result, nullptr, optional_text, optional_text},
    {"reason", &Record::reason, nullptr, optional_text, optional_text},
    {"started_utc", nullptr, &Record::started, optional_text, optional_text},
    {"ended_utc", nullptr, &Record::ended, optional_text, optional_text},
    {"host", &Record::host, nullptr, optional_text, optional_text},
    {"front_end", &Record::front_end, nullptr, optional_text, optional_text},
    {"program_version", &Record::version, nullptr, optional_text, optional_text},
    {"image_sha256", &Record::image_sha256, nullptr, optional_text, optional_text},
};

// The match is exact, case included. An unknown name gives null, which the getter turns into a
// null string and the setter ignores.
const Field *field(const QString &column)
{
    for (const Field &f : fields)
        if (column == QLatin1String(f.column))
            return &f;
    return nullptr;
}

} // namespace

const std::vector<QString> &record_columns()
{
    static const std::vector<QString> columns = [] {
        std::vector<QString> names;
        for (const Field &f : fields)
            names.push_back(QString::fromLatin1(f.column));
        return names;
    }();
    return columns;
}

QString column_declarations(Dialect dialect)
{
    QStringList declarations;
    for (const Field &f : fields)
        declarations << QStringLiteral("%1 %2").arg(
            QString::fromLatin1(f.column),
            QString::fromLatin1(dialect == Dialect::sqlite ? f.sqlite : f.postgresql));
    return declarations.join(QStringLiteral(", "));
}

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

QString utc_text(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    // The Z in the format is a literal, so the conversion must come first: 01:40 at UTC+2 is
    // written as 23:40Z of the day before.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QDateTime from_utc_text(const QString &text)
{
    // An empty text does not parse and gives an invalid time, so an unset time survives being
    // stored and read back.
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC() : QDateTime();
}

QString sha256_of_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read that fails midway gives no hash rather than one of part of the file; an empty file
    // still has a hash.
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

QString masked_url(const QString &url)
{
    const QString mask = QStringLiteral("***");
    QUrl parsed(url, QUrl::StrictMode);
    const bool uri = url.startsWith(QLatin1String("postgresql://")) ||
                     url.startsWith(QLatin1String("postgres://"));
    if (!uri || !parsed.isValid()) {
        // key=value pairs, or a URI that cannot be taken apart: hide whatever could be a
        // password, quoted or not.
        static const QRegularExpression userinfo(QStringLiteral("(//[^/@:]*:)[^/@]*@"));
        // The quoted form is tried first: the plain one would stop at the blank in password='a b'
        // and leave the rest in view. The closing quote is optional, so an unfinished value is
        // hidden too.
        static const QRegularExpression keyword(
            QStringLiteral("(password\\s*=\\s*)('(?:[^'\\\\]|\\\\.)*'?|[^&\\s]*)"));
        return QString(url).replace(userinfo, QStringLiteral("\\1***@")).replace(keyword, "\\1***");
    }
    if (!parsed.password().isEmpty())
        parsed.setPassword(mask);
    QUrlQuery query(parsed);
    if (query.hasQueryItem(QStringLiteral("password"))) {
        // Repeated password items are all dropped, and a single masked one goes to the end of the
        // query.
        query.removeAllQueryItems(QStringLiteral("password"));
        query.addQueryItem(QStringLiteral("password"), mask);
        parsed.setQuery(query);
    }
    return parsed.toString();
}

} // namespace History
