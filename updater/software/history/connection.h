#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <vector>

namespace History
{

// One database connection of Qt SQL under a name of its own, removed again when it goes:
// each thread that works with a database makes its own, as Qt SQL needs.
class Connection
{
  public:
    explicit Connection(const QString &driver);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }
    bool driver_available() const { return available_; }

  private:
    QString name_;
    bool available_ = false;
};

// Runs `sql` with `values` bound in order; why it failed, or empty. `query` keeps the rows.
QString run(QSqlQuery &query, const QString &sql, const std::vector<QVariant> &values = {});

// What went wrong, for a person.
QString error_text(const QSqlQuery &query);
QString error_text(const QSqlError &error);

} // namespace History
