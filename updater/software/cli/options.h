#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace Cli
{

enum class Command {
    list,
    info,
    upgrade,
    verify,
    watch,
    history, // what the history on this machine holds; no unit is needed
};

// What the command line asks for.
struct Options {
    Command command = Command::list;
    bool yes = false;           // write without asking
    bool force_write = false;   // write a unit that already runs the carried revision
    bool json = false;          // one JSON object per line on standard output
    bool simulator = false;     // simulator mode: virtual units
    int timeout_s = 10;         // waiting for a unit to appear
    bool timeout_given = false; // --timeout bounds the wait for an earlier write too
    int return_timeout_s = 300; // waiting for a written unit to come back
    int parallel = 0;           // units served at once by watch; 0: more than one is refused
    bool quiet = false;         // no log at all
    bool verbose = false;       // the whole log, debug included
    bool dry_run = false;       // upgrade, watch: judge and say what would be done, write nothing
    QString serial;             // only this unit; empty: any
    QDateTime since;            // history: records from this time on; invalid: all
    bool csv = false;           // history: comma-separated values with a header line
    bool shared = false;        // history: the shared database's records, of every bench
    QString history_url;        // the shared history's PostgreSQL URI; empty: the setting's
    QString log_dir;            // one log file per unit session in it; empty: none
};

// The outcome of reading a command line.
struct ParsedCommandLine {
    enum Kind {
        run,     // options hold what to do
        help,    // print text on standard output, exit 0
        version, // print text on standard output, exit 0
        error,   // print text on standard error, exit 1
    };
    Kind kind = run;
    Options options;
    QString text;
};

// Reads `arguments` (the program name first, as QCoreApplication::arguments() gives them).
ParsedCommandLine parse_command_line(const QStringList &arguments);

} // namespace Cli
