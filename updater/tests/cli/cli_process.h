// Runs kelvora-updater-cli as a child process, without a display, and reads what it
// prints: the JSON events on standard output, the rest on standard error.
#pragma once

#include "group_process.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStringList>
#include <QTest>

#include <cstdio>

namespace cli_process
{

inline QString executable()
{
    return QStringLiteral(CLI_EXECUTABLE);
}

// The system environment without a display, with `extra` on top.
inline QProcessEnvironment environment(const QProcessEnvironment &base,
                                       const QMap<QString, QString> &extra = {})
{
    QProcessEnvironment env = base;
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    for (auto it = extra.begin(); it != extra.end(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

// Checks the lines of `out` not checked before against the JSON Schema the package ships;
// a line that does not hold to it fails the test that read it.
inline void check_against_schema(const QByteArray &out)
{
    static QSet<QByteArray> checked;
    QByteArray fresh;
    for (const QByteArray &line : out.split('\n')) {
        // A line still being written is checked once it is whole.
        if (line.trimmed().isEmpty() || !out.contains(line + '\n') || checked.contains(line))
            continue;
        checked.insert(line);
        fresh += line + '\n';
    }
    if (fresh.isEmpty())
        return;
    QProcess check;
    check.start(QStringLiteral("python3"),
                {QStringLiteral(CLI_JSON_CHECK), QStringLiteral(CLI_SCHEMA)});
    check.write(fresh);
    check.closeWriteChannel();
    const bool ended = check.waitForFinished(30000);
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    QTest::qVerify(ended && check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0,
                   "the JSON lines hold to the shipped schema", said.constData(), __FILE__,
                   __LINE__);
}

// The JSON objects of the lines of `out`; a line that is no object gives an empty one.
// Every line read here is checked against the shipped schema.
inline QList<QJsonObject> events(const QByteArray &out)
{
    check_against_schema(out);
    QList<QJsonObject> list;
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty())
            list << QJsonDocument::fromJson(line).object();
    return list;
}

struct Run {
    int exit_code = -1; // -1: did not start, crashed or ran past its time
    QByteArray out;
    QByteArray err;
    // A test that failed shows what the front end said on standard error.
    ~Run()
    {
        if (QTest::currentTestFailed() && !err.isEmpty())
            std::fprintf(stderr, "--- the front end's standard error:\n%s\n---\n", err.constData());
    }
    QList<QJsonObject> events() const { return cli_process::events(out); }
    // The "result" events, in order.
    QList<QJsonObject> results() const
    {
        QList<QJsonObject> list;
        for (const QJsonObject &e : events())
            if (e.value("event").toString() == QLatin1String("result"))
                list << e;
        return list;
    }
};

inline Run run(const QStringList &args, const QProcessEnvironment &env, int timeout_ms = 60000)
{
    GroupProcess process;
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(executable(), args);
    Run result;
    if (!process.waitForStarted(10000))
        return result;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    if (process.exitStatus() == QProcess::NormalExit)
        result.exit_code = process.exitCode();
    return result;
}

} // namespace cli_process
