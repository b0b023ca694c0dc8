#pragma once

#include <QChar>
#include <QDebug>
#include <QString>

// Small platform and file helpers used across the program.
namespace support_misc
{

enum Platform : int {
    Linux = 0,
    macOS = 1,
    windows = 2,
    unknown = 3,
};

// Whether the program was built with debugging switched on.
extern const bool compiled_w_DEBUG;

Platform compiled_for_platform();
bool compiled_for_platform(Platform p);

// Writes the platform's name unquoted; a value without a name writes nothing.
QDebug operator<<(QDebug dbg, Platform p);

// Adds execute permission for everybody; false when the file is missing or the change fails.
bool mark_file_executable(const QString &path);

// Removes path if it is a regular file; anything else is left alone.
void ensure_file_is_deleted(const QString &path);

// text without any occurrence of c.
QString remove_carriage_returns(const QString &text, QChar c);

// The file's text (UTF-8, up to the first zero byte). Throws a QString when it cannot be opened.
QString load_text_file(const QString &path);

// The single place where a resource path could be redirected to a file on disk.
QString maybe_use_file_instead_of_resource(const QString &path);

// Debug log of every entry under ":resources".
void show_resources();

} // namespace support_misc

// Whether this is a service build (one that may write units with a blank product
// record); this program is never one.
bool have_service_build();
