#include "app/entry.h"
#include "app/files.h"
#include "app/unix_signals.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    unix_signals::ignore_broken_pipes();
    // Before the application object, whose failure to reach a display is a fatal message.
    Files::install_message_handler(nullptr);
    paint_without_gl();
    int result = 0;
    {
        QApplication app(argc, argv);
        GUI_init();
        result = GUI_cleanup(app.exec());
    }
    return result;
}
