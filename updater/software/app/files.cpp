#include "app/files.h"

#include "app/log.h"
#include "dfu/unit_guard.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Made by rcc from the three resource sets.
int qInitResources_fonts();
int qCleanupResources_fonts();
int qInitResources_dfu_util_linux();
int qCleanupResources_dfu_util_linux();
int qInitResources_resources();
int qCleanupResources_resources();

namespace
{

// Defined before the tables below, so the sets are registered first and in this order.
struct ResourceSets {
    ResourceSets()
    {
        qInitResources_fonts();
        qInitResources_dfu_util_linux();
        qInitResources_resources();
    }
    ~ResourceSets()
    {
        qCleanupResources_resources();
        qCleanupResources_dfu_util_linux();
        qCleanupResources_fonts();
    }
};
const ResourceSets resource_sets;

} // namespace

namespace Files
{

namespace
{

const QRegularExpression working_dir_name(QStringLiteral("^upgrade_[A-Za-z0-9]{6}$"));

std::atomic<QtMessageHandler> next_handler{nullptr};
QtMessageHandler qt_handler = nullptr;

void remove_dir_on_fatal(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (type == QtFatalMsg)
        external_dir.remove();
    if (const QtMessageHandler next = next_handler.load())
        next(type, context, msg);
}

// Only what the program itself puts there, so nothing of another program goes with it: its
// files, and the command-line front end's folders of one unit each ("unit-SERIAL") with
// only the files read from that unit.
bool holds_only_own_files(const QDir &dir, bool unit_folder = false)
{
    static const QRegularExpression unit_dir_name(QStringLiteral("^unit-[0-9A-Fa-f]+$"));
    QStringList own;
    if (unit_folder) {
        own << uploaded_FW_fileName_bin << uploaded_FW_info_fileName_bin
            << uploaded_OTP_fileName_bin;
    } else {
        for (const auto &entry : basename)
            own << entry.second;
        own << lock_fileName << lock_fileName + ".rmlock";
    }
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink())
            return false;
        if (entry.isDir()) {
            if (unit_folder || !unit_dir_name.match(entry.fileName()).hasMatch() ||
                !holds_only_own_files(QDir(entry.absoluteFilePath()), true))
                return false;
            continue;
        }
        if (!own.contains(entry.fileName()))
            return false;
    }
    return true;
}

} // namespace

WorkingDir::WorkingDir(const QString &base)
{
    remake_under(base);
}

WorkingDir::~WorkingDir()
{
    remove();
}

bool WorkingDir::isValid() const
{
    return dir && dir->isValid();
}

QString WorkingDir::path() const
{
    return isValid() ? dir->path() : QString();
}

QString WorkingDir::filePath(const QString &name) const
{
    return isValid() ? dir->filePath(name) : QString();
}

QString WorkingDir::errorString() const
{
    return error;
}

bool WorkingDir::remake_under(const QString &base)
{
    remove();
    // QTemporaryDir would take an empty or relative base from the root or the current
    // directory.
    if (!QDir::isAbsolutePath(base) || !QFileInfo(base).isDir()) {
        error = QString("%1 is not a directory").arg(base.isEmpty() ? "(none)" : base);
        return false;
    }
    dir = std::make_unique<QTemporaryDir>(base + "/upgrade_XXXXXX");
    if (!dir->isValid()) {
        error = dir->errorString();
        dir.reset();
        return false;
    }
    error.clear();
    lock = std::make_unique<QLockFile>(dir->filePath(lock_fileName));
    // Only a run that no longer exists makes the lock stale, however long this one lasts.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        qCWarning(Log::app) << "Cannot lock the working directory" << dir->path() << ":"
                            << lock->error();
    return true;
}

void WorkingDir::remove()
{
    if (lock) {
        lock->unlock();
        lock.reset();
    }
    if (dir) {
        dir->remove();
        dir.reset();
    }
}

std::map<ID, QString> basename = {
    {dfu_util_executable, "dfu-util"},      {libusb_dylib, "libusb-1.0.so.0"},
    {desired_FW_dfu, "firmware.dfu"},       {desired_FW_bin, "firmware.bin"},
    {uploaded_FW_bin, "uploaded_FW.bin"},   {uploaded_FW_info_bin, "uploaded_FW_info.bin"},
    {uploaded_OTP_bin, "uploaded_OTP.bin"}, {repair_sector_bin, "repair_sector.bin"},
};

const QString desired_FW_fileName_dfu = "firmware.dfu";
const QString desired_FW_fileName_bin = "firmware.bin";
const QString uploaded_FW_fileName_bin = "uploaded_FW.bin";
const QString uploaded_FW_info_fileName_bin = "uploaded_FW_info.bin";
const QString uploaded_OTP_fileName_bin = "uploaded_OTP.bin";
const QString repair_sector_fileName_bin = "repair_sector.bin";
const QString dfu_util_executable_fileName = "dfu-util";
const QString lock_fileName = "running.lock";

// Defined after the names above, which its lock needs at load time.
WorkingDir external_dir(temp_base());

