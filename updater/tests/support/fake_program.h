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

// Shell lines that wait until the file `gate` exists, or `bound_s` seconds at most: a fake
// standing for a slow run ends when the test opens the gate, never on a fixed sleep that
// would race the program's timers.
inline QByteArray wait_for_gate(const QString &gate, int bound_s = 30)
{
    return "i=0; while [ ! -e '" + gate.toUtf8() + "' ] && [ $i -lt " +
           QByteArray::number(bound_s * 20) + " ]; do i=$((i+1)); sleep 0.05; done\n";
}

// Opens the gate a fake waits on.
inline bool open_gate(const QString &gate)
{
    QFile file(gate);
    return file.open(QIODevice::WriteOnly);
}

// A program that prints each of its arguments on a line of its own.
inline QString write_echo_program(const QTemporaryDir &dir)
{
    return write_fake_program(dir, "echo-args", R"(for a in "$@"; do printf '%s\n' "$a"; done)");
}
