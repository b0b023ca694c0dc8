#include "dfu/unit_guard.h"

#include "app/log.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DFU
{

namespace
{

const QString record_prefix = QStringLiteral("write-");

// How often a lock found taken is asked for again.
constexpr useconds_t busy_retry_us = 10 * 1000;

// Serials are hexadecimal digits; anything else still names one file of its own.
QString file_key(const QString &serial)
{
    // The serial becomes part of a file name, so a slash must not get through: "A/1" turns into
    // "412f31".
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,64}$"));
    return plain.match(serial).hasMatch() ? serial : QString::fromLatin1(serial.toUtf8().toHex());
}

QByteArray record_name(const QString &serial)
{
    return QFile::encodeName(record_prefix + file_key(serial));
}

QByteArray lock_name(const QString &serial)
{
    return QFile::encodeName(QStringLiteral("unit-") + file_key(serial) + QStringLiteral(".lock"));
}

// The guard folder, opened without following a link and checked on the open descriptor, so
// that what is checked is what is used; -1 and *why when it cannot be used.
int open_guard_dir(QString *path, QString *why)
{
    *path = unit_guard_path();
    if (path->isEmpty()) {
        *why = QCoreApplication::translate(
            "dfu", "there is neither a runtime nor a home folder for this user");
        return -1;
    }
    const QByteArray name = QFile::encodeName(*path);
    // Its parent is the user's own: the cache folder may be missing on a fresh account.
    const QString parent = QFileInfo(*path).absolutePath();
    if (!QFileInfo(parent).isDir())
        QDir().mkpath(parent);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QCoreApplication::translate("dfu", "%1 cannot be made: %2")
                   .arg(*path, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat link;
        if (::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode))
            *why = QCoreApplication::translate("dfu", "%1 is a symbolic link").arg(*path);
        else if (error == ENOTDIR)
            *why = QCoreApplication::translate("dfu", "%1 is not a folder").arg(*path);
        else
            *why = QCoreApplication::translate("dfu", "%1 cannot be opened: %2")
                       .arg(*path, QString::fromLocal8Bit(std::strerror(error)));
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        *why = QCoreApplication::translate("dfu", "%1 cannot be examined: %2")
                   .arg(*path, QString::fromLocal8Bit(std::strerror(errno)));
    } else if (info.st_uid != ::geteuid()) {
        *why = QCoreApplication::translate("dfu", "%1 belongs to another user (uid %2)")
                   .arg(*path)
                   .arg(info.st_uid);
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = QCoreApplication::translate("dfu", "%1 can be written by other users (mode %2)")
                   .arg(*path)
                   .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    } else {
        why->clear();
        return fd;
    }
    ::close(fd);
    return -1;
}

// The guard folder for one use; closes itself.
struct GuardDir {
    GuardDir() { fd = open_guard_dir(&path, &why); }
    ~GuardDir()
    {
        if (fd >= 0)
            ::close(fd);
    }
    GuardDir(const GuardDir &) = delete;
    GuardDir &operator=(const GuardDir &) = delete;
    bool usable() const { return fd >= 0; }

    int fd = -1;
    QString path;
    QString why;
};

// The fields after the command name, which may itself hold spaces and parentheses.
QList<QByteArray> stat_fields(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = file.readAll();
    // The last parenthesis ends the command name, and skipping two characters passes the space
    // after it. Index 0 is therefore field 3 of the stat line (state), index 1 the parent's pid
    // and index 19 the start time.
    const int end = stat.lastIndexOf(')');
    return end < 0 ? QList<QByteArray>() : stat.mid(end + 2).split(' ');
}

