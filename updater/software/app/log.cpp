/*
 * Defines the logging categories and turns a chosen level into Qt filter rules. The rules act on
 * categories by name, so a new category needs the "kelvora." prefix to be covered by them.
 */
#include "app/log.h"

namespace Log
{

Q_LOGGING_CATEGORY(app, "kelvora.app")
Q_LOGGING_CATEGORY(dfu, "kelvora.dfu")
Q_LOGGING_CATEGORY(run, "kelvora.dfu.run")
Q_LOGGING_CATEGORY(device, "kelvora.device")
Q_LOGGING_CATEGORY(control, "kelvora.control")
Q_LOGGING_CATEGORY(gui, "kelvora.gui")
Q_LOGGING_CATEGORY(settings, "kelvora.settings")
Q_LOGGING_CATEGORY(history, "kelvora.history")
Q_LOGGING_CATEGORY(cli, "kelvora.cli")

void set_level(Level level)
{
    // Each call replaces the rules of the previous one, so every case must state all that it
    // switches off.
    switch (level) {
    case Level::quiet:
        // Fatal messages still get through, because categories have no switch for them.
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        break;
    case Level::normal:
        QLoggingCategory::setFilterRules(QStringLiteral("kelvora.*.debug=false\n"
                                                        "kelvora.*.info=false\n"
                                                        "default.debug=false\n"
                                                        "default.info=false"));
        break;
    case Level::detail:
        // Going from normal to detail brings information back simply because its rules are gone.
        QLoggingCategory::setFilterRules(
            QStringLiteral("kelvora.*.debug=false\ndefault.debug=false"));
        break;
    case Level::verbose:
        QLoggingCategory::setFilterRules(QStringLiteral("kelvora.*=true\ndefault.*=true"));
        break;
    }
}

} // namespace Log
