#pragma once

#include <QString>

class QApplication;
namespace DFU
{
struct DeviceInfo;
}
namespace Settings
{
struct Settings;
}

// Connects the controllers' results to the main window, the install button to the
// state machine, the window's finish to the controllers' stop, the state machine's
// end to the application's, and Ctrl+L to the log window. Call once, after both
// controllers and the main window exist and before the state machine starts.
void add_connections(QApplication *app);

// The status text for a connected unit: its product name, and its firmware revision
// when the unit has one.
QString device_text(const Settings::Settings &settings, const DFU::DeviceInfo &info);
