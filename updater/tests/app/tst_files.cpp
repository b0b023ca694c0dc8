/*
 * Checks how carried resources are copied into the run's private working directory, and which
 * directories of earlier runs may be removed. The cases in this process share Files::external_dir,
 * so init() empties it before each case, and the case that moves the directory has to end with a
 * usable one again. What one process cannot show by itself (a lock left by a dead owner, an
 * unusable temporary path, two instances side by side) comes from starting this executable again
 * with TST_FILES_CHILD set, which sends main() into child_main() instead of the tests. Parent and
 * child then talk through exit code, standard streams and environment variables.
 */
#include "app/files.h"
#include "app/support_misc.h"

#include "file_io.h"
#include "log_capture.h"

#include <QDir>
#include <QDirIterator>
#include <QLockFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sys/time.h>
#include <unistd.h>

namespace
{

// Asks for the path on each call instead of keeping it, because working_directory_moves() changes
// it while the program runs.
QString in_dir(const QString &name)
{
    return Files::external_dir.path() + "/" + name;
}

// The test program started again as a child: extracts the start-up files and reports.
// "extract-required" / "extract-optional": print the result and exit.
// "hold": print the working directory, wait for a line on standard input, exit normally.
int child_main(const QByteArray &mode)
{
    const std::vector<Files::ID> ids = {Files::desired_FW_dfu, Files::desired_FW_bin,
                                        Files::dfu_util_executable, Files::libusb_dylib};
    if (mode == "lock") {
        // Ends holding the lock, as a run that was killed.
        QLockFile lock(qEnvironmentVariable("TST_FILES_LOCK"));
        // A timeout of 0 makes one attempt and returns at once, so a lock that is already taken is
        // reported and not waited for.
        const bool locked = lock.tryLock(0);
        // std::endl flushes the text, which matters here: _exit() discards whatever is still
        // buffered, and the parent would read nothing.
        std::cout << (locked ? "locked" : "not locked") << std::endl;
        ::_exit(0);
    }
    if (mode == "hold") {
        // The result is not reported; the parent looks for firmware.bin in the printed directory
        // instead. Extraction comes before the print, so the files are in place once the parent
        // has read the path.
        Files::extract_resources(ids, true);
        std::cout << Files::external_dir.path().toStdString() << std::endl;
        std::string line;
        // Returns on a line or on end of input, so the child also ends if the parent goes away.
        // Returning through main() then lets static objects be destroyed, and with them the
        // working directory, which the parent checks.
        std::getline(std::cin, line);
        return 0;
    }
    // Any mode other than the ones handled above and "extract-required" runs as not required.
    const bool result = Files::extract_resources(ids, mode == "extract-required");
    std::cout << (result ? "true" : "false") << std::endl;
    // The exit code is 0 whatever the extraction gave; the parent has to read the printed word to
    // learn the result.
    return 0;
}

} // namespace

using IdList = QList<int>;
Q_DECLARE_METATYPE(IdList)

class TestFiles : public QObject
{
    Q_OBJECT

    std::optional<LogCapture> log;

    // The data tables carry ids as plain ints; this turns them back and keeps their order, on
    // which the order of the expected log records depends.
    static std::vector<Files::ID> to_ids(const IdList &list)
    {
        std::vector<Files::ID> ids;
        for (int v : list)
            ids.push_back(Files::ID(v));
        return ids;
    }

    // These helpers build whole log lines that are compared exactly, with both spaces and the
    // quotes: extracted("dfu-util") gives debug: Extracted  "dfu-util".
    static QString extracted(const QString &name) { return "debug: Extracted  \"" + name + "\""; }
    static QString in_place(const QString &name) { return "debug: In place  \"" + name + "\""; }
    // A failed copy is expected at info level, unlike the two debug records above.
    static QString failed(const QString &name)
    {
        return "info: Failed to extract  \"" + name + "\"";
    }

  private slots:
    void initTestCase()
    {
        // The expected records include debug lines, which must not be filtered out by the logging
        // rules of the machine running the test.
        QLoggingCategory::setFilterRules("default.debug=true");
        // The directory was made before main(), so a failure there first shows here, with its
        // reason, and stops the cases that depend on it.
        QVERIFY2(Files::external_dir.isValid(), qPrintable(Files::external_dir.errorString()));
    }

