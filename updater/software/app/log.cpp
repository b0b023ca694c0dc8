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

} // namespace Log
