#pragma once

#include <QString>
#include <QStringList>

#include <QByteArray>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace DFU
{

// Names the dfu-util commands; the values index the command table.
enum CmdID : int {
    version = 0,
    list = 1,
    upload_OTP = 2,
    upload_FW_info = 3,
    upload_FW = 4,
    download_FW = 5,
    setup_prepared_config = 6,
    download_sector = 7,     // one sector of a repair: the address and the file follow
    upload_option_bytes = 8, // whose read protection level tells why the records cannot be read
};

// One dfu-util command: the program and its fixed arguments.
struct Command {
    QString program = QStringLiteral("dfu-util");
    QStringList arguments;

    // Diagnostic form: program(arg1,arg2,...)
    operator QString() const;
};

// The shipped command table.
std::map<CmdID, Command> shipped_commands();

// Outcome of one run.
struct CommandResult {
    int exit_code = 0;      // 0 success, crash_exit_code, start_failed_exit_code, hung_exit_code,
                            // or the program's code
    QString output;         // standard output as UTF-8, cut at the first NUL byte
    QString error_output;   // standard error as UTF-8, kept apart so output parses as before
    bool hung = false;      // killed for running past its hang limit
    bool cancelled = false; // killed by cancel_runs or cancel_all_runs (exit_code: crashed)
};

// exit_code of a run whose process crashed (was ended by a signal).
constexpr int crash_exit_code = -1;

// exit_code of a run whose program could not be started at all (missing, not
// executable). Negative, so it never collides with a code the program returns,
// nor with 127/126 that a loader or shell reports for a started process.
constexpr int start_failed_exit_code = -2;

// exit_code of a run that was killed for running past its hang limit.
constexpr int hung_exit_code = -3;

// Receives standard output as it arrives, piece by piece, in the thread that runs
// the command; the whole output still comes in the CommandResult at the end.
using OutputSink = std::function<void(const QByteArray &chunk)>;

// How long a run waits before it logs that the process is late; it then
// waits on, up to the command's hang limit.
constexpr int default_first_wait_ms = 30000;

// How long a run may take before it counts as hung and is killed (hung_exit_code).
// Each limit lies well above anything a healthy run of its command needs, so a
// healthy write is never cut: a killed download leaves the flash half written.
extern const std::map<CmdID, int> default_hang_limit_ms;

// A download or read-back that has reported progress and then reports none for
// this long counts as hung too.
constexpr int default_progress_stall_ms = 60000;

// Each stream of a run keeps at most this much; the rest is read and dropped.
constexpr int output_cap_bytes = 16 * 1024 * 1024;

// The time limits of a runner's runs; negative turns one off.
struct Limits {
    int first_wait_ms = default_first_wait_ms;
    std::map<CmdID, int> hang_limit_ms = default_hang_limit_ms;
    int progress_stall_ms = default_progress_stall_ms;
};

// Told of every dfu-util run of a runner once it has ended: its command line and what it
// printed.
using RunLog = std::function<void(const QString &program, const QStringList &arguments,
                                  const CommandResult &result)>;

// Whether runs may still start, and how many writes run now. Shared by a runner and every
// copy of it, so that stopping a front end stops the runs of each of its sessions.
struct RunState {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> writes_cancelled{false};
    std::atomic<int> writes_running{0};
};

// One run of the runner.
struct Request {
    CmdID command = version;
    // The only unit dfu-util may address ("-S SERIAL", last); dfu-util refuses when that
    // unit is not attached. Empty for none.
    QString serial;
    QStringList arguments; // appended to the table's, before the serial
    OutputSink sink;
};

// Runs dfu-util: the one place that starts it. Set up its table, path and limits before
// its first run; afterwards a runner is only read, and may run from several threads. A copy
// shares the cancel state of the runner it was copied from.
struct Runner {
    std::map<CmdID, Command> commands = shipped_commands();
    // Directory the programs of the table are run from; empty means each is taken as it
    // stands, and must then be an absolute path.
    QString path;
    Limits limits;
    RunLog log; // optional
    std::shared_ptr<RunState> state = std::make_shared<RunState>();

    // Runs the request's command with its arguments and serial appended to the table's and
    // blocks until the process has ended. Needs no event loop. The program must be named by
    // an absolute path: it is never looked up in PATH, where anyone could plant one.
    // The child starts with SIGPIPE ignored and every other signal at its default; this
    // process then ignores SIGPIPE too (which the child inherits).
    CommandResult run(const Request &request) const;

    // Whether a download (a write of the unit's flash) is running now.
    bool write_in_progress() const;

    // For shutdown: kills the process of the run in progress (its result is then
    // crash_exit_code) and lets every later run fail with start_failed_exit_code
    // without starting anything. Safe from any thread; cannot be undone. A read cut
    // off this way changes nothing on the unit. A download in progress is not killed:
    // it runs to its end (or its hang limit), since a cut write leaves the flash half
    // written (see cancel_all_runs).
    void cancel_runs() const;
    bool runs_cancelled() const;

    // As cancel_runs, and kills a download in progress too: only for an explicit,
    // confirmed request of the user. The unit's ROM bootloader survives it, so the
    // unit can be written again.
    void cancel_all_runs() const;
};

// The runner of the program's own dfu-util, which the functions below stand for.
Runner &default_runner();

// The default runner's table. Written only during start-up, before the device worker
// thread exists; read-only afterwards.
extern std::map<CmdID, Command> &commands;

// The default runner's run.
CommandResult run_command(CmdID id, const QStringList &extra);
CommandResult run_command(CmdID id, const QStringList &extra, const OutputSink &sink);

// The default runner's cancel state.
bool write_in_progress();
void cancel_runs();
bool runs_cancelled();
void cancel_all_runs();

} // namespace DFU
