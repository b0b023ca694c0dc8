#pragma once

#include "cli/exit_codes.h"

#include <QString>

#include <vector>

// The stable words that end a command (or one unit of watch), each with its exit code, in
// one table: --help is made from it, and the man page and the JSON Schema are checked
// against it.
namespace Cli
{

// The word in the result key of a "result" event.
enum class Result {
    upgraded,
    verified,
    listed,
    info,
    would_upgrade,
    would_verify,
    declined,
    no_unit,
    unit_changed,
    several_units,
    refused,
    write_failed,
    differs,
    check_failed,
    other_revision,
    no_access,
    helper_failed,
    unreadable,
    not_answering,
    read_protected,
    not_verified,
    unit_busy,
    earlier_write,
    interrupted,
};

struct ResultRow {
    Result result;
    const char *word;
    ExitCode exit_code;
    // What --help says of it; the words of rows next to each other with the same exit code
    // and the same help share one line.
    const char *help;
};

// Every result once, in the order of the enum, which is the order --help lists them in.
const std::vector<ResultRow> &result_table();

QString result_word(Result result);
ExitCode exit_code_of(Result result);

struct ExitCodeRow {
    ExitCode code;
    const char *help; // lines of --help; a line break goes on below the code's column
};

// Every exit code once, smallest first.
const std::vector<ExitCodeRow> &exit_code_table();

// The "Results" and "Exit status" lists of --help, each line ending in a newline.
QString results_help();
QString exit_status_help();

} // namespace Cli
