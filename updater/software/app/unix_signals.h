#pragma once

#include <QObject>

#include <functional>

// SIGTERM, SIGINT and SIGHUP taken into the event loop, so that a logout or Ctrl+C
// leads to the program's own shutdown instead of ending it where it stands.
namespace unix_signals
{

// From now on each delivery of one of the three signals calls `handler` with the
// signal's number, in the thread of `context`, from its event loop (never inside the
// signal handler itself). Call once per process; false when the pipe or the handlers
// could not be set up (the signals then keep their default action).
bool catch_termination_signals(QObject *context, std::function<void(int signal_number)> handler);

// Calls the handler now for every signal delivered but not yet handled; for code that
// waits outside the event loop.
void deliver_pending();

// SIGPIPE ignored: a closed standard output or error (a reader that went away) makes a
// write fail with EPIPE instead of ending the program in the middle of a write, and each
// dfu-util started from now on inherits that. Call first thing in main.
void ignore_broken_pipes();

} // namespace unix_signals
