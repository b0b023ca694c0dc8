#pragma once

#include <QString>

class QApplication;

// Connects the controllers' results to the main window, the install button to the
// state machine, the window's finish to the controllers' stop, the state machine's
// end to the application's, and Ctrl+L to the log window. Call once, after both
// controllers and the main window exist and before the state machine starts.
void add_connections(QApplication *app);