QByteArray proc_text(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The carried dfu-util, or the simulator's script that stands for it.
bool is_dfu_util(qint64 pid)
{
    if (proc_text(pid, "comm").trimmed() == "dfu-util")
        return true;
    // Arguments in cmdline are separated by null bytes, and value(0) gives an empty name when
    // there are none. Here a longer name that begins with dfu-util is accepted too.
    const QByteArray argv0 = proc_text(pid, "cmdline").split('\0').value(0);
    return QFileInfo(QFile::decodeName(argv0)).fileName().startsWith(QLatin1String("dfu-util"));
}

// A process of another user writes no unit for this one.
bool runs_as_this_user(qint64 pid)
{
    struct stat info;
    const QByteArray path = QByteArray("/proc/") + QByteArray::number(pid);
    return ::stat(path.constData(), &info) == 0 && info.st_uid == ::geteuid();
}

// The file `name` in the folder, when it is a regular file of this user's of at most
// max_record_size bytes: a link is not followed, a FIFO not waited for.
std::optional<QByteArray> read_small_file(int dir_fd, const QByteArray &name)
{
    const int fd =
        ::openat(dir_fd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info;
    std::optional<QByteArray> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        info.st_size <= max_record_size) {
        QByteArray bytes(int(max_record_size) + 1, '\0');
        qint64 got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
            if (got >= bytes.size())
                break;
        }
        // Grown since it was looked at: no record either.
        if (got <= max_record_size) {
            bytes.truncate(int(got));
            text = bytes;
        }
    }
    ::close(fd);
    return text;
}

std::optional<WriteRecord> read_record(int dir_fd, const QByteArray &name)
{
    const std::optional<QByteArray> text = read_small_file(dir_fd, name);
    if (!text)
        return std::nullopt;
    WriteRecord record;
    for (const QByteArray &line : text->split('\n')) {
        const int eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq);
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        if (key == "pid")
            record.pid = value.toLongLong();
        else if (key == "started")
            record.started = value.toLongLong();
        else if (key == "serial")
            record.serial = value;
        else if (key == "workdir")
            record.workdir = value;
    }
    if (record.pid <= 0 || record.started < 0)
        return std::nullopt;
    return record;
}

bool still_runs(const WriteRecord &record)
{
    const QList<QByteArray> fields = stat_fields(record.pid);
    // Field 3 is the state, field 22 the start time; an ended process awaiting its reaper
    // writes nothing any more.
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X")
        return false;
    return fields.at(19).toLongLong() == record.started && runs_as_this_user(record.pid) &&
           is_dfu_util(record.pid);
}

bool child_of_this_program(qint64 pid)
{
    const QList<QByteArray> fields = stat_fields(pid);
    return fields.size() > 1 && fields.at(1).toLongLong() == qint64(::getpid());
}

// Replaces the file `name` in the folder by one holding `text`, never through a link: a
// file of its own is written and renamed over the old one.
QString replace_file(int dir_fd, const QByteArray &name, const QByteArray &text)
{
    const QByteArray temporary = name + ".new-" + QByteArray::number(qint64(::getpid()));
    ::unlinkat(dir_fd, temporary.constData(), 0);
    const int fd = ::openat(dir_fd, temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    qint64 written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + written, size_t(text.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const int error = written == text.size() ? 0 : errno;
    ::close(fd);
    if (error == 0 && ::renameat(dir_fd, temporary.constData(), dir_fd, name.constData()) == 0)
        return QString();
    const QString why = QString::fromLocal8Bit(std::strerror(error ? error : errno));
    ::unlinkat(dir_fd, temporary.constData(), 0);
    return why;
}

} // namespace

QString unit_guard_path()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return QDir::cleanPath(runtime) + QStringLiteral("/kelvora-updater");
    // Not the cache folder of each program: the window and the front end share one.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!QDir::isAbsolutePath(cache))
        return QString();
    return QDir::cleanPath(cache) + QStringLiteral("/kelvora-updater");
}

QString unit_guard_dir()
{
    const GuardDir dir;
    return dir.usable() ? dir.path : QString();
}

QString unit_guard_problem()
{
    const GuardDir dir;
    return dir.why;
}

qint64 process_start_time(qint64 pid)
{
    const QList<QByteArray> fields = stat_fields(pid);
    return fields.size() < 20 ? -1 : fields.at(19).toLongLong();
}

