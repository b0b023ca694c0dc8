#pragma once

#include "cli/options.h"
#include "history/record.h"

#include <QString>

#include <vector>

// kelvora-updater-cli history: the records on this machine, as text, JSON lines or CSV.
namespace Cli
{

// The records as `options` asks for them, each line ending in a newline.
QString history_text(const std::vector<History::Record> &records, const Options &options);

// Prints the history file at `path` (when empty: simulator_local_path() with --simulator,
// else default_local_path()) on standard output; gives the exit code, history_unusable for
// a file that cannot be read (a link, damaged, no SQLite file).
int run_history(const Options &options, const QString &path = QString());

} // namespace Cli
