// The guard folder is used only when it is this user's alone, and nothing in it is
// followed, waited for or read without bound: whoever else could write there could hold
// units back, make a program overwrite a file through a link, or make it read without end.
#include "file_io.h"

#include "dfu/unit_guard.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString serial = QStringLiteral("3276365C3433");
constexpr uid_t nobody = 65534;

// Points both programs' guard folder into `dir`: through XDG_RUNTIME_DIR, or, without it,
// through the cache folder.
void use_folder(const QString &dir, bool runtime)
{
    if (runtime) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
    } else {
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir));
    }
}

// A process named dfu-util that is no child of this test (a write left by an ended
// program), run as `uid`; its pid, or -1.
qint64 start_orphan_dfu_util(const QTemporaryDir &bin, uid_t uid)
{
    const QString program = bin.filePath("dfu-util");
    if (!QFileInfo::exists(program) &&
        !QFile::copy(QStandardPaths::findExecutable("sleep"), program))
        return -1;
    ::chmod(QFile::encodeName(bin.path()).constData(), 0755);
    QString command = QStringLiteral("'%1' 600").arg(program);
    if (uid != ::geteuid())
        command =
            QStringLiteral("exec setpriv --reuid=%1 --regid=%1 --clear-groups ").arg(uid) + command;
    QProcess shell;
    shell.start("sh", {"-c", QStringLiteral("(%1) >/dev/null 2>&1 & echo $!").arg(command)});
    if (!shell.waitForFinished(10000))
        return -1;
    const qint64 pid = shell.readAllStandardOutput().trimmed().toLongLong();
    // Until it has exec'd, it is not yet the dfu-util the record names.
    QElapsedTimer waited;
    waited.start();
    while (read_file(QString("/proc/%1/comm").arg(pid)).trimmed() != "dfu-util" &&
           waited.elapsed() < 10000)
        QThread::msleep(10);
    return pid;
}

QByteArray record_text(qint64 pid)
{
    return QString("pid=%1\nstarted=%2\nserial=%3\nworkdir=/nonexistent\n")
        .arg(pid)
        .arg(DFU::process_start_time(pid))
        .arg(serial)
        .toUtf8();
}

} // namespace

class TestUnitGuard : public QObject
{
    Q_OBJECT

  private slots:
    void init();
    void cleanup();
    void one_folder_for_both_programs_data();
    void one_folder_for_both_programs();
    void folder_used_only_when_private_data();
    void folder_used_only_when_private();
    void records_read_only_when_plain_data();
    void records_read_only_when_plain();
    void record_written_never_through_a_link();
    void lock_never_through_a_link_data();
    void lock_never_through_a_link();
    void lock_file_goes_with_its_unit();

  private:
    QByteArray saved_runtime;
    QByteArray saved_cache;
    QList<qint64> orphans;
};

void TestUnitGuard::init()
{
    saved_runtime = qgetenv("XDG_RUNTIME_DIR");
    saved_cache = qgetenv("XDG_CACHE_HOME");
}

void TestUnitGuard::cleanup()
{
    qputenv("XDG_RUNTIME_DIR", saved_runtime);
    qputenv("XDG_CACHE_HOME", saved_cache);
    for (const qint64 pid : orphans)
        ::kill(pid_t(pid), SIGKILL);
    orphans.clear();
}

void TestUnitGuard::one_folder_for_both_programs_data()
{
    QTest::addColumn<bool>("runtime");
    QTest::newRow("in XDG_RUNTIME_DIR") << true;
    QTest::newRow("without XDG_RUNTIME_DIR, in the cache folder") << false;
}

// The window and the front end have names of their own; their guard folder is one.
void TestUnitGuard::one_folder_for_both_programs()
{
    QFETCH(bool, runtime);
    QTemporaryDir dir;
    use_folder(dir.path(), runtime);
    const QString expected = dir.path() + "/kelvora-updater";
    const QString name = QCoreApplication::applicationName();
    for (const QString program : {"kelvora-updater", "kelvora-updater-cli"}) {
        QCoreApplication::setApplicationName(program);
        QCOMPARE(DFU::unit_guard_path(), expected);
        QCOMPARE(DFU::unit_guard_dir(), expected);
    }
    QCoreApplication::setApplicationName(name);
    QCOMPARE(QFileInfo(expected).permissions() & 0x0777, QFileDevice::Permissions(0x0700));
}

