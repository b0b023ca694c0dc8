#pragma once

#include "cli/options.h"
#include "cli/output.h"
#include "cli/unit_job.h"
#include "history/recorder.h"

#include <QString>

namespace Cli
{

// Everything one run of the front end works with.
struct Context {
    Options options;
    const DFU::Runner *runner = &DFU::default_runner(); // every dfu-util run goes through it
    Upgrade::Target target;
    QString work_dir; // the private working directory; each unit gets a folder in it
    StopState *stop = nullptr;
    ProgressLine *progress = nullptr;
    History::Recorder *history = nullptr; // where each unit's steps are recorded
    ProgressPace *pace = nullptr;         // the "progress" events' pace per unit
};

// Runs the command of context.options to its end and gives the exit code. Blocks;
// called in a thread of its own so that the main thread can take interrupts.
int run_command(const Context &context);

// Prints an event as the options ask (JSON or text) on standard output.
void print_event(const Context &context, const Event &event);

} // namespace Cli
