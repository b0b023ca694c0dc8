#pragma once

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>

// The file names of the shared libraries process `pid` has mapped, as /proc shows them.
inline QSet<QString> mapped_libraries(qint64 pid)
{
    QSet<QString> names;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return names;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int path = line.indexOf('/');
        if (path >= 0 && line.contains(".so"))
            names << QFileInfo(QString::fromLocal8Bit(line.mid(path))).fileName();
    }
    return names;
}

// Whether any of `names` holds libpq or a library only libpq brings in.
inline bool holds_libpq(const QSet<QString> &names)
{
    for (const QString &name : names)
        for (const char *prefix : {"libpq.so", "libldap", "libgssapi_krb5.so", "libkrb5.so"})
            if (name.startsWith(QLatin1String(prefix)))
                return true;
    return false;
}
