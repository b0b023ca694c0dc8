#include "cli/session_log.h"

#include "app/log.h"
#include "cli/output.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_progress.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace Cli
{

namespace
{

QString now_text()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

} // namespace

QString log_dir_problem(const QString &dir)
{
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir())
        return QCoreApplication::translate("cli", "--log-dir: the folder %1 cannot be made")
            .arg(dir);
    if (!QFileInfo(dir).isWritable())
        return QCoreApplication::translate("cli", "--log-dir: the folder %1 cannot be written")
            .arg(dir);
    return QString();
}

SessionLog::SessionLog(const QString &dir, const QString &serial, const DFU::Runner &base)
    : runner_(base)
{
    if (dir.isEmpty())
        return;
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
    // Serials are letters and digits (the listing parser and --serial take nothing else).
    file_.setFileName(QDir(dir).filePath(QStringLiteral("%1-%2.log").arg(serial, stamp)));
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append)) {
        qCWarning(Log::cli).noquote()
            << "No session log:" << file_.fileName() << "cannot be written:" << file_.errorString();
        return;
    }
    write(QStringLiteral("unit %1\nstarted %2\n").arg(printable(serial), now_text()));
    runner_.log = [this](const QString &program, const QStringList &arguments,
                         const DFU::CommandResult &result) {
        QString text =
            QStringLiteral("\n%1 $ %2 %3\n").arg(now_text(), program, arguments.join(' '));
        const auto add = [&text](const QString &part) {
            text += part;
            if (!part.isEmpty() && !part.endsWith(QLatin1Char('\n')))
                text += QLatin1Char('\n');
        };
        add(DFU::output_for_log(result.output));
        if (!result.error_output.isEmpty())
            add(QStringLiteral("standard error:\n") + result.error_output);
        add(QStringLiteral("exit %1").arg(result.exit_code));
        write(text);
    };
}

SessionLog::~SessionLog()
{
    if (!file_.isOpen())
        return;
    write(QStringLiteral("\nended %1\n").arg(now_text()));
}

void SessionLog::write(const QString &text)
{
    QString line = text;
    if (!line.endsWith(QLatin1Char('\n')))
        line += QLatin1Char('\n');
    file_.write(line.toUtf8());
    // Flushed each time, so that what was logged so far is in the file even if the program dies
    // during the session.
    file_.flush();
}

} // namespace Cli
