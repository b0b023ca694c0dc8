/*
 * Starts the window program. The message handler and the command line come before QApplication,
 * whose inner block destroys it before main returns.
 */
#include "app/entry.h"
#include "app/files.h"
#include "app/unix_signals.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    unix_signals::ignore_broken_pipes();
    Files::install_message_handler(nullptr);
    read_command_line(argc, argv);
    paint_without_gl();
    int result = 0;
    {
        expect_display();
        QApplication app(argc, argv);
        display_found();
        GUI_init();
        result = GUI_cleanup(app.exec());
    }
    return result;
}
