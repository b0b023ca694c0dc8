/*
 * Runs a child process under a time limit and gathers its wall-clock, CPU and peak memory figures,
 * with similar readings for the calling process. start_child records a start time and a pid, or an
 * error text; wait_child takes that Child, kills it if it overruns, then reaps it and fills in the
 * results. Start and end times both come from monotonic_ms, so their difference is the elapsed
 * time.
 */
#include "bench_measure.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bench
{

double monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

CpuTimes operator-(const CpuTimes &a, const CpuTimes &b)
{
    return {a.user_ms - b.user_ms, a.system_ms - b.system_ms};
}

static double to_ms(const timeval &tv)
{
    return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec) / 1000.0;
}

static CpuTimes cpu_of(int who)
{
    rusage ru{};
    if (getrusage(who, &ru) != 0)
        return {};
    return {to_ms(ru.ru_utime), to_ms(ru.ru_stime)};
}

CpuTimes cpu_self()
{
    return cpu_of(RUSAGE_SELF);
}

// Counts only children already waited for, so a running child adds nothing until wait_child has
// reaped it.
CpuTimes cpu_children()
{
    return cpu_of(RUSAGE_CHILDREN);
}

// Multiline mode lets the anchors match one line inside the whole text: "VmHWM:   5120 kB" gives
// 5120. Without such a line the result is -1.
qint64 peak_rss_kib_from_status(const QString &status_text)
{
    static const QRegularExpression line(QStringLiteral("^VmHWM:\\s*(\\d+)\\s*kB\\s*$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(status_text);
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

qint64 peak_rss_kib_self()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    return peak_rss_kib_from_status(QString::fromUtf8(f.readAll()));
}

Child start_child(const QStringList &argv, const QStringList &env, const QString &stdout_path,
                  const QString &stderr_path)
{
    Child child;
    if (argv.isEmpty()) {
        child.error = QStringLiteral("nothing to start");
        return child;
    }
    std::vector<std::string> args, vars;
    for (const QString &a : argv)
        args.push_back(QFile::encodeName(a).toStdString());
    // Each name keeps its "=", so an override of PATH drops "PATH=/bin" from the inherited
    // variables but leaves "PATHS=x" alone.
    QStringList names;
    for (const QString &kv : env)
        names << kv.section(QLatin1Char('='), 0, 0) + QLatin1Char('=');
    for (char **e = environ; *e; ++e) {
        const QString var = QString::fromLocal8Bit(*e);
        if (!std::any_of(names.cbegin(), names.cend(),
                         [&](const QString &n) { return var.startsWith(n); }))
            vars.emplace_back(*e);
    }
    for (const QString &kv : env)
        vars.push_back(kv.toLocal8Bit().toStdString());
    // These pointers refer into the strings of args and vars, so both vectors must be complete
    // first: growing them later could move the text. Each array ends with a null pointer, as exec
    // requires.
    std::vector<char *> c_args, c_vars;
    for (std::string &a : args)
        c_args.push_back(a.data());
    c_args.push_back(nullptr);
    for (std::string &v : vars)
        c_vars.push_back(v.data());
    c_vars.push_back(nullptr);

    const QByteArray out =
        stdout_path.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(stdout_path);
    const QByteArray err =
        stderr_path.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(stderr_path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Read before the spawn, so the cost of starting the process is part of the measured time.
    child.start_ms = monotonic_ms();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), c_vars.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0)
        child.error = QStringLiteral("cannot start %1: %2")
                          .arg(argv.first(), QString::fromLocal8Bit(std::strerror(rc)));
    else
        child.pid = pid;
    return child;
}

// True when the child has ended within `limit_ms`; it is not reaped yet.
static bool ended_within(pid_t pid, int limit_ms)
{
    // A fixed deadline keeps interrupted polls from restarting the full limit: with 1000 ms
    // allowed and a signal after 300, the next poll gets 700.
    const double deadline = monotonic_ms() + limit_ms;
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int rc = 0;
        do {
            const int left = std::max(0, int(deadline - monotonic_ms()));
            rc = poll(&p, 1, left);
        } while (rc < 0 && errno == EINTR);
        close(fd);
        return rc > 0;
    }
    // Kernels without pidfd: look now and then.
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child waitable, so wait4 can still collect its status and usage. With
        // WNOHANG, a si_pid of 0 means it is still running.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            return true;
        if (monotonic_ms() >= deadline)
            return false;
        const timespec step{0, 5000000};
        nanosleep(&step, nullptr);
    }
}

ChildEnd wait_child(const Child &child, int limit_ms)
{
    ChildEnd end;
    if (child.pid <= 0)
        return end;
    if (!ended_within(child.pid, limit_ms))
        kill(child.pid, SIGKILL);
    int status = 0;
    rusage ru{};
    pid_t got = -1;
    // wait4 reaps the child and reports usage for it alone, unlike the running total in
    // cpu_children.
    do {
        got = wait4(child.pid, &status, 0, &ru);
    } while (got < 0 && errno == EINTR);
    end.end_ms = monotonic_ms();
    if (got != child.pid)
        return end;
    end.exited = WIFEXITED(status);
    // A child ended by a signal, including the SIGKILL above, has no exit code and gets -1.
    end.exit_code = end.exited ? WEXITSTATUS(status) : -1;
    end.cpu = {to_ms(ru.ru_utime), to_ms(ru.ru_stime)};
    // Linux reports ru_maxrss in KiB already.
    end.peak_rss_kib = ru.ru_maxrss;
    return end;
}

// Sorts its own copy, so the caller's order is kept. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an
// empty list gives NaN.
double median(QVector<double> values)
{
    if (values.isEmpty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

} // namespace bench
