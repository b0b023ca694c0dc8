/*
 * Registers two font faces from the Qt resources and makes the regular one's family the
 * application default at 11 points. setup_fonts needs an existing QApplication; it loads the
 * faces, keeps the family in kelvora_font_name and applies it if it is not empty.
 */
#include "gui/fonts.h"

#include "app/log.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>

namespace support
{

QString kelvora_font_name;

QString load_font(const QString &path)
{
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0)
        qCWarning(Log::gui) << "Unable to load font from" << path;
    // A failed registration has the id -1, for which Qt lists no families, so the function then
    // returns an empty name.
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
}

QString load_kelvora_fonts()
{
    static bool loaded = false;
    if (!loaded) {
        static const QString regular = ":resources/KelvoraSans-Regular.otf";
        static const QString bold = ":resources/KelvoraSans-Bold.otf";
        // Set before loading, so a failed load is not tried again: later calls return the same
        // empty name.
        loaded = true;
        kelvora_font_name = load_font(regular);
        // The bold face joins the same family, so bold rich text uses it.
        load_font(bold);
    }
    return kelvora_font_name;
}

void set_default_font(const QString &family)
{
    if (family.isEmpty())
        return;
    QApplication::setFont(QFont(family, 11, -1, false));
}

void setup_fonts()
{
    kelvora_font_name = load_kelvora_fonts();
    if (!kelvora_font_name.isEmpty()) {
        set_default_font(kelvora_font_name);
        qCInfo(Log::gui) << "Load/set default font:" << kelvora_font_name;
    } else {
        qCWarning(Log::gui) << "Unable to load/set the Kelvora font as default";
    }
}

} // namespace support
