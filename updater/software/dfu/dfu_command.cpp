#include "dfu/dfu_command.h"

#include "app/files.h"
#include "app/log.h"
#include "app/unix_signals.h"
#include "dfu/dfu_progress.h"
#include "dfu/unit_guard.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace DFU
{

const std::map<CmdID, int> default_hang_limit_ms = {
    {version, 20 * 1000},
    {list, 20 * 1000},
    {upload_OTP, 60 * 1000},
    {upload_FW_info, 60 * 1000},
    {upload_FW, 10 * 60 * 1000},
    {download_FW, 15 * 60 * 1000},
    {download_sector, 15 * 60 * 1000},
    {setup_prepared_config, 60 * 1000},
    {upload_option_bytes, 60 * 1000},
};

std::map<CmdID, Command> shipped_commands()
{
    return {
        {version, {QStringLiteral("dfu-util"), {"-V"}}},
        {list, {QStringLiteral("dfu-util"), {"-d", "0483", "-l"}}},
        {upload_OTP,
         {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U"}}},
        {upload_FW_info,
         {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U"}}},
        {upload_FW, {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "0"}}},
        {download_FW,
         {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D"}}},
        {setup_prepared_config, {QStringLiteral("dfu-util"), {}}},
        {download_sector, {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "0"}}},
        {upload_option_bytes,
         {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "1", "-s", "0x1FFFC000:16", "-U"}}},
    };
}

namespace
{

Runner the_default_runner;

} // namespace

Runner &default_runner()
{
    return the_default_runner;
}

std::map<CmdID, Command> &commands = the_default_runner.commands;

Command::operator QString() const
{
    return program + "(" + arguments.join(",") + ")";
}

namespace
{

// How often a run in progress looks whether it has been cancelled or hung.
constexpr int cancel_check_ms = 50;

// A child that exits while a process it started still holds the pipes open:
// what is in them then is read, for at most this long.
constexpr int drain_limit_ms = 100;

QString decode_output(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

int hang_limit_for(const Limits &limits, CmdID id)
{
    const auto found = limits.hang_limit_ms.find(id);
    return found != limits.hang_limit_ms.end() ? found->second
                                               : default_hang_limit_ms.at(download_FW);
}

// One output stream of the child, read from its pipe.
struct Stream {
    int fd = -1;
    QByteArray bytes;
    bool capped = false;
    const char *name = "";
};

// Everything one run needs while it reads its child.
struct Run {
    QString program;
    QStringList arguments;
    Stream out;
    Stream err;
    const OutputSink *sink = nullptr;
    ProgressReader progress;
    bool watch_progress = false;
    bool new_progress = false;
};

void close_stream(Stream *stream)
{
    if (stream->fd >= 0)
        ::close(stream->fd);
    stream->fd = -1;
}

void keep(Run *run, Stream *stream, const QByteArray &chunk)
{
    const int room = output_cap_bytes - stream->bytes.size();
    if (chunk.size() <= room) {
        stream->bytes += chunk;
        return;
    }
    stream->bytes += chunk.left(room);
    if (!stream->capped)
        qCWarning(Log::run) << "Dropping" << stream->name << "of" << run->program << run->arguments
                            << "beyond" << output_cap_bytes << "bytes";
    stream->capped = true;
}

// Reads what the pipe holds now, in a bounded number of pieces so the caller gets
// back to its limits even when the child writes without pause.
void read_stream(Run *run, Stream *stream, QByteArray *buffer)
{
    for (int pieces = 0; stream->fd >= 0 && pieces < 16; ++pieces) {
        const ssize_t n = ::read(stream->fd, buffer->data(), size_t(buffer->size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            close_stream(stream);
            return;
        }
        const QByteArray chunk(buffer->constData(), int(n));
        keep(run, stream, chunk);
        if (stream == &run->out) {
            if (*run->sink)
                (*run->sink)(chunk);
            if (run->watch_progress && feed_progress(&run->progress, chunk))
                run->new_progress = true;
        }
    }
}

// What the child of a run does between the clone and the exec. It shares this
// process's memory (the parent thread waits meanwhile), so it makes system calls only.
struct ChildPlan {
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    int out_fd = -1;
    int err_fd = -1;
    int error = 0; // why the program did not start; written by the child
};

// The kernel's form of a signal action, as rt_sigaction takes it on Linux.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

__attribute__((no_sanitize("address", "undefined"))) int fd_to(int fd, int target)
{
    if (fd == target)
        return int(::syscall(SYS_fcntl, fd, F_SETFD, 0));
    return int(::syscall(SYS_dup3, fd, target, 0));
}

__attribute__((no_sanitize("address", "undefined"))) int start_child(void *arg)
{
    ChildPlan *plan = static_cast<ChildPlan *>(arg);
    // Every signal at its default, SIGPIPE ignored (see run_command), before any is
    // unblocked: a handler of this program must never run in the child.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        const KernelSigaction action{sig == SIGPIPE ? SIG_IGN : SIG_DFL, 0, nullptr, 0};
        ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
    }
    // A group of its own: Ctrl+C in the terminal reaches only this program, which
    // decides whether a write may be cut; a kill reaches what the child started.
    ::syscall(SYS_setpgid, 0, 0);
    int out = plan->out_fd, err = plan->err_fd;
    if (out < 3)
        out = int(::syscall(SYS_fcntl, out, F_DUPFD, 3));
    if (err < 3)
        err = int(::syscall(SYS_fcntl, err, F_DUPFD, 3));
    const int null = int(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY));
    if (out < 0 || err < 0 || null < 0 || fd_to(null, 0) < 0 || fd_to(out, 1) < 0 ||
        fd_to(err, 2) < 0) {
        plan->error = errno;
        ::syscall(SYS_exit, 127);
    }
    // Descriptors that other code opened without close-on-exec stay out of the child.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        for (int fd = 3; fd < 1024; ++fd)
            ::syscall(SYS_close, fd);
    const unsigned long no_signal = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signal, nullptr, sizeof no_signal);
    ::syscall(SYS_execve, plan->argv[0], plan->argv, plan->envp);
    plan->error = errno;
    ::syscall(SYS_exit, 127);
    return 127;
}

// The child's stack, one per thread that runs dfu-util and kept: mapping and unmapping
// one for every run costs the process's other threads a flush of their address caches.
constexpr size_t child_stack_bytes = 64 * 1024;
thread_local std::unique_ptr<char[]> child_stack;

// Starts the program with standard input from /dev/null and standard output and
// error on two pipes. Like vfork, the child shares this process's memory until the
// exec, so nothing of the process is copied; *process_fd tells when it ends (-1 where
// the kernel gives no such descriptor).
pid_t spawn(Run *run, int *process_fd, QString *why)
{
    *process_fd = -1;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }

    // An ignored SIGPIPE is inherited: a child whose reader has gone (this program killed
    // or crashed) gets EPIPE on its progress lines and goes on writing the unit.
    unix_signals::ignore_broken_pipes();

    std::vector<QByteArray> encoded;
    encoded.push_back(QFile::encodeName(run->program));
    for (const QString &argument : run->arguments)
        encoded.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &item : encoded)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    ChildPlan plan;
    plan.argv = argv.data();
    plan.envp = environ;
    plan.out_fd = out[1];
    plan.err_fd = err[1];
    if (!child_stack)
        child_stack.reset(new char[child_stack_bytes]);
    void *stack_top = reinterpret_cast<void *>(
        (reinterpret_cast<uintptr_t>(child_stack.get()) + child_stack_bytes) & ~uintptr_t(15));

    // No handler of this thread runs in the child before it has set them all to default.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    int pidfd = -1;
    pid_t pid = ::clone(start_child, stack_top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                        &plan, &pidfd);
    // Kernels before 5.2 know no process descriptor from a clone.
    if (pid < 0 && errno == EINVAL) {
        pidfd = -1;
        pid = ::clone(start_child, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    }
    const int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(out[1]);
    ::close(err[1]);
    if (pid > 0 && plan.error != 0) {
        // Its program never ran: reap the child, which has exited.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0)
            ::close(pidfd);
        pid = -1;
    }
    if (pid < 0) {
        const int error = plan.error != 0 ? plan.error : clone_error;
        *why = QString::fromLocal8Bit(std::strerror(error));
        ::close(out[0]);
        ::close(err[0]);
        return -1;
    }
    // Only the reading ends; the child's own are blocking as ever.
    for (int fd : {out[0], err[0]})
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    run->out.fd = out[0];
    run->err.fd = err[0];
    *process_fd = pidfd;
    return pid;
}

// Told when the child ends, so a run is over as soon as its process is, not at the
// next slice; -1 where the kernel has no process descriptors.
int open_process_fd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Close-on-exec from the start.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0)
        return int(fd);
#else
    (void)pid;
#endif
    return -1;
}

void kill_child(pid_t pid)
{
    if (::kill(-pid, SIGKILL) != 0)
        ::kill(pid, SIGKILL);
}

enum class Stop { none, cancelled, hung };

// Waits for the child, reading its pipes, until it ends or is killed for the reason
// given in *stop. Returns the wait status, -1 when the child was lost.

int wait_for_child(Run *run, pid_t pid, int process_fd, CmdID id, const Limits &limits,
                   const RunState &state, Stop *stop, int *early_size)
{
    const bool is_write = id == download_FW || id == download_sector;
    const int hang_limit = hang_limit_for(limits, id);
    const int progress_stall_ms = limits.progress_stall_ms;
    const int first_wait_ms = limits.first_wait_ms;
    if (process_fd < 0)
        process_fd = open_process_fd(pid);
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    QElapsedTimer clock;
    clock.start();
    qint64 last_progress_ms = -1;
    int status = -1;

    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        for (int fd : {run->out.fd, run->err.fd, process_fd})
            if (fd >= 0)
                fds[count++] = {fd, POLLIN, 0};
        // Without a process descriptor an ended child is seen by polling for it.
        const bool blind = process_fd < 0 && run->out.fd < 0 && run->err.fd < 0;
        if (::poll(fds, count, blind ? 5 : cancel_check_ms) < 0 && errno != EINTR)
            qCWarning(Log::run) << "poll() failed while running" << run->program << ":"
                                << std::strerror(errno);
        read_stream(run, &run->out, &buffer);
        read_stream(run, &run->err, &buffer);

        int ended_status = 0;
        const pid_t ended = ::waitpid(pid, &ended_status, WNOHANG);
        if (ended == pid)
            status = ended_status;
        if (ended == pid || (ended < 0 && errno != EINTR))
            break;

        const qint64 now = clock.elapsed();
        if (run->new_progress) {
            run->new_progress = false;
            last_progress_ms = now;
        }
        if (state.cancelled && (!is_write || state.writes_cancelled)) {
            *stop = Stop::cancelled;
            if (is_write)
                qCInfo(Log::run) << "Killing the write" << run->program << run->arguments
                                 << "at the user's request";
            else
                qCInfo(Log::run) << "Killing" << run->program << run->arguments
                                 << ": dfu-util runs are cancelled";
        } else if (hang_limit >= 0 && now >= hang_limit) {
            *stop = Stop::hung;
            qCInfo(Log::run) << "Killing" << run->program << run->arguments
                             << ": it ran past its hang limit of" << hang_limit << "ms";
        } else if (last_progress_ms >= 0 && progress_stall_ms >= 0 &&
                   now - last_progress_ms >= progress_stall_ms) {
            *stop = Stop::hung;
            qCInfo(Log::run) << "Killing" << run->program << run->arguments
                             << ": no progress reported for" << progress_stall_ms << "ms";
        }
        if (*stop != Stop::none) {
            kill_child(pid);
            int killed_status = 0;
            pid_t ended_now = -1;
            while ((ended_now = ::waitpid(pid, &killed_status, 0)) < 0 && errno == EINTR) {
            }
            if (ended_now == pid)
                status = killed_status;
            break;
        }

        if (*early_size < 0 && first_wait_ms >= 0 && now >= first_wait_ms) {
            *early_size = run->out.bytes.size();
            qCInfo(Log::run) << "waitForFinished(): Process did not finish in time, exit status:"
                             << "QProcess::NormalExit"
                             << "and output:" << output_for_log(decode_output(run->out.bytes));
            qCInfo(Log::run) << "will wait again, up to the hang limit of" << hang_limit << "ms";
        }
    }
    if (process_fd >= 0)
        ::close(process_fd);

    QElapsedTimer draining;
    draining.start();
    while ((run->out.fd >= 0 || run->err.fd >= 0) && draining.elapsed() < drain_limit_ms) {
        pollfd fds[2];
        nfds_t count = 0;
        for (int fd : {run->out.fd, run->err.fd})
            if (fd >= 0)
                fds[count++] = {fd, POLLIN, 0};
        if (::poll(fds, count, 0) == 0)
            break;
        read_stream(run, &run->out, &buffer);
        read_stream(run, &run->err, &buffer);
    }
    close_stream(&run->out);
    close_stream(&run->err);
    return status;
}

} // namespace

