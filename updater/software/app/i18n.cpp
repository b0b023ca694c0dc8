/*
 * Loads the translations for the default locale and looks texts up in them. install_translations
 * fills one list of translators, and translated looks at whether that list is empty: if not, it
 * asks the application object, otherwise it uses a translator of its own.
 */
#include "app/i18n.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>
#include <vector>

namespace i18n
{

namespace
{

// The translators must outlive every text made from them.
std::vector<std::unique_ptr<QTranslator>> &installed_translators()
{
    static std::vector<std::unique_ptr<QTranslator>> installed;
    return installed;
}

} // namespace

void install_translations()
{
    auto &installed = installed_translators();
    // A repeated call changes nothing once one set is installed. If none could be loaded, the list
    // is still empty and the next call tries again.
    if (!installed.empty())
        return;
    const QLocale locale;
    const QString qt_dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    // Program texts, the layout file's texts, then Qt's (its dialogs' buttons).
    const std::pair<const char *, QString> sets[] = {
        {"kelvora-updater", QStringLiteral(":/i18n")},
        {"settings_GUI", QStringLiteral(":/i18n")},
        {"qtbase", qt_dir},
    };
    // Qt searches the translator installed last first. A set that fails to load is dropped here
    // without stopping the others.
    for (const auto &[name, dir] : sets) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(locale, QLatin1String(name), QStringLiteral("_"), dir) &&
            QCoreApplication::installTranslator(translator.get()))
            installed.push_back(std::move(translator));
    }
}

QString translated(const char *context, const char *source)
{
    // Also while the application object is being made, before anything is installed.
    if (!installed_translators().empty())
        return QCoreApplication::translate(context, source);
    // Runs at the first early lookup only; a failed load is remembered as null and not tried
    // again.
    static const std::unique_ptr<QTranslator> early = [] {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(QLocale(), QStringLiteral("kelvora-updater"), QStringLiteral("_"),
                              QStringLiteral(":/i18n")))
            translator.reset();
        return translator;
    }();
    const QString text = early ? early->translate(context, source) : QString();
    // An empty result means no translation was found, so the source text is returned.
    return text.isEmpty() ? QString::fromUtf8(source) : text;
}

} // namespace i18n
