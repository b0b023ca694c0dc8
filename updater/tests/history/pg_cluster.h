// A private PostgreSQL server for one test: its data and its Unix socket in a temporary
// folder, no TCP port, run as an unprivileged user (nobody, when the test runs as root,
// since the server refuses to run as root). Started and stopped by the test.
#pragma once

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

class PgCluster
{
  public:
    PgCluster() = default;
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;
    ~PgCluster()
    {
        if (running_)
            pg_ctl({"stop", "-m", "immediate"});
    }

    // Makes the cluster; why it cannot run here, or empty.
    QString create()
    {
        if (const QString why = prepare(); !why.isEmpty())
            return why;
        QString out;
        if (!as_user(bin_ + QStringLiteral("/initdb"),
                     {"-D", data(), "-A", "trust", "-U", user_, "--no-sync", "-E", "UTF8"}, &out))
            return QStringLiteral("initdb failed: ") + out;
        return QString();
    }

    // Makes the cluster a streaming standby of the running `primary` (pg_basebackup); why
    // it cannot, or empty. start() then runs it read-only until promote().
    QString create_standby_of(const PgCluster &primary)
    {
        if (const QString why = prepare(); !why.isEmpty())
            return why;
        QString out;
        if (!as_user(bin_ + QStringLiteral("/pg_basebackup"),
                     {"-h", primary.socket_dir(), "-U", user_, "-D", data(), "-R", "-X", "stream",
                      "--no-sync"},
                     &out))
            return QStringLiteral("pg_basebackup failed: ") + out;
        return QString();
    }

    bool promote() { return pg_ctl({"promote", "-w", "-t", "60"}); }

    bool start()
    {
        QString out;
        running_ =
            pg_ctl({"start", "-w", "-t", "60", "-l", dir_.filePath("server.log"), "-o",
                    QStringLiteral("-k %1 -c listen_addresses= -c fsync=off").arg(dir_.path())},
                   &out);
        if (!running_)
            qWarning().noquote() << "pg_ctl start:" << out << log();
        return running_;
    }

    bool stop()
    {
        const bool stopped = pg_ctl({"stop", "-w", "-m", "fast"});
        running_ = running_ && !stopped;
        return stopped;
    }

    // The URI the program is given: the socket folder and the user, no password.
    QString url() const
    {
        return QStringLiteral("postgresql:///postgres?host=%1&user=%2").arg(dir_.path(), user_);
    }
    QString socket_dir() const { return dir_.path(); }
    QString user() const { return user_; }

    QString log() const
    {
        QFile file(dir_.filePath("server.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }

  private:
    QString prepare()
    {
        bin_ = server_bin();
        if (bin_.isEmpty())
            return QStringLiteral("PostgreSQL's server programs are missing (Debian's postgresql)");
        if (!dir_.isValid())
            return QStringLiteral("no temporary folder");
        if (::geteuid() == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody || QStandardPaths::findExecutable(QStringLiteral("runuser")).isEmpty())
                return QStringLiteral("running as root, but without the user nobody or runuser");
            if (::chown(QFile::encodeName(dir_.path()).constData(), nobody->pw_uid,
                        nobody->pw_gid) != 0)
                return QStringLiteral("cannot hand the folder to nobody");
            user_ = QStringLiteral("nobody");
        } else {
            const passwd *me = ::getpwuid(::geteuid());
            user_ = me ? QString::fromLocal8Bit(me->pw_name) : QString();
        }
        return QString();
    }

    static QString server_bin()
    {
        const QStringList versions =
            QDir(QStringLiteral("/usr/lib/postgresql"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
        for (const QString &version : versions) {
            const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
            if (QFileInfo(bin + QStringLiteral("/pg_ctl")).isExecutable())
                return bin;
        }
        return QString();
    }

    QString data() const { return dir_.filePath(QStringLiteral("data")); }

    bool pg_ctl(const QStringList &args, QString *out = nullptr)
    {
        return as_user(bin_ + QStringLiteral("/pg_ctl"), QStringList{"-D", data()} + args, out);
    }

    bool as_user(const QString &program, const QStringList &args, QString *out) const
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(dir_.path());
        if (::geteuid() == 0)
            process.start(QStringLiteral("runuser"),
                          QStringList{"-u", user_, "--", program} + args);
        else
            process.start(program, args);
        const bool ok = process.waitForFinished(90000) &&
                        process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (out)
            *out = QString::fromLocal8Bit(process.readAll());
        return ok;
    }

    QTemporaryDir dir_;
    QString bin_;
    QString user_;
    bool running_ = false;
};
