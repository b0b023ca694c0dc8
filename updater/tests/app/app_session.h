#pragma once

// One run of the program (through app_driver) in a child process, with its log,
// its window reports and, in simulator mode, a simulated bus of its own.

#include "group_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>

#include <sys/prctl.h>
#include <sys/wait.h>

const QString simulator_script = QStringLiteral(UPDATER_SIMULATOR_DIR "/dfu-util_simulator.sh");

// The pids a wrapper around dfu-util wrote into `file`, one a line.
inline QList<qint64> recorded_pids(const QString &file)
{
    QFile f(file);
    QList<qint64> pids;
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                pids << line.trimmed().toLongLong();
    return pids;
}

// Those of `pids` still running, as text; empty when none is.
inline QString living(const QList<qint64> &pids)
{
    QStringList out;
    for (qint64 pid : pids)
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            out << QString::number(pid);
    return out.join(' ');
}

// Makes this process the reaper of the orphans below it: a dfu-util whose program ended
// without waiting for it then becomes a child of this process.
inline bool reap_orphans()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

// Those of `pids` that the program that started them did not wait for, as text; empty when
// it waited for each. Asked once that program has ended, with this process their reaper
// (reap_orphans): each one it left, running or ended, is a child of this process now.
inline QString not_waited_for(const QList<qint64> &pids)
{
    QStringList out;
    for (qint64 pid : pids) {
        int status = 0;
        if (::waitpid(pid_t(pid), &status, WNOHANG) != -1 || errno != ECHILD)
            out << QString::number(pid);
    }
    return out.join(' ');
}

// What the window showed when the driver was asked.
struct WindowReport {
    bool received = false;
    bool window = false;
    bool install = false;
    bool bar = false;
    int value = -1;
    int max = -1;
    bool worker = false;
    bool machine = false;
    bool log = false; // the log window shows
    QString title;
    QString format;
    QString status;

    bool bar_full() const { return value >= 0 && value == max; }
};

class AppSession : public QObject
{
  public:
    AppSession()
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_LOGGING_RULES", "kelvora.*=true");
        env.remove("QT_MESSAGE_PATTERN");
        env.insert("DFU_UTIL_SIMULATOR_STATE", dir.filePath("state"));
        // A unit that was written comes back at once instead of after seconds.
        env.insert("DFU_UTIL_SIMULATOR_RETURN_DELAY", "0.2");
        // The program's own temporary directory goes here, so nothing outlives the test.
        QDir().mkpath(dir.filePath("tmp"));
        env.insert("TMPDIR", dir.filePath("tmp"));
        connect(&process, &QProcess::readyReadStandardError, this, [this] {
            err_pending += process.readAllStandardError();
            take_lines(err_pending, [this](const QString &line) { log << line; });
        });
        connect(&process, &QProcess::readyReadStandardOutput, this, [this] {
            out_pending += process.readAllStandardOutput();
            take_lines(out_pending, [this](const QString &line) { stdout_line(line); });
        });
    }

    ~AppSession() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Loads a prepared configuration into this session's simulated bus.
    bool setup_config(const QString &name)
    {
        QProcess setup;
        setup.setProcessEnvironment(env);
        setup.start(simulator_script, {"--dfu-util-command", "setup_prepared_config", name});
        return setup.waitForFinished(30000) && setup.exitStatus() == QProcess::NormalExit &&
               setup.exitCode() == 0;
    }

    void start(const QStringList &arguments)
    {
        process.setProcessEnvironment(env);
        process.start(APP_DRIVER, arguments);
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    }

    void send(const QByteArray &command) { process.write(command + "\n"); }

    // The latest report received; asks for a fresh one unless a request is open.
    // Meant for QTRY_*: each try looks at the answer to an earlier question.
    const WindowReport &current()
    {
        if (outstanding == 0 && process.state() == QProcess::Running) {
            send("report");
            ++outstanding;
        }
        return latest;
    }

    // A report taken now; one with received false when none came in time.
    WindowReport ask(int timeout_ms = 10000)
    {
        const int target = received + outstanding + 1;
        send("report");
        ++outstanding;
        QElapsedTimer clock;
        clock.start();
        while (received < target && !finished() && clock.elapsed() < timeout_ms)
            process.waitForReadyRead(100);
        return received >= target ? latest : WindowReport();
    }

    // Index of the first log line at or after `from` that contains `text`; -1 if none.
    int find(const QString &text, int from = 0) const
    {
        for (int i = std::max(0, from); i < log.size(); ++i)
            if (log.at(i).contains(text))
                return i;
        return -1;
    }
    bool logged(const QString &text) const { return find(text) >= 0; }

    // Where each text first shows, each searched after the one before; empty when one
    // is missing.
    QString missing_in_order(const QStringList &texts) const
    {
        int at = -1;
        for (const QString &text : texts) {
            at = find(text, at + 1);
            if (at < 0)
                return text;
        }
        return QString();
    }

    bool finished() const { return process.state() == QProcess::NotRunning; }

    void send_signal(int signal_number) const { ::kill(pid_t(process.processId()), signal_number); }

    QString log_text() const { return log.join('\n'); }
    // The end of the log, with the questions asked: what a failure message has room for
    // (the test runner cuts long ones) is what went on last.
    QString log_tail(int lines = 25) const
    {
        return "questions: " + questions.join(" / ") + "\n" +
               log.mid(log.size() - lines).join('\n');
    }

    QTemporaryDir dir;
    QProcessEnvironment env;
    GroupProcess process;
    QStringList log;
    QString workdir;       // the latest one reported
    QStringList questions; // each as "TEXT|BUTTON|BUTTON..."

  private:
    template <typename F> static void take_lines(QByteArray &pending, F add)
    {
        for (int end; (end = pending.indexOf('\n')) >= 0;) {
            add(QString::fromUtf8(pending.left(end)));
            pending.remove(0, end + 1);
        }
    }

    void stdout_line(const QString &line)
    {
        if (line.startsWith("@workdir "))
            workdir = line.mid(9);
        if (line.startsWith("@question "))
            questions << line.mid(10);
        if (!line.startsWith("@report "))
            return;
        outstanding = std::max(0, outstanding - 1);
        ++received;
        static const QRegularExpression form(
            "^@report window=(\\d) install=(\\d) bar=(\\d) value=(-?\\d+) max=(-?\\d+) "
            "worker=(\\d) machine=(\\d) log=(\\d) title=(.*)\\|format=(.*)\\|status=(.*)$");
        const QRegularExpressionMatch m = form.match(line);
        if (!m.hasMatch())
            return;
        latest.received = true;
        latest.window = m.captured(1) == "1";
        latest.install = m.captured(2) == "1";
        latest.bar = m.captured(3) == "1";
        latest.value = m.captured(4).toInt();
        latest.max = m.captured(5).toInt();
        latest.worker = m.captured(6) == "1";
        latest.machine = m.captured(7) == "1";
        latest.log = m.captured(8) == "1";
        latest.title = m.captured(9);
        latest.format = m.captured(10);
        latest.status = m.captured(11);
    }

    QByteArray err_pending;
    QByteArray out_pending;
    int outstanding = 0; // report requests not yet answered
    int received = 0;
    WindowReport latest;
};
