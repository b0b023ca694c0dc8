#pragma once

class QCoreApplication;

// Set by the option use-log-window; read once by GUI_init to decide whether the
// log window receives the program's messages.
extern bool use_log_window;

// Reads the command line of `app` into simulator::use and use_log_window.
// An unknown option (also -h, as no help option exists) prints the parser's
// error on standard error and ends the process with exit code 1.
void parse_arguments(QCoreApplication *app);

// Start-up, between the creation of the application object and the event loop.
void GUI_init();

// Shutdown after the event loop; returns `result` unchanged as the exit code.
int GUI_cleanup(int result);

// Whether this is a service build; this program is never one.
bool have_service_build();