CommandResult run_command(CmdID id, const QStringList &extra)
{
    return run_command(id, extra, OutputSink());
}

CommandResult run_command(CmdID id, const QStringList &extra, const OutputSink &sink)
{
    return the_default_runner.run({id, QString(), extra, sink});
}

bool write_in_progress()
{
    return the_default_runner.write_in_progress();
}

void cancel_runs()
{
    the_default_runner.cancel_runs();
}

void cancel_all_runs()
{
    the_default_runner.cancel_all_runs();
}

bool runs_cancelled()
{
    return the_default_runner.runs_cancelled();
}

bool Runner::write_in_progress() const
{
    return state->writes_running > 0;
}

CommandResult Runner::run(const Request &request) const
{
    const CmdID id = request.command;
    // An id the table lacks runs as the default command, as a lookup in the table did.
    const auto entry = commands.find(id);
    const Command command = entry != commands.end() ? entry->second : Command();
    Run run;
    run.program = path.isEmpty() ? command.program : path + "/" + command.program;
    run.arguments = command.arguments + request.arguments;
    if (!request.serial.isEmpty())
        run.arguments << QStringLiteral("-S") << request.serial;
    run.sink = &request.sink;
    run.watch_progress = id == download_FW || id == download_sector || id == upload_FW;
    run.out.name = "standard output";
    run.err.name = "standard error";

    // The listing runs on every poll; logging it would drown everything else.
    if (id != list)
        qCInfo(Log::run) << "Start " << run.program << run.arguments;

    CommandResult result;
    if (state->cancelled) {
        qCInfo(Log::run) << "Not starting" << run.program << run.arguments
                         << ": dfu-util runs are cancelled";
        result.exit_code = start_failed_exit_code;
        return result;
    }

    const bool is_write = id == download_FW || id == download_sector;
    if (is_write)
        ++state->writes_running;
    QString why;
    pid_t pid = -1;
    int process_fd = -1;
    // A bare name would be looked up in PATH, where another local user may have put one.
    if (QDir::isAbsolutePath(run.program))
        pid = spawn(&run, &process_fd, &why);
    else
        why = QStringLiteral("not an absolute path, and PATH is never searched");
    if (pid < 0) {
        qCWarning(Log::run) << "Could not start" << run.program << ":" << why;
        result.exit_code = start_failed_exit_code;
    } else {
        Stop stop = Stop::none;
        // A write outlives this program if it ends meanwhile; the next start must find it.
        const QString serial = is_write ? request.serial : QString();
        if (!serial.isEmpty())
            record_write(pid, serial, Files::external_dir.path());
        // Output is kept as bytes until the end, so that a character split across
        // two reads is decoded whole.
        int early_size = -1; // what had arrived when the first wait ran out
        const int status =
            wait_for_child(&run, pid, process_fd, id, limits, *state, &stop, &early_size);
        if (!serial.isEmpty())
            forget_write(pid, serial);
        const QByteArray &out = run.out.bytes;
        // A NUL in the early part ends only that part; what came later is kept.
        result.output =
            early_size >= 0 && out.left(early_size).contains('\0')
                ? decode_output(out.left(early_size)) + decode_output(out.mid(early_size))
                : decode_output(out);
        result.error_output = decode_output(run.err.bytes);
        const bool killed = status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (stop == Stop::hung && killed) {
            result.hung = true;
            result.exit_code = hung_exit_code;
        } else {
            result.cancelled = stop == Stop::cancelled && killed;
            // A child lost to someone else's wait counts as crashed: its outcome is unknown.
            result.exit_code =
                status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : crash_exit_code;
        }
    }
    if (is_write)
        --state->writes_running;

    if (result.exit_code != 0) {
        QDebug record = QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC)
                            .info(Log::run());
        record << "Exit with" << result.exit_code << "from" << run.program << run.arguments
               << "returned:" << output_for_log(result.output);
        if (!result.error_output.isEmpty())
            record << "standard error:" << result.error_output;
    }
    if (log)
        log(run.program, run.arguments, result);
    return result;
}

void Runner::cancel_runs() const
{
    state->cancelled = true;
}

void Runner::cancel_all_runs() const
{
    state->writes_cancelled = true;
    state->cancelled = true;
}

bool Runner::runs_cancelled() const
{
    return state->cancelled;
}

} // namespace DFU
