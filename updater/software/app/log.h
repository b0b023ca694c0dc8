#pragma once

#include <QLoggingCategory>

// One logging category per subsystem, so that QT_LOGGING_RULES can pick one out, for
// example "kelvora.dfu.run.info=true" for every dfu-util command line.
namespace Log
{

Q_DECLARE_LOGGING_CATEGORY(app)      // kelvora.app: start-up, shutdown, carried files, simulator
Q_DECLARE_LOGGING_CATEGORY(dfu)      // kelvora.dfu: scans, reads, writes, checks
Q_DECLARE_LOGGING_CATEGORY(run)      // kelvora.dfu.run: each dfu-util run, its end, kills
Q_DECLARE_LOGGING_CATEGORY(device)   // kelvora.device: product and firmware records
Q_DECLARE_LOGGING_CATEGORY(control)  // kelvora.control: worker, state machine, sessions
Q_DECLARE_LOGGING_CATEGORY(gui)      // kelvora.gui: windows, fonts
Q_DECLARE_LOGGING_CATEGORY(settings) // kelvora.settings: the layout file
Q_DECLARE_LOGGING_CATEGORY(history)  // kelvora.history: the history store
Q_DECLARE_LOGGING_CATEGORY(cli)      // kelvora.cli: the command-line front end

enum class Level {
    quiet,   // nothing but fatal messages
    normal,  // warnings and errors
    detail,  // information too (the log window's default)
    verbose, // everything, debug included
};

// Sets which of the program's messages are made at all. QT_LOGGING_RULES and
// QT_LOGGING_CONF, when the user sets them, win over this.
void set_level(Level level);

} // namespace Log
