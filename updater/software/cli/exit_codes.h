#pragma once

// The exit codes of kelvora-updater-cli; scripts rely on them, so they never change.
namespace Cli
{

enum ExitCode : int {
    done = 0,              // upgraded and verified, verified, listed or shown
    usage = 1,             // bad command line, or a write that was not confirmed
    no_unit = 2,           // no unit within the time allowed
    several_units = 3,     // more than one unit where one is needed
    refused = 4,           // blank product record, another product, another DFU device
    write_failed = 5,      // the write did not complete
    check_failed = 6,      // the read-back differs or could not be made
    no_access = 7,         // the USB helper cannot run or the unit cannot be opened
    unreadable = 8,        // the unit's records cannot be read: reconnect it holding the left knob
    not_verified = 9,      // written, not verified: the unit did not come back in time
    unit_busy = 10,        // another program handles the unit, or a write left by an ended
                           // program still ran on it when --timeout ran out
    history_unusable = 11, // history: the history file cannot be read
    not_answering = 12,    // the unit does not answer: a listing of the bus hung
    shared_unreachable = 13, // history --shared: the shared database cannot be reached or read
    read_protected = 14,     // the unit is read-protected: it cannot be upgraded here
    interrupted = 130,       // stopped by SIGINT, SIGTERM or SIGHUP
};

} // namespace Cli
