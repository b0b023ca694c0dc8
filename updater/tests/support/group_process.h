// A child process that leads a process group of its own, which goes with it: when the test
// ends, pass or fail, everything the child started in that group is killed, so that no
// test leaves the window, the front end or a shell behind. On a failure, what the child
// wrote to standard error and nobody read is printed.
#pragma once

#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <unistd.h>

class GroupProcess : public QProcess
{
  public:
    explicit GroupProcess(QObject *parent = nullptr) : QProcess(parent)
    {
        connect(this, &QProcess::started, this, [this] { group = pid_t(processId()); });
    }
    ~GroupProcess() override
    {
        if (QTest::currentTestFailed()) {
            const QByteArray err = readAllStandardError();
            if (!err.isEmpty())
                std::fprintf(stderr, "--- standard error of %s:\n%s\n---\n", qPrintable(program()),
                             err.constData());
        }
        end_group();
    }
    GroupProcess(const GroupProcess &) = delete;
    GroupProcess &operator=(const GroupProcess &) = delete;

    // Kills the child and everything in its group, and reaps the child.
    void end_group()
    {
        if (group > 0)
            ::kill(-group, SIGKILL);
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished(10000);
        }
    }

  protected:
    void setupChildProcess() override { ::setpgid(0, 0); }

  private:
    pid_t group = -1;
};
