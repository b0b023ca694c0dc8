/*
 * Collects independent helpers for the build platform, file permissions, text loading and debug
 * output. They share no state, and they report failure in different ways: mark_file_executable by
 * its result, load_text_file by throwing.
 */
#include "app/support_misc.h"

#include "app/log.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace support_misc
{

#ifdef UPDATER_DEBUG
const bool compiled_w_DEBUG = true;
#else
const bool compiled_w_DEBUG = false;
#endif

// Decided by the preprocessor, so exactly one return is compiled in; the overload below compares
// against it.
Platform compiled_for_platform()
{
#if defined(Q_OS_LINUX)
    return Linux;
#elif defined(Q_OS_MACOS)
    return macOS;
#elif defined(Q_OS_WIN)
    return windows;
#else
    return unknown;
#endif
}

bool compiled_for_platform(Platform p)
{
    return p == compiled_for_platform();
}

QDebug operator<<(QDebug dbg, Platform p)
{
    // Stays empty for a number outside the enum, which is why such a value prints nothing.
    QString name;
    switch (p) {
    case Linux:
        name = "Linux";
        break;
    case macOS:
        name = "macOS";
        break;
    case windows:
        name = "windows";
        break;
    case unknown:
        name = "unknown";
        break;
    }
    // Puts the stream's quoting back on return, so noquote does not affect what the caller writes
    // next.
    const QDebugStateSaver saver(dbg);
    dbg.noquote() << name;
    return dbg;
}

bool mark_file_executable(const QString &path)
{
    if (!QFile::exists(path)) {
        qCWarning(Log::app) << "Failed to mark file (doesn't exist) as executable:" << path;
        return false;
    }
    qCDebug(Log::app) << "Changing file permissions to make it executable:" << path;
    // The *User flags describe what the caller may do (root may always write); written back
    // they would set the owner's bits, so only the file's own bits are kept.
    const QFileDevice::Permissions user =
        QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    // A file with mode 0444 becomes 0555. Without the mask, root would turn it into 0755, since
    // WriteUser is reported for root.
    const QFileDevice::Permissions permissions = (QFile::permissions(path) & ~user) |
                                                 QFileDevice::ExeUser | QFileDevice::ExeGroup |
                                                 QFileDevice::ExeOther;
    return QFile::setPermissions(path, permissions);
}

void ensure_file_is_deleted(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() && info.isFile())
        QFile::remove(path);
}

QString remove_carriage_returns(const QString &text, QChar c)
{
    // Works on a copy, because remove changes the string it is called on.
    return QString(text).remove(c, Qt::CaseSensitive);
}

QString load_text_file(const QString &path)
{
    QFile file(path);
    // The exception is a plain QString, so a handler for std::exception does not catch it.
    if (!file.open(QIODevice::ReadOnly))
        throw QString("Couldn't open file: %1").arg(path);
    QByteArray data = file.readAll();
    // The bytes "AB", zero, "CD" give "AB"; without a zero byte indexOf returns -1 and the whole
    // file is kept.
    const int zero = data.indexOf('\0');
    if (zero >= 0)
        data.truncate(zero);
    return QString::fromUtf8(data);
}

QString maybe_use_file_instead_of_resource(const QString &path)
{
    return path;
}

void show_resources()
{
    QDirIterator it(":resources", QDirIterator::Subdirectories);
    while (it.hasNext())
        qCDebug(Log::app) << it.next();
}

} // namespace support_misc

bool have_service_build()
{
    return false;
}