namespace
{

// Whether `path` is a regular file of its own (no link) that holds exactly `bytes`.
bool holds_exactly(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() != bytes.size())
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll() == bytes;
}

// Creates `path`, which must not exist yet, read-only with `bytes`. The copy lives only as
// long as this run's working directory, so it is not flushed to the disk: a crash loses
// nothing that the next start does not extract again.
bool write_new(const QString &path, const QByteArray &bytes)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IRGRP | S_IROTH);
    if (fd < 0)
        return false;
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    const bool closed = ::close(fd) == 0;
    if (done == bytes.size() && closed)
        return true;
    ::unlink(native.constData());
    return false;
}

} // namespace

bool extract_resources(std::vector<ID> ids, bool required)
{
    if (!external_dir.isValid()) {
        qCInfo(Log::app) << "Failed to create temporary directory:" << external_dir.errorString();
        return false;
    }
    bool all_copied = true;
    for (const ID id : ids) {
        const QString name = basename[id];
        QFile source(":resources/" + name);
        const QString destination = external_dir.path() + "/" + name;
        const QByteArray bytes = source.open(QIODevice::ReadOnly) ? source.readAll() : QByteArray();
        if (!source.isOpen()) {
            qCInfo(Log::app) << "Failed to extract " << name;
            all_copied = false;
        } else if (write_new(destination, bytes)) {
            qCDebug(Log::app) << "Extracted " << name;
        } else if (holds_exactly(destination, bytes)) {
            // Whole already: not written again.
            qCDebug(Log::app) << "In place " << name;
        } else {
            // Never overwritten: whatever is there is not the carried file.
            qCInfo(Log::app) << "Failed to extract " << name;
            all_copied = false;
        }
    }
    return required ? all_copied : true;
}

QString temp_base()
{
    // Qt gives an empty path for a temporary directory that does not exist.
    const QString temp = QDir::tempPath();
    return temp.isEmpty() ? QDir::cleanPath(qEnvironmentVariable("TMPDIR")) : temp;
}

QStringList working_dir_bases()
{
    QStringList bases{temp_base()};
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        bases << QDir::cleanPath(runtime);
    const QString cache = cache_base();
    if (!cache.isEmpty())
        bases << cache;
    return bases;
}

QString cache_base()
{
    // Not the cache folder of each program: the window and the front end share one.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return QDir::isAbsolutePath(cache) ? QDir::cleanPath(cache) + QStringLiteral("/kelvora-updater")
                                       : QString();
}

bool prepare_base(const QString &base)
{
    if (QFileInfo(base).isDir())
        return true;
    if (!QDir().mkpath(base))
        return false;
    return QFile::setPermissions(base, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
}

QStringList remove_stale_working_dirs(const QString &base)
{
    QStringList removed;
    // Without the write records nothing tells which directory a write still runs from.
    if (const QString why = DFU::unit_guard_problem(); !why.isEmpty()) {
        qCWarning(Log::app).noquote()
            << "Leaving the working directories of earlier runs under" << base << "alone:" << why;
        return removed;
    }
    // A write whose program has ended still runs the dfu-util of its directory.
    QStringList writing;
    for (const DFU::WriteRecord &write : DFU::running_writes())
        writing << QDir::cleanPath(write.workdir);
    const QFileInfoList candidates =
        QDir(base).entryInfoList({"upgrade_*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &candidate : candidates) {
        const QString path = candidate.absoluteFilePath();
        if (candidate.isSymLink() || !working_dir_name.match(candidate.fileName()).hasMatch() ||
            candidate.ownerId() != ::geteuid() || path == external_dir.path())
            continue;
        if (writing.contains(QDir::cleanPath(path))) {
            qCInfo(Log::app) << "Leaving" << path << "alone: the write it was made for still runs";
            continue;
        }
        const QDir dir(path);
        if (!holds_only_own_files(dir)) {
            qCDebug(Log::app) << "Leaving" << path << "alone: it holds files of another program";
            continue;
        }
        // Without a lock (a run that is being set up, or a program without one) nothing
        // tells whether its program still runs.
        const QString lock_path = dir.filePath(lock_fileName);
        if (!QFileInfo::exists(lock_path))
            continue;
        QLockFile lock(lock_path);
        lock.setStaleLockTime(0);
        // Succeeds only when the run that held the lock no longer exists.
        if (!lock.tryLock(0))
            continue;
        lock.unlock();
        if (QDir(path).removeRecursively()) {
            qCInfo(Log::app) << "Removed the working directory of an earlier run:" << path;
            removed << path;
        } else {
            qCWarning(Log::app) << "Cannot remove the working directory of an earlier run:" << path;
        }
    }
    return removed;
}

void install_message_handler(QtMessageHandler handler)
{
    const QtMessageHandler previous = qInstallMessageHandler(remove_dir_on_fatal);
    if (!qt_handler && previous != remove_dir_on_fatal)
        qt_handler = previous;
    next_handler = handler ? handler : qt_handler;
}

} // namespace Files
