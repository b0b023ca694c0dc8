#include "app/entry.h"

#include "app/simulator.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>

// The program-wide objects that start-up fills and the wiring reaches (the log
// window and main window pointers, both controllers and the layout settings)
// are defined here, next to the switches.

bool use_log_window = false;

void parse_arguments(QCoreApplication *app)
{
    QCommandLineParser parser;
    const QCommandLineOption use_simulator({"s", "use-simulator"}, "Use simulated device interaction.");
    const QCommandLineOption no_use_simulator({"S", "no-use-simulator"},
                                              "Disable use of simulated device interaction.");
    const QCommandLineOption log_window({"l", "use-log-window"},
                                        "Enable use of log window (open it with Ctrl-l)");
    parser.addOptions({use_simulator, no_use_simulator, log_window});
    parser.process(*app);

    qDebug().nospace() << "Initial value of 'simulator::use'=" << simulator::use
                       << ", isSet('-s')=" << parser.isSet("use-simulator")
                       << ", isSet('-S')=" << parser.isSet("no-use-simulator");

    if (parser.isSet("use-simulator"))
        simulator::use = true;
    // Checked second so that -S wins whatever the order on the command line.
    if (parser.isSet("no-use-simulator"))
        simulator::use = false;
    if (parser.isSet("use-log-window"))
        use_log_window = true;
}

void GUI_init()
{
    parse_arguments(QCoreApplication::instance());
}

int GUI_cleanup(int result)
{
    qInfo() << "app.exec() returns: " << result;
    return result;
}

bool have_service_build()
{
    return false;
}
