/*
 * Installs, once per process, a Qt message handler that drops every message except fatal ones,
 * which it prints before aborting.
 */
#include "fuzz_check.h"

#include <QString>
#include <QtGlobal>

namespace
{
void drop_message(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "fatal: %s\n", qPrintable(msg));
        std::abort();
    }
}
} // namespace

void fuzz_silence_log()
{
    static const bool installed = (qInstallMessageHandler(drop_message), true);
    (void)installed;
}
