/*
 * Guards a unit against being handled by two programs at once, and finds dfu-util writes that
 * outlive the program that started them. Both parts keep one file per serial in the directory from
 * unit_guard_dir: a lock held as long as its UnitLock exists, and a record naming the writing
 * process. A record is stored while that process exists, checked against /proc when read, and
 * removed by forget_write or once found stale by earlier_write. The process start time is stored
 * beside the pid because the system reuses pids.
 */
#include "dfu/unit_guard.h"

#include "app/files.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace DFU
{

namespace
{

const QString record_prefix = QStringLiteral("write-");

// Serials are hexadecimal digits; anything else still names one file of its own.
QString file_key(const QString &serial)
{
    // The serial becomes part of a file name, so a slash must not get through: "A/1" turns into
    // "412f31".
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,64}$"));
    return plain.match(serial).hasMatch() ? serial : QString::fromLatin1(serial.toUtf8().toHex());
}

QString record_path(const QString &dir, const QString &serial)
{
    return dir + QLatin1Char('/') + record_prefix + file_key(serial);
}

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

std::optional<WriteRecord> read_record(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    WriteRecord record;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Only the first equals sign separates, so a working directory with one in its path is
        // read back whole.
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
    // A pid that is not a number converts to 0, so such a record is refused here.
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
    // Start times are clock ticks since boot. If pid 4321 was recorded with 9000 and now belongs
    // to a process started at 12000, the recorded write has ended.
    return fields.at(19).toLongLong() == record.started && is_dfu_util(record.pid);
}

bool child_of_this_program(qint64 pid)
{
    const QList<QByteArray> fields = stat_fields(pid);
    return fields.size() > 1 && fields.at(1).toLongLong() == qint64(::getpid());
}

} // namespace

QString unit_guard_dir()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Locks and records work only between programs that arrive at the same directory. The runtime
    // directory is used when it is an absolute path to an existing directory, otherwise the cache
    // base.
    const QString base = QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir()
                             ? QDir::cleanPath(runtime) + QStringLiteral("/kelvora-updater")
                             : Files::cache_base();
    if (base.isEmpty() || !Files::prepare_base(base))
        return QString();
    return base;
}

qint64 process_start_time(qint64 pid)
{
    const QList<QByteArray> fields = stat_fields(pid);
    return fields.size() < 20 ? -1 : fields.at(19).toLongLong();
}

void record_write(qint64 pid, const QString &serial, const QString &workdir)
{
    const QString dir = unit_guard_dir();
    // Read from /proc now, so the process must still exist, at least unreaped, when this is
    // called.
    const qint64 started = process_start_time(pid);
    if (dir.isEmpty() || started < 0) {
        qWarning() << "Cannot record the write of unit" << serial << ": no runtime directory";
        return;
    }
    // QSaveFile writes a temporary file and renames it on commit, so a reader finds the old record
    // or the complete new one, and a failed write leaves the old one in place.
    QSaveFile file(record_path(dir, serial));
    const QByteArray text = "pid=" + QByteArray::number(pid) +
                            "\nstarted=" + QByteArray::number(started) +
                            "\nserial=" + serial.toUtf8() + "\nworkdir=" + workdir.toUtf8() + "\n";
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        qWarning() << "Cannot record the write of unit" << serial << ":" << file.errorString();
}

void forget_write(qint64 pid, const QString &serial)
{
    const QString dir = unit_guard_dir();
    if (dir.isEmpty())
        return;
    const QString path = record_path(dir, serial);
    const std::optional<WriteRecord> record = read_record(path);
    // Only this write's own record: another program may have recorded one since.
    if (record && record->pid == pid)
        QFile::remove(path);
}

std::optional<WriteRecord> earlier_write(const QString &serial)
{
    const QString dir = unit_guard_dir();
    if (dir.isEmpty())
        return std::nullopt;
    const QString path = record_path(dir, serial);
    const std::optional<WriteRecord> record = read_record(path);
    if (!record)
        return std::nullopt;
    // A write started by this program is not an earlier one. Its record is left for forget_write,
    // even if the child has ended but is not yet reaped. Once the starting program is gone, its
    // child gets another parent and no longer matches here.
    if (child_of_this_program(record->pid))
        return std::nullopt;
    if (still_runs(*record))
        return record;
    // The process has ended or its pid now belongs to another, so the record would only be checked
    // in vain again.
    QFile::remove(path);
    return std::nullopt;
}

QList<WriteRecord> running_writes()
{
    QList<WriteRecord> running;
    const QString dir = unit_guard_dir();
    if (dir.isEmpty())
        return running;
    // The prefix keeps the lock files out. Unlike earlier_write, this includes children of this
    // program and leaves stale records where they are.
    for (const QString &name : QDir(dir).entryList({record_prefix + "*"}, QDir::Files)) {
        const std::optional<WriteRecord> record = read_record(dir + QLatin1Char('/') + name);
        if (record && still_runs(*record))
            running << *record;
    }
    return running;
}

UnitLock::UnitLock(const QString &serial)
{
    const QString dir = unit_guard_dir();
    if (dir.isEmpty()) {
        qWarning() << "No runtime directory for the lock of unit" << serial
                   << ": another program could handle it at the same time";
        return;
    }
    const QByteArray path =
        QFile::encodeName(dir + QStringLiteral("/unit-") + file_key(serial) + ".lock");
    // An flock lock belongs to the open file and is shared by inherited descriptors. O_CLOEXEC
    // keeps it out of a started dfu-util, which could otherwise hold the lock after this program
    // ends; such a surviving write is found through its record instead.
    fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning() << "Cannot open the lock of unit" << serial << ":" << std::strerror(errno);
        return;
    }
    int r;
    // LOCK_NB returns at once instead of waiting for the holder; only an interruption by a signal
    // is tried again.
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0)
        return;
    // EWOULDBLOCK means that the lock is held through another open of the file, which may also be
    // a second UnitLock in this program. errno is evaluated before close(), which may change it.
    taken_elsewhere = errno == EWOULDBLOCK;
    if (!taken_elsewhere)
        qWarning() << "Cannot lock unit" << serial << ":" << std::strerror(errno);
    ::close(fd);
    fd = -1;
}

UnitLock::~UnitLock()
{
    // Closing the only descriptor releases the lock. The file itself stays: if it were deleted,
    // one program could hold the old file while another locks a new one of the same name.
    if (fd >= 0)
        ::close(fd);
}

} // namespace DFU
