#pragma once

#include <QString>

// The program's texts in the user's language, as the locale names it (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG): the translations the program carries (:/i18n), and Qt's own where
// they are installed. English, the texts' own language, needs none.
namespace i18n
{

// Once the application object exists, before the first text is made.
void install_translations();

// `source` (given as QT_TRANSLATE_NOOP(context, ...), so that lupdate finds it) in the
// user's language also before the application object exists or without it.
QString translated(const char *context, const char *source);

} // namespace i18n
