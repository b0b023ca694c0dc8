/*
 * Keeps a named Qt SQL connection for the lifetime of an object and runs statements on it,
 * reporting failure as text and success as an empty string.
 */
#include "history/connection.h"

#include <QSqlError>

#include <atomic>

namespace History
{

Connection::Connection(const QString &driver)
{
    // Atomic because threads create connections side by side, and a repeated name would replace an
    // existing connection.
    static std::atomic<int> made{0};
    name_ = QStringLiteral("history-%1").arg(++made);
    available_ = QSqlDatabase::isDriverAvailable(driver);
    QSqlDatabase::addDatabase(driver, name_);
}

Connection::~Connection()
{
    {
        // This handle must be gone before removeDatabase(), hence the inner block.
        QSqlDatabase database = QSqlDatabase::database(name_, false);
        database.close();
    }
    QSqlDatabase::removeDatabase(name_);
}

QString error_text(const QSqlError &error)
{
    // libpq's messages run over several lines; the log takes one.
    QString text = error.databaseText().simplified();
    if (text.isEmpty())
        text = error.driverText().simplified();
    // Never empty, since run() returns an empty string for success.
    return text.isEmpty() ? QStringLiteral("the database gave no reason") : text;
}

QString error_text(const QSqlQuery &query)
{
    return error_text(query.lastError());
}

QString run(QSqlQuery &query, const QString &sql, const std::vector<QVariant> &values)
{
    if (values.empty()) {
        if (!query.exec(sql))
            return error_text(query);
        return QString();
    }
    if (!query.prepare(sql))
        return error_text(query);
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return error_text(query);
    return QString();
}

} // namespace History
