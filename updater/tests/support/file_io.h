/*
 * Reads and writes whole files for tests; an unreadable file and an empty one give the same empty
 * result.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Replaces existing content; a short write counts as failure.
inline bool write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size();
}

// The whole file, empty when it cannot be read.
inline QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}