void TestUnitGuard::folder_used_only_when_private_data()
{
    QTest::addColumn<QString>("kind"); // what stands where the guard folder belongs
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("other_user"); // made by nobody
    QTest::addColumn<QString>("problem"); // empty: used

    QTest::newRow("missing: made private") << "none" << 0 << false << "";
    QTest::newRow("this user's, readable by others") << "folder" << 0755 << false << "";
    QTest::newRow("writable by the group")
        << "folder" << 0770 << false << "can be written by other users (mode 0770)";
    QTest::newRow("mode 1777") << "folder" << 01777 << false
                               << "can be written by other users (mode 1777)";
    QTest::newRow("made by nobody in a runtime folder of mode 1777")
        << "folder" << 0700 << true << "belongs to another user (uid 65534)";
    QTest::newRow("a link to a private folder") << "link" << 0700 << false << "is a symbolic link";
    QTest::newRow("a file") << "file" << 0600 << false << "is not a folder";
}

void TestUnitGuard::folder_used_only_when_private()
{
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QFETCH(bool, other_user);
    QFETCH(QString, problem);

    QTemporaryDir runtime;
    QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(), 01777) == 0);
    const QString guard = runtime.filePath("kelvora-updater");
    const QByteArray guard_name = QFile::encodeName(guard);
    if (kind == "folder") {
        QVERIFY(QDir().mkdir(guard));
        QVERIFY(::chmod(guard_name.constData(), mode_t(mode)) == 0);
    } else if (kind == "link") {
        QTemporaryDir target;
        QVERIFY(QFile::link(target.path(), guard));
    } else if (kind == "file") {
        QVERIFY(write_file(guard, "x"));
    }
    if (other_user && ::chown(guard_name.constData(), nobody, nobody) != 0)
        QSKIP("only root can make a folder of another user's");
    use_folder(runtime.path(), true);

    QVERIFY2(DFU::unit_guard_problem().contains(problem), qPrintable(DFU::unit_guard_problem()));
    if (problem.isEmpty()) {
        QCOMPARE(DFU::unit_guard_problem(), QString());
        QCOMPARE(DFU::unit_guard_dir(), guard);
        QVERIFY(DFU::UnitLock(serial).held());
        return;
    }
    QVERIFY(DFU::unit_guard_problem().contains(guard));
    QCOMPARE(DFU::unit_guard_dir(), QString());
    // Nothing is taken, written or read there.
    QVERIFY(!DFU::UnitLock(serial).held());
    DFU::record_write(::getpid(), serial, "/nonexistent");
    QVERIFY(!QFileInfo::exists(guard + "/write-" + serial));
    QVERIFY(!QFileInfo::exists(guard + "/unit-" + serial + ".lock"));
}

void TestUnitGuard::records_read_only_when_plain_data()
{
    QTest::addColumn<QString>("kind"); // what stands where the record belongs
    QTest::addColumn<bool>("counts");  // the write is taken to run

    QTest::newRow("a record of this user's dfu-util counts") << "record" << true;
    QTest::newRow("a record of another user's dfu-util is ignored") << "other user" << false;
    QTest::newRow("a link to a record elsewhere is not followed") << "link" << false;
    QTest::newRow("a record of 1.5 GB is not read") << "huge" << false;
    QTest::newRow("a FIFO is not waited for") << "fifo" << false;
}

