#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Plugs back every unit of the simulated bus in `state` that is off it, as a user
// reconnecting the unit does. A test that must see a written unit away gives it a long
// return delay and ends the absence here, rather than racing the delay on a loaded machine.
inline bool plug_back_units(const QString &simulator_dir, const QString &state)
{
    const QString vdfu = simulator_dir + "/vdfu";
    const auto run = [&](const QStringList &args, QByteArray *out) {
        QProcess tool;
        tool.start(vdfu, QStringList{"-C", state} + args);
        if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit ||
            tool.exitCode() != 0)
            return false;
        if (out)
            *out = tool.readAllStandardOutput();
        return true;
    };
    QByteArray listing;
    if (!run({"list"}, &listing))
        return false;
    for (const QByteArray &line : listing.split('\n'))
        if (line.contains(" unplugged "))
            if (!run({"plug", QString::fromUtf8(line.left(line.indexOf(' ')))}, nullptr))
                return false;
    return true;
}