void record_write(qint64 pid, const QString &serial, const QString &workdir)
{
    const GuardDir dir;
    const qint64 started = process_start_time(pid);
    if (!dir.usable() || started < 0) {
        qCWarning(Log::dfu).noquote()
            << "Cannot record the write of unit" << serial << ":"
            << (dir.usable() ? QStringLiteral("its process has gone") : dir.why);
        return;
    }
    const QByteArray text = "pid=" + QByteArray::number(pid) +
                            "\nstarted=" + QByteArray::number(started) +
                            "\nserial=" + serial.toUtf8() + "\nworkdir=" + workdir.toUtf8() + "\n";
    if (const QString why = replace_file(dir.fd, record_name(serial), text); !why.isEmpty())
        qCWarning(Log::dfu).noquote() << "Cannot record the write of unit" << serial << ":" << why;
}

void forget_write(qint64 pid, const QString &serial)
{
    const GuardDir dir;
    if (!dir.usable())
        return;
    const QByteArray name = record_name(serial);
    const std::optional<WriteRecord> record = read_record(dir.fd, name);
    // Only this write's own record: another program may have recorded one since.
    if (record && record->pid == pid)
        ::unlinkat(dir.fd, name.constData(), 0);
}

std::optional<WriteRecord> earlier_write(const QString &serial)
{
    const GuardDir dir;
    if (!dir.usable())
        return std::nullopt;
    const QByteArray name = record_name(serial);
    const std::optional<WriteRecord> record = read_record(dir.fd, name);
    if (!record)
        return std::nullopt;
    if (child_of_this_program(record->pid))
        return std::nullopt;
    if (still_runs(*record))
        return record;
    ::unlinkat(dir.fd, name.constData(), 0);
    return std::nullopt;
}

QList<WriteRecord> running_writes()
{
    QList<WriteRecord> running;
    const GuardDir dir;
    if (!dir.usable())
        return running;
    const int list_fd = ::dup(dir.fd);
    DIR *entries = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (!entries) {
        if (list_fd >= 0)
            ::close(list_fd);
        return running;
    }
    const QByteArray prefix = QFile::encodeName(record_prefix);
    while (const dirent *entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        if (!name.startsWith(prefix) || name.contains(".new-"))
            continue;
        const std::optional<WriteRecord> record = read_record(dir.fd, name);
        if (record && still_runs(*record))
            running << *record;
    }
    ::closedir(entries);
    return running;
}

UnitLock::UnitLock(const QString &serial, int patience_ms) : name(lock_name(serial))
{
    QString path;
    QString why;
    dir_fd = open_guard_dir(&path, &why);
    if (dir_fd < 0) {
        qCWarning(Log::dfu).noquote() << "No lock can be taken for unit" << serial << ":" << why;
        return;
    }
    // A releaser removes the file while it holds it: a lock taken on a file that has gone
    // meanwhile holds nothing, and is taken again on the new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = ::openat(dir_fd, name.constData(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat opened;
        if (fd < 0 ? errno == ELOOP
                   : ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
                         opened.st_uid != ::geteuid()) {
            // A link or a FIFO where the lock belongs is no lock anyone holds.
            qCWarning(Log::dfu) << "The lock of unit" << serial
                                << "is no file of this user's: replaced";
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            ::unlinkat(dir_fd, name.constData(), 0);
            continue;
        }
        if (fd < 0) {
            qCWarning(Log::dfu) << "Cannot open the lock of unit" << serial << ":"
                                << std::strerror(errno);
            break;
        }
        QElapsedTimer asked;
        asked.start();
        int r;
        while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 &&
               (errno == EINTR || (errno == EWOULDBLOCK && asked.elapsed() < patience_ms))) {
            if (errno == EWOULDBLOCK)
                ::usleep(busy_retry_us);
        }
        if (r != 0) {
            if (errno != EWOULDBLOCK)
                qCWarning(Log::dfu) << "Cannot lock unit" << serial << ":" << std::strerror(errno);
            break;
        }
        struct stat named;
        if (::fstatat(dir_fd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            return;
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    ::close(dir_fd);
    dir_fd = -1;
}

UnitLock::~UnitLock()
{
    if (fd >= 0) {
        // Removed while still held, so that nobody takes a lock on a file that is going.
        ::unlinkat(dir_fd, name.constData(), 0);
        ::close(fd);
    }
    if (dir_fd >= 0)
        ::close(dir_fd);
}

} // namespace DFU
