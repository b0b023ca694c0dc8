/*
 * Turns asynchronous signals into ordinary function calls by way of a non-blocking pipe. The
 * signal handler only writes the signal's number as one byte; a notifier on the read end then has
 * the event loop drain the pipe and call the stored function once per byte. The pipe, the function
 * and the notifier are in place before the first sigaction, so a signal never finds them missing.
 */
#include "app/unix_signals.h"

#include "app/log.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace unix_signals
{

namespace
{

// Written by the signal handler, read by the event loop: the only state the handler touches.
int pipe_fds[2] = {-1, -1};

std::function<void(int signal_number)> handler_in_use;

void on_signal(int signal_number)
{
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // write may change errno, and the interrupted code may be about to read its own value.
    const int saved_errno = errno;
    // A full pipe drops the byte; the signals already queued lead to the same shutdown.
    [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], &byte, 1);
    errno = saved_errno;
}

} // namespace

bool catch_termination_signals(QObject *context, std::function<void(int signal_number)> handler)
{
    if (pipe_fds[0] >= 0)
        return false;
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(Log::app) << "Cannot catch termination signals: no pipe";
        return false;
    }
    handler_in_use = std::move(handler);
    auto *notifier = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, deliver_pending);

    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(signal_number, &action, nullptr) != 0) {
            qCWarning(Log::app) << "Cannot catch signal" << signal_number;
            return false;
        }
    }
    return true;
}

void deliver_pending()
{
    if (pipe_fds[0] < 0 || !handler_in_use)
        return;
    // The pipe does not block, so an empty one ends the loop. SIGINT followed by SIGTERM gives two
    // calls, with 2 and then 15.
    unsigned char byte = 0;
    while (::read(pipe_fds[0], &byte, 1) == 1)
        handler_in_use(byte);
}

void ignore_broken_pipes()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace unix_signals
