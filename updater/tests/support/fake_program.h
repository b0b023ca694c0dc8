#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileDevice>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

// Writes an executable shell script `name` into `dir` and returns its path.
inline QString write_fake_program(const QTemporaryDir &dir, const QString &name,
                                  const QByteArray &body)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write fake %s", qPrintable(path));
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return path;
}

// A program that prints each of its arguments on a line of its own.
inline QString write_echo_program(const QTemporaryDir &dir)
{
    return write_fake_program(dir, "echo-args", R"(for a in "$@"; do printf '%s\n' "$a"; done)");
}
