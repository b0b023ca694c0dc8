#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Collects every message logged while it lives, as "<level>: <text>". Make it inside a test
// function: the test runner installs its own handler before the first one runs.
class LogCapture
{
  public:
    LogCapture()
    {
        clear();
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    static QStringList lines()
    {
        QMutexLocker lock(&mutex());
        return store();
    }

    static void clear()
    {
        QMutexLocker lock(&mutex());
        store().clear();
    }

    static QString joined() { return lines().join(QLatin1Char('\n')); }

  private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        static const char *const names[] = {"debug", "warning", "critical", "fatal", "info"};
        QMutexLocker lock(&mutex());
        store().append(QString("%1: %2").arg(names[type], text));
    }
    static QStringList &store()
    {
        static QStringList s;
        return s;
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }

    QtMessageHandler previous = nullptr;
};