    void init()
    {
        // Each case starts from an empty working directory.
        const QDir dir(Files::external_dir.path());
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            // The lock file marks the directory as held by this run, and
            // working_directory_is_private_and_named() expects it to exist.
            if (name == Files::lock_fileName)
                continue;
            // Copies taken from Qt resources can be read-only, which on some systems prevents
            // their removal.
            QFile::setPermissions(dir.filePath(name),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            QVERIFY(QFile::remove(dir.filePath(name)));
        }
        // Capture starts after the clearing and is made anew for each case and data row.
        log.emplace();
    }

    // Qt Test calls this after a failed case too, so a capture does not outlive its case.
    void cleanup() { log.reset(); }

    void working_directory_is_private_and_named()
    {
        const QString path = Files::external_dir.path();
        QVERIFY(QDir::isAbsolutePath(path));
        QVERIFY(!path.endsWith('/'));
        QVERIFY2(QFileInfo(path).fileName().startsWith("upgrade_"), qPrintable(path));
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        // Masks out everything but read and write for others: mode 0700 leaves nothing and passes,
        // 0755 leaves ReadOther and fails.
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        // Held by this run: nobody else can take it.
        const QString lock_path = path + "/" + Files::lock_fileName;
        QVERIFY(QFileInfo::exists(lock_path));
        QLockFile lock(lock_path);
        // Zero turns off expiry by age. With the default, a lock older than 30 seconds could be
        // taken over, and the refusal below would depend on how long the tests had been running.
        lock.setStaleLockTime(0);
        QVERIFY(!lock.tryLock(0));
    }