void TestUnitGuard::records_read_only_when_plain()
{
    QFETCH(QString, kind);
    QFETCH(bool, counts);

    QTemporaryDir runtime;
    QTemporaryDir elsewhere;
    QTemporaryDir bin;
    use_folder(runtime.path(), true);
    const QString guard = DFU::unit_guard_dir();
    QVERIFY(!guard.isEmpty());
    const QString record = guard + "/write-" + serial;
    const uid_t uid = kind == "other user" ? nobody : ::geteuid();
    if (uid != ::geteuid() && ::geteuid() != 0)
        QSKIP("only root can start a process of another user's");
    const qint64 pid = start_orphan_dfu_util(bin, uid);
    QVERIFY(pid > 0);
    orphans << pid;
    const QByteArray text = record_text(pid);
    const QString outside = elsewhere.filePath("record");
    if (kind == "link") {
        QVERIFY(write_file(outside, text));
        QVERIFY(QFile::link(outside, record));
    } else if (kind == "huge") {
        QVERIFY(write_file(record, text));
        QVERIFY(::truncate(QFile::encodeName(record).constData(), 1500LL << 20) == 0);
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(record).constData(), 0600) == 0);
    } else {
        QVERIFY(write_file(record, text));
    }

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(bool(DFU::earlier_write(serial)), counts);
    QCOMPARE(DFU::running_writes().size(), counts ? 1 : 0);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    if (kind == "link")
        QCOMPARE(read_file(outside), text);
}

// A link planted where the record goes is replaced, and what it names stays as it was.
void TestUnitGuard::record_written_never_through_a_link()
{
    QTemporaryDir runtime;
    QTemporaryDir elsewhere;
    use_folder(runtime.path(), true);
    const QString guard = DFU::unit_guard_dir();
    const QString outside = elsewhere.filePath("precious");
    QVERIFY(write_file(outside, "precious"));
    QVERIFY(QFile::link(outside, guard + "/write-" + serial));

    DFU::record_write(::getpid(), serial, "/nonexistent");
    QCOMPARE(read_file(outside), QByteArray("precious"));
    const QFileInfo record(guard + "/write-" + serial);
    QVERIFY(!record.isSymLink());
    QVERIFY(read_file(record.filePath()).startsWith("pid=" + QByteArray::number(::getpid())));
    DFU::forget_write(::getpid(), serial);
    QVERIFY(!QFileInfo::exists(record.filePath()));
    QCOMPARE(QDir(guard).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestUnitGuard::lock_never_through_a_link_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a link to a file that does not exist") << "dangling";
    QTest::newRow("a link to a file of someone else") << "file";
    QTest::newRow("a FIFO") << "fifo";
}

// Where the lock belongs stands something that is no lock: it is replaced by one, and the
// file a link names is neither made nor locked.
void TestUnitGuard::lock_never_through_a_link()
{
    QFETCH(QString, kind);
    QTemporaryDir runtime;
    QTemporaryDir elsewhere;
    use_folder(runtime.path(), true);
    const QString lock_path = DFU::unit_guard_dir() + "/unit-" + serial + ".lock";
    const QString outside = elsewhere.filePath("target");
    if (kind == "file")
        QVERIFY(write_file(outside, "precious"));
    if (kind == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(lock_path).constData(), 0600) == 0);
    else
        QVERIFY(QFile::link(outside, lock_path));

    {
        const DFU::UnitLock lock(serial);
        QVERIFY(lock.held());
        QVERIFY(!QFileInfo(lock_path).isSymLink());
        QVERIFY(QFileInfo(lock_path).isFile());
        QVERIFY(!DFU::UnitLock(serial).held());
    }
    QCOMPARE(QFileInfo::exists(outside), kind == "file");
    if (kind == "file")
        QCOMPARE(read_file(outside), QByteArray("precious"));
}

// A lock file stays only while its unit is held, not for every serial ever seen; a unit
// let go is taken at once by the next program.
void TestUnitGuard::lock_file_goes_with_its_unit()
{
    QTemporaryDir runtime;
    use_folder(runtime.path(), true);
    const QString lock_path = DFU::unit_guard_dir() + "/unit-" + serial + ".lock";
    for (int round = 0; round < 3; ++round) {
        auto first = std::make_unique<DFU::UnitLock>(serial);
        QVERIFY(first->held());
        QVERIFY(QFileInfo::exists(lock_path));
        QVERIFY(!DFU::UnitLock(serial).held());
        QVERIFY2(QFileInfo::exists(lock_path), "a lock not taken removed the holder's file");
        // The holder's lock is gone with its file; a second one made meanwhile would not do.
        QVERIFY(!DFU::UnitLock(serial).held());
        first.reset();
        QVERIFY(!QFileInfo::exists(lock_path));
    }
    QCOMPARE(QDir(DFU::unit_guard_dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
}

QTEST_GUILESS_MAIN(TestUnitGuard)
#include "tst_unit_guard.moc"
