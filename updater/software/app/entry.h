#pragma once

#include "dfu/dfu_command.h"

#include <QPointer>

#include <functional>

class QCoreApplication;
class MainWindow;
class SM_A;
class SM_B;
namespace Settings
{
struct Settings;
}

// The program-wide objects that start-up fills and the wiring reaches. The log
// window's guarded pointer, logWindow, lives with the log window (gui/log_window.h).
// Both windows are never deleted; the two controllers are deleted by GUI_cleanup.
extern QPointer<MainWindow> mainWindow;
extern SM_A *sm_A;
extern SM_B *sm_B;
extern Settings::Settings settings;

// Set by the option use-log-window; read once by GUI_init to decide whether the
// log window receives the program's messages.
extern bool use_log_window;

// Exit code of a build whose layout file cannot be read.
constexpr int broken_layout_exit_code = 2;
// Exit code when the window finds no display to open on.
constexpr int no_display_exit_code = 3;

// Before the application object: the window paints in software, so it starts without Qt's
// GL integration, which on an X display would load the GL driver for nothing (tens of MB
// with a software GL). A QT_XCB_GL_INTEGRATION or QT_QUICK_BACKEND the user set wins.
void paint_without_gl();

// Before the application object, so that it works without a display: --help and
// --version print on standard output and end the process with exit code 0, an unknown
// option or -q with -v prints the error on standard error and ends it with 1. Otherwise
// sets the log level (-q, -v, -l) and logs the program's version as its first line.
void read_command_line(int argc, char *argv[]);

// Reads the command line of `app` into simulator::use and use_log_window.
// An unknown option prints the parser's error on standard error and ends the process
// with exit code 1.
void parse_arguments(QCoreApplication *app);

// Around the making of the application object: when it cannot reach a display (Qt ends
// the program with a fatal message then), one line on standard error says so and the
// process ends with no_display_exit_code. What Qt logs meanwhile is held back and
// passed on by display_found().
void expect_display();
void display_found();

// Gives every window the icon the package installs into the desktop's icon theme
// (hicolor when the theme has none of its own), and the desktop entry's name.
void set_window_icon();

// Start-up, between the creation of the application object and the event loop: shows the
// main window. The rest (the log window, the extraction of the carried files, the execution
// test, the controllers and their wiring) follows from the event loop once the window's first
// frame is on screen; `ready`, when set, runs then, once the controllers exist and are wired,
// just before the state machine starts, and may still change the runner the worker's
// dfu-util runs go through. Until then sm_A and sm_B are null.
// Ends the process with broken_layout_exit_code when the layout file cannot be read.
// SIGTERM, SIGINT and SIGHUP lead to the same shutdown as closing the window, once a
// write in progress has ended; a second SIGINT cuts the write short.
void GUI_init(std::function<void(DFU::Runner *runner)> ready = {});

// Shutdown after the event loop; returns `result` unchanged as the exit code. Nothing to
// stop when the loop ended before start-up had made the controllers.
// A write in progress is never cut short: shutdown waits for it to end (the runner
// cuts off one that hangs). Otherwise it always ends: a worker still busy after the
// pause has its dfu-util run killed.
int GUI_cleanup(int result);
