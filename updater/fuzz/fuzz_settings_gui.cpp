// Reads arbitrary text as the layout file.
#include "fuzz_check.h"
#include "settings/settings.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_silence_log();
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const Settings::GUI gui(text);
    FUZZ_CHECK(gui.valid);
    for (const auto &label : gui.labels) {
        // Look-up by id finds the first label of that id.
        const QString found = gui.text(label.id);
        (void)found;
    }
    FUZZ_CHECK(gui.text(QStringLiteral("\x01 no such label \x02")).isEmpty());
    return 0;
}