    void working_directory_moves()
    {
        QTemporaryDir other;
        QVERIFY(other.isValid());
        const QString before = Files::external_dir.path();
        // Puts a file into the old directory, so that its removal below is shown for one that is
        // not empty.
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, true));

        QVERIFY(Files::external_dir.remake_under(other.path()));
        const QString after = Files::external_dir.path();
        QCOMPARE(QFileInfo(after).absolutePath(), other.path());
        QVERIFY2(!QFileInfo::exists(before), qPrintable(before));
        QVERIFY(QFileInfo::exists(after + "/" + Files::lock_fileName));
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, true));
        // in_dir() already points into the new directory here, so this reads the copy made after
        // the move.
        QCOMPARE(read_file(in_dir("firmware.bin")), read_file(":resources/firmware.bin"));

        // No directory can be made under a file: none is left, and the error says why.
        QVERIFY(!Files::external_dir.remake_under(after + "/firmware.bin"));
        QVERIFY(!Files::external_dir.isValid());
        QVERIFY(Files::external_dir.path().isEmpty());
        QVERIFY(!Files::external_dir.errorString().isEmpty());
        QVERIFY(!QFileInfo::exists(after));

        // Later cases need a directory again: with the empty path left by the failed move,
        // in_dir("firmware.bin") would be "/firmware.bin".
        QVERIFY(Files::external_dir.remake_under(QDir::tempPath()));
    }

    // Directories under one base, as earlier runs or other programs left them.
    void stale_directories_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("lock"); // ended, running, none
        // How many seconds ago the directory was last modified, as stale_directories() sets it; 0
        // leaves the present time.
        QTest::addColumn<int>("age_s");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("shape"); // what else makes it not a run's own
        QTest::addColumn<bool>("removed");

        const QStringList own = {"dfu-util", "firmware.bin", "uploaded_OTP.bin"};
        // Removed at age 0: a lock whose owner has ended is enough, with no minimum age.
        QTest::newRow("run that ended") << "upgrade_aB3dE9"
                                        << "ended" << 0 << own << "" << true;
        // However long it has been going.
        QTest::newRow("run still going") << "upgrade_aB3dE9"
                                         << "running" << 3600 << own << "" << false;
        // Being set up, or left by a program without the lock: nothing tells which.
        QTest::newRow("no lock") << "upgrade_Zz0000"
                                 << "none" << 3600 << own << "" << false;
        // One unknown name keeps the whole directory, the program's own files included.
        QTest::newRow("run that ended, with a file of another program")
            << "upgrade_aB3dE9"
            << "ended" << 3600 << QStringList{"dfu-util", "notes.txt"} << "" << false;
        // The command-line front end keeps one folder per unit.
        const QStringList front_end = own + QStringList{"unit-3276365C3433/uploaded_OTP.bin",
                                                        "unit-3276365C3433/uploaded_FW.bin",
                                                        "unit-3976325B3038/uploaded_FW_info.bin"};
        QTest::newRow("front end's run that ended, with its units' folders")
            << "upgrade_aB3dE9"
            << "ended" << 0 << front_end << "" << true;
        QTest::newRow("front end's run still going")
            << "upgrade_aB3dE9"
            << "running" << 3600 << front_end << "" << false;
        QTest::newRow("front end's run that ended, a file of another program in a unit's folder")
            << "upgrade_aB3dE9"
            << "ended" << 3600 << front_end + QStringList{"unit-3276365C3433/notes.txt"} << ""
            << false;
        // The file in the folder has one of the program's names, so the folder's name alone is
        // what keeps the directory.
        QTest::newRow("run that ended, a folder that is no unit's")
            << "upgrade_aB3dE9"
            << "ended" << 3600 << own + QStringList{"units/uploaded_OTP.bin"} << "" << false;
        QTest::newRow("another program's name")
            << "upgrade_notes"
            << "none" << 3600 << QStringList{"firmware.bin"} << "" << false;
        // Each of the rest would be removed but for the one thing that makes it not a run's.
        QTest::newRow("run that ended, holding a sub-directory")
            << "upgrade_aB3dE9"
            << "ended" << 3600 << own << "sub-directory" << false;
        QTest::newRow("run that ended, a link among its files")
            << "upgrade_aB3dE9"
            << "ended" << 3600 << own << "link inside" << false;
        QTest::newRow("a link to a run that ended")
            << "upgrade_aB3dE9"
            << "ended" << 3600 << own << "link to it" << false;
        QTest::newRow("run of another user that ended")
            << "upgrade_aB3dE9"
            << "ended" << 3600 << own << "another user" << false;
    }

    void stale_directories()
    {
        QFETCH(QString, name);
        QFETCH(QString, lock);
        QFETCH(int, age_s);
        QFETCH(QStringList, files);
        QFETCH(QString, shape);
        QFETCH(bool, removed);

        // Skips this one row; the others run without root.
        if (shape == "another user" && ::geteuid() != 0)
            QSKIP("giving a directory to another user needs root");
        QTemporaryDir base;
        QVERIFY(base.isValid());
        const QString path = base.filePath(name);
        // The files and the lock are written through the link and so land in "elsewhere", which
        // then looks just like the directory of an ended run.
        if (shape == "link to it") {
            QVERIFY(QDir().mkdir(base.filePath("elsewhere")));
            QVERIFY(QFile::link(base.filePath("elsewhere"), path));
        } else {
            QVERIFY(QDir().mkdir(path));
        }
        for (const QString &file : files) {
            // Makes the unit folder for names such as "unit-3276365C3433/notes.txt"; for a plain
            // name the directory exists already and mkpath() simply succeeds.
            QVERIFY(QDir().mkpath(QFileInfo(path + "/" + file).path()));
            QVERIFY(write_file(path + "/" + file, "x"));
        }
        // Named as one of the program's files, so that only its kind tells it apart.
        const QString odd_one = path + "/uploaded_FW.bin";
        if (shape == "sub-directory")
            QVERIFY(QDir().mkdir(odd_one));
        if (shape == "link inside") {
            QVERIFY(write_file(base.filePath("outside"), "x"));
            QVERIFY(QFile::link(base.filePath("outside"), odd_one));
        }

        const QString lock_path = path + "/" + Files::lock_fileName;
        // Declared outside the branches so that a lock taken for "running" is held until the
        // function ends, past the removal attempt. Constructing it creates no file, so the "none"
        // rows really have no lock.
        QLockFile held(lock_path);
        if (lock == "running") {
            QVERIFY(held.tryLock(0));
        } else if (lock == "ended") {
            // The lock has to name a process that no longer exists, so another process must take
            // it and die; this one is still alive during the check.
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("TST_FILES_CHILD", "lock");
            env.insert("TST_FILES_LOCK", lock_path);
            // The child ends without destructors: its own working directory goes here.
            QTemporaryDir child_tmp;
            env.insert("TMPDIR", child_tmp.path());
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(child.waitForFinished(30000));
            // Shows that the child really took the lock; otherwise the row could pass or fail for
            // the wrong reason.
            QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("locked"));
            QVERIFY(QFileInfo::exists(lock_path));
        }
        // Has to follow the writing of the files and the lock, since each new entry sets the
        // directory's modification time to the present.
        if (age_s > 0) {
            const timeval then[2] = {{time(nullptr) - age_s, 0}, {time(nullptr) - age_s, 0}};
            QCOMPARE(::utimes(QFile::encodeName(path).constData(), then), 0);
        }

        // Changes the owner of the directory only; the files inside keep theirs.
        if (shape == "another user")
            QCOMPARE(QProcess::execute("chown", {"65534", path}), 0);

        const QStringList gone = Files::remove_stale_working_dirs(base.path());
        // The returned list is compared as well as the disk below, so a removal has to be both
        // done and reported.
        QCOMPARE(gone, removed ? QStringList{path} : QStringList());
        QCOMPARE(QFileInfo::exists(path), !removed);
        // A directory that is kept must be kept whole: finding the foreign entry only after
        // deleting some files would fail here.
        if (!removed) {
            for (const QString &file : files)
                QVERIFY2(QFileInfo::exists(path + "/" + file), qPrintable(file));
            // Only the "sub-directory" and "link inside" shapes create this entry, so the other
            // shapes are left out.
            if (!shape.isEmpty() && shape != "another user" && shape != "link to it")
                QVERIFY(QFileInfo::exists(odd_one));
        }
    }

    void extraction_data()
    {
        QTest::addColumn<IdList>("ids");
        QTest::addColumn<bool>("required");
        // How many times the same extraction is repeated; with 2, the second run finds the files
        // of the first.
        QTest::addColumn<int>("runs");
        QTest::addColumn<QString>("stale_file");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("last_records");

        const IdList startup = {Files::desired_FW_dfu, Files::desired_FW_bin,
                                Files::dfu_util_executable, Files::libusb_dylib};
        // Must stay in the order of the ids above, because the expected records are built from it.
        const QStringList names = {"firmware.dfu", "firmware.bin", "dfu-util", "libusb-1.0.so.0"};
        QStringList all_extracted, all_in_place;
        for (const QString &n : names) {
            all_extracted << extracted(n);
            all_in_place << in_place(n);
        }

        QTest::newRow("start-up files in the given order")
            << startup << true << 1 << QString() << true << all_extracted;
        QTest::newRow("reverse order is kept")
            << IdList{Files::libusb_dylib, Files::dfu_util_executable} << true << 1 << QString()
            << true << QStringList{extracted("libusb-1.0.so.0"), extracted("dfu-util")};
        QTest::newRow("second extraction keeps the whole files, writes none")
            << startup << true << 2 << QString() << true << all_in_place;
        QTest::newRow("second extraction, not required")
            << startup << false << 2 << QString() << true << all_in_place;
        QTest::newRow("empty list") << IdList{} << true << 1 << QString() << true << QStringList();
        // The failure makes the result false but does not stop the loop over the files: the two
        // after firmware.bin are still extracted.
        QTest::newRow("a present file is not overwritten, the others are still copied")
            << startup << true << 1 << QString("firmware.bin") << false
            << QStringList{extracted("firmware.dfu"), failed("firmware.bin"), extracted("dfu-util"),
                           extracted("libusb-1.0.so.0")};
        QTest::newRow("a file that is not carried")
            << IdList{Files::uploaded_FW_bin} << true << 1 << QString() << false
            << QStringList{failed("uploaded_FW.bin")};
        // The same kind of failure is still logged, yet the result is true because the files are
        // not required.
        QTest::newRow("a file that is not carried, not required")
            << IdList{Files::uploaded_OTP_bin, Files::uploaded_FW_info_bin} << false << 1
            << QString() << true
            << QStringList{failed("uploaded_OTP.bin"), failed("uploaded_FW_info.bin")};
    }

    void extraction()
    {
        QFETCH(IdList, ids);
        QFETCH(bool, required);
        QFETCH(int, runs);
        QFETCH(QString, stale_file);
        QFETCH(bool, result);
        QFETCH(QStringList, last_records);

        const QByteArray stale = "stale copy";
        if (!stale_file.isEmpty()) {
            QFile f(in_dir(stale_file));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(stale);
        }
        bool got = false;
        for (int i = 0; i < runs; ++i) {
            // Drops the records of the run before, so that only those of the last run are
            // compared.
            LogCapture::clear();
            got = Files::extract_resources(to_ids(ids), required);
        }
        QCOMPARE(LogCapture::lines(), last_records);
        QCOMPARE(got, result);

        // Every copy made holds the resource's bytes; a present file keeps its own.
        for (int v : ids) {
            const QString name = Files::basename[Files::ID(v)];
            const QString path = in_dir(name);
            // Tested before the resource check, because a resource of the same name exists as well
            // and the comparison with it would fail.
            if (name == stale_file) {
                QCOMPARE(read_file(path), stale);
            } else if (QFile::exists(":resources/" + name)) {
                QVERIFY2(QFile::exists(path), qPrintable(name));
                QCOMPARE(read_file(path), read_file(":resources/" + name));
            } else {
                QVERIFY(!QFile::exists(path));
            }
        }
    }

    void extracted_copy_becomes_executable()
    {
        QVERIFY(Files::extract_resources({Files::dfu_util_executable}, true));
        const QString path = in_dir("dfu-util");
        // The copy must start out not executable, or the check after marking it would prove
        // nothing.
        QVERIFY(!QFileInfo(path).isExecutable());
        QVERIFY(support_misc::mark_file_executable(path));
        QVERIFY(QFileInfo(path).isExecutable());
    }

    void missing_directory_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("required") << "extract-required";
        QTest::newRow("not required") << "extract-optional";
    }

    // The directory is made before main, so a child process is given a temporary path
    // under which nothing can be created.
    void missing_directory()
    {
        QFETCH(QString, mode);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        QFile blocker(scratch.filePath("not-a-directory"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TST_FILES_CHILD", mode);
        // An existing regular file: Qt keeps it as the temporary path, and nothing can be
        // created below it, not even by root.
        env.insert("TMPDIR", blocker.fileName());
        // The child never reaches initTestCase(), so its debug output and the form of its lines
        // are set through the environment.
        env.insert("QT_LOGGING_RULES", "default.debug=true");
        env.insert("QT_MESSAGE_PATTERN", "%{type}: %{message}");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        // False is expected for both modes: being optional excuses a missing file, not a missing
        // directory.
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("false"));
        const QStringList lines =
            QString::fromUtf8(child.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        // One line in all, so the directory's failure is not followed by a failure for each file.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("info: Failed to create temporary directory: \""),
                 qPrintable(lines[0]));
        // The bare text with empty quotes is the shortest possible line; a longer one must have an
        // error text between the quotes.
        QVERIFY2(lines[0].size() >
                     QString("info: Failed to create temporary directory: \"\"").size(),
                 "the error text is missing");
    }

    void two_processes_get_their_own_directories()
    {
        QProcess a, b;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TST_FILES_CHILD", "hold");
        // Both are started before either is asked for its directory, so the two instances are
        // alive together and share the same temporary path.
        for (QProcess *p : {&a, &b}) {
            p->setProcessEnvironment(env);
            p->start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(p->waitForStarted(30000));
        }
        QStringList dirs;
        for (QProcess *p : {&a, &b}) {
            // Output can arrive in pieces, so it waits until a whole line is there; readLine()
            // could otherwise return part of a path.
            while (!p->canReadLine())
                QVERIFY2(p->waitForReadyRead(30000), "the child did not report its directory");
            dirs << QString::fromUtf8(p->readLine()).trimmed();
        }
        QVERIFY(!dirs[0].isEmpty());
        QVERIFY(dirs[0] != dirs[1]);
        QVERIFY(dirs[0] != Files::external_dir.path());
        for (const QString &d : dirs)
            QVERIFY2(QFile::exists(d + "/firmware.bin"), qPrintable(d));

        // A file one instance has does not show up in the other's directory.
        QFile mine(dirs[0] + "/uploaded_FW.bin");
        QVERIFY(mine.open(QIODevice::WriteOnly));
        mine.close();
        QVERIFY(!QFile::exists(dirs[1] + "/uploaded_FW.bin"));

        // The line ends the wait in child_main(), and the normal exit that follows is what removes
        // the directory; killing the child would leave it behind.
        for (QProcess *p : {&a, &b}) {
            p->write("\n");
            p->closeWriteChannel();
            QVERIFY(p->waitForFinished(30000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), 0);
        }
        // Gone with everything in it, the file written from outside included.
        for (const QString &d : dirs)
            QVERIFY2(!QFileInfo::exists(d), qPrintable(d));
    }
};

int main(int argc, char *argv[])
{
    // Read before any application object exists: a child must not run the tests itself, or it
    // would start children of its own.
    const QByteArray mode = qgetenv("TST_FILES_CHILD");
    if (!mode.isEmpty())
        return child_main(mode);
    QCoreApplication app(argc, argv);
    TestFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_files.moc"
