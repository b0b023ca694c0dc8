// The whole program as a child process in real-device mode, its own extracted dfu-util
// against virtual units: a write that the user or a signal interrupts still ends whole,
// a write cut short on request can be done again, and the working directory goes where
// the extracted dfu-util can run, never to a dfu-util found in PATH.
#include "app_session.h"
#include "fake_program.h"
#include "history/local_store.h"
#include "history_rows.h"
#include "vdfu_harness.h"

#include "device/product.h"

#include <QtTest>

#include <csignal>

using namespace vdfu_harness;

namespace
{

const QString after_write = QStringLiteral("Close when the write has ended");
const QString done_text = QStringLiteral("Done. Disconnect USB cable.");

// About 10 s into a write at the real unit's pace.
constexpr qint64 bytes_into_write = 100000;
// A whole write at that pace takes about 75 s; reading the unit a few more.
constexpr int write_timeout_ms = 180000;
constexpr int step_timeout_ms = 60000;
constexpr int shutdown_bound_ms = 5000;

qint64 bytes_programmed(const Bus &bus)
{
    return bus.state(QStringLiteral("u1")).value(QStringLiteral("bytes_programmed")).toLongLong();
}

// Every dfu-util run goes through it, unchanged, with its pid recorded.
QString write_pid_recorder(const QTemporaryDir &dir)
{
    return write_fake_program(
        dir, "recorder.sh",
        QString("echo $$ >> '%1'\nexec \"$@\"").arg(dir.filePath("pids")).toUtf8());
}

// The tmpfs mounts of one test, each unmounted before the folder holding its mount point is
// removed: declare it after that folder's owner, so that it goes first.
struct Tmpfs {
    QStringList mounted;

    Tmpfs() = default;
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;
    ~Tmpfs()
    {
        for (const QString &path : mounted)
            QProcess::execute("umount", {"-l", path});
    }

    // Empty when this machine does not let the test mount one.
    QString mount(const QString &path, const QString &options)
    {
        if (!QDir().mkpath(path))
            return QString();
        QProcess mount;
        mount.start("mount", {"-t", "tmpfs", "-o", options, "tmpfs", path});
        if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit ||
            mount.exitCode() != 0)
            return QString();
        mounted << path;
        return path;
    }
};

} // namespace

class TestVdfuShutdown : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanup();
    void write_ends_before_the_program_data();
    void write_ends_before_the_program();
    void write_cut_short_is_offered_again();
    void noexec_temporary_directory_data();
    void noexec_temporary_directory();
    void no_working_directory_runs_no_foreign_program_data();
    void no_working_directory_runs_no_foreign_program();

  private:
    bool add_unit(const QByteArray &flash, const QString &timing);
    void start(AppSession &s, const QStringList &arguments = {});
    void check_tidy_end(AppSession &s);

    Bus bus;
    QByteArray firmware;
    QByteArray older;
};

void TestVdfuShutdown::initTestCase()
{
    if (!QFileInfo(dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    QVERIFY(reap_orphans());
    firmware = read_file(firmware_path(QStringLiteral("firmware.bin")));
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    QVERIFY(!firmware.isEmpty() && !older.isEmpty());
}

void TestVdfuShutdown::cleanup()
{
    bus.tool({QStringLiteral("remove"), QStringLiteral("u1")});
}

bool TestVdfuShutdown::add_unit(const QByteArray &flash, const QString &timing)
{
    UnitSetup u = unit(QStringLiteral("u1"), flash, make_otp(Device::SKRD), 300);
    u.timing = timing;
    return bus.create(u);
}

void TestVdfuShutdown::start(AppSession &s, const QStringList &arguments)
{
    s.env = bus.environment(s.env);
    s.env.insert("APP_DRIVER_WRAP_DFU_UTIL", write_pid_recorder(s.dir));
    s.start(arguments);
}

// Ended through the shutdown: exit code 0, the working directory gone, no dfu-util left.
void TestVdfuShutdown::check_tidy_end(AppSession &s)
{
    QVERIFY(s.finished());
    QCOMPARE(s.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(s.process.exitCode(), 0);
    QVERIFY2(s.logged("Waiting 2 s before deleting objects"), qPrintable(s.log_text()));
    QVERIFY(!s.workdir.isEmpty());
    QVERIFY2(!QFileInfo::exists(s.workdir), qPrintable(s.workdir));
    const QString left = not_waited_for(recorded_pids(s.dir.filePath("pids")));
    QVERIFY2(left.isEmpty(), qPrintable("not waited for: " + left));
}

void TestVdfuShutdown::write_ends_before_the_program_data()
{
    QTest::addColumn<QString>("action");

    QTest::newRow("close") << "close";
    QTest::newRow("SIGTERM") << "SIGTERM";
    QTest::newRow("Escape") << "escape";
}

// At the real unit's pace, 10 s into the write.
void TestVdfuShutdown::write_ends_before_the_program()
{
    QFETCH(QString, action);

    QVERIFY(add_unit(older, QStringLiteral("realistic")));
    AppSession s;
    start(s);
    QTRY_VERIFY_WITH_TIMEOUT(s.current().install, step_timeout_ms);
    s.send("click");
    QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus) >= bytes_into_write, step_timeout_ms);

    if (action == "SIGTERM") {
        s.send_signal(SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(s.logged("Received signal"), step_timeout_ms);
    } else {
        s.send(action.toUtf8());
    }
    if (action == "close") {
        QTRY_VERIFY_WITH_TIMEOUT(!s.questions.isEmpty(), step_timeout_ms);
        QVERIFY2(s.questions.first().contains(after_write), qPrintable(s.questions.first()));
        s.send("answer " + after_write.toUtf8());
    }
    const WindowReport r = s.ask();
    QVERIFY2(r.received && r.window, qPrintable(s.log_text()));
    QVERIFY(bytes_programmed(bus) < firmware.size());

    if (action == "escape") {
        // The bar goes on and nothing says the window may be closed before the write has ended.
        QVERIFY(r.bar);
        QVERIFY2(r.status.endsWith("Keep the unit connected until then."), qPrintable(r.status));
        QTRY_VERIFY_WITH_TIMEOUT(s.current().value > r.value, step_timeout_ms);
        // The worker stops once the write has ended; the window stays.
        QTRY_VERIFY_WITH_TIMEOUT(!s.current().worker, write_timeout_ms);
        QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
        const WindowReport ended = s.ask();
        QVERIFY(ended.window);
        QVERIFY2(ended.status.contains("written, but not checked") &&
                     ended.status.endsWith("You can close the window now."),
                 qPrintable(ended.status));
        s.send("close");
    }
    QTRY_VERIFY2_WITH_TIMEOUT(s.finished(), qPrintable(s.log_text()), write_timeout_ms);
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
    QVERIFY2(!s.logged("Killing"), qPrintable(s.log_text()));
    check_tidy_end(s);
}

// Cut short on the user's confirmed request, the unit is offered the upgrade at the next
// start, and that upgrade succeeds.
void TestVdfuShutdown::write_cut_short_is_offered_again()
{
    QVERIFY(add_unit(older, QStringLiteral("realistic")));
    {
        AppSession s;
        start(s);
        QTRY_VERIFY_WITH_TIMEOUT(s.current().install, step_timeout_ms);
        s.send("click");
        QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus) > 0, step_timeout_ms);
        s.send("close");
        QTRY_COMPARE_WITH_TIMEOUT(s.questions.size(), 1, step_timeout_ms);
        s.send("answer Close now");
        QTRY_COMPARE_WITH_TIMEOUT(s.questions.size(), 2, step_timeout_ms);
        QVERIFY2(s.questions.at(1).contains("without complete firmware"),
                 qPrintable(s.questions.at(1)));
        s.send("answer Close now");
        QTRY_VERIFY2_WITH_TIMEOUT(s.finished(), qPrintable(s.log_text()), shutdown_bound_ms);
        QVERIFY(s.logged("Closing during a write at the user's request"));
        check_tidy_end(s);
    }
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) != firmware);
    // Recorded as the user's stop, not as a crash of dfu-util.
    const QString last_write =
        history_rows(History::default_local_path(),
                     QStringLiteral("select result || ': ' || reason from unit_history where "
                                    "step = 'write' and serial = '%1' order by id desc limit 1")
                         .arg(bus.state(QStringLiteral("u1")).value("serial")))
            .value(0);
    QVERIFY2(last_write.startsWith("stopped: stopped by the user; the unit must be written again; "
                                   "dfu-util reported "),
             qPrintable(last_write));

    QVERIFY(bus.tool_ok({QStringLiteral("set"), QStringLiteral("u1"), QStringLiteral("--timing"),
                         QStringLiteral("fast")}));
    AppSession again;
    start(again);
    QTRY_VERIFY_WITH_TIMEOUT(again.current().install, step_timeout_ms);
    again.send("click");
    QTRY_COMPARE_WITH_TIMEOUT(again.current().format, done_text, step_timeout_ms);
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
    again.send("close");
    QTRY_VERIFY_WITH_TIMEOUT(again.finished(), shutdown_bound_ms);
    check_tidy_end(again);
}

void TestVdfuShutdown::noexec_temporary_directory_data()
{
    QTest::addColumn<bool>("runtime_dir"); // XDG_RUNTIME_DIR set
    QTest::addColumn<QString>("options");  // of the temporary directory's mount

    QTest::newRow("fallback under XDG_RUNTIME_DIR") << true << "noexec,mode=0700";
    QTest::newRow("fallback under the cache directory") << false << "noexec,mode=0700";
    // The carried files do not fit (512 KB is less than the image alone): as unusable as a
    // noexec one.
    QTest::newRow("too small for the carried files: fallback under XDG_RUNTIME_DIR")
        << true << "size=512k,mode=0700";
}

void TestVdfuShutdown::noexec_temporary_directory()
{
    QFETCH(bool, runtime_dir);
    QFETCH(QString, options);

    QVERIFY(add_unit(older, QStringLiteral("fast")));
    AppSession s;
    Tmpfs tmpfs;
    const QString noexec = tmpfs.mount(s.dir.filePath("noexec"), options);
    if (noexec.isEmpty())
        QSKIP("this machine does not let the test mount a noexec tmpfs");
    s.env.insert("TMPDIR", noexec);
    const QString runtime = s.dir.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    // A regular file: unusable, also for Qt, which would otherwise make one in TMPDIR.
    QVERIFY(write_file(s.dir.filePath("not-a-dir"), "x"));
    s.env.insert("XDG_RUNTIME_DIR", runtime_dir ? runtime : s.dir.filePath("not-a-dir"));
    s.env.insert("XDG_CACHE_HOME", s.dir.filePath("cache"));
    start(s);

    QTRY_VERIFY_WITH_TIMEOUT(s.current().install, step_timeout_ms);
    const QString base = runtime_dir ? runtime : s.dir.filePath("cache") + "/kelvora-updater";
    QCOMPARE(QFileInfo(s.workdir).absolutePath(), base);
    QVERIFY2(s.logged("Using the working directory \"" + s.workdir), qPrintable(s.log_text()));
    QVERIFY2(s.logged("Result of execution test: status was ok and output: as expected"),
             qPrintable(s.log_text()));
    if (!runtime_dir)
        QCOMPARE(QFileInfo(base).permissions() & 0x0077, QFileDevice::Permissions());
    QVERIFY(QDir(noexec).entryList({"upgrade_*"}, QDir::AllEntries).isEmpty());

    s.send("close");
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), shutdown_bound_ms);
    check_tidy_end(s);
}

void TestVdfuShutdown::no_working_directory_runs_no_foreign_program_data()
{
    QTest::addColumn<QString>("tmpdir"); // missing, read-only, full

    QTest::newRow("TMPDIR missing") << "missing";
    QTest::newRow("TMPDIR read-only") << "read-only";
    QTest::newRow("TMPDIR full") << "full";
    QTest::newRow("TMPDIR too small for the carried files") << "small";
    // A directory can be made everywhere, but the carried files fit nowhere.
    QTest::newRow("every place too small for the carried files") << "all small";
}

void TestVdfuShutdown::no_working_directory_runs_no_foreign_program()
{
    QFETCH(QString, tmpdir);

    QVERIFY(add_unit(older, QStringLiteral("fast")));
    AppSession s;
    Tmpfs tmpfs;
    QString temp = s.dir.filePath("missing");
    if (tmpdir == "read-only") {
        temp = tmpfs.mount(s.dir.filePath("ro"), "ro");
        if (temp.isEmpty()) {
            // Without the right to mount, permissions do (they do not stop root).
            temp = s.dir.filePath("ro");
            QVERIFY(QFile::setPermissions(temp, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
    } else if (tmpdir == "small" || tmpdir == "all small") {
        temp = tmpfs.mount(s.dir.filePath("small"), "size=512k");
        if (temp.isEmpty())
            QSKIP("this machine does not let the test mount a small tmpfs");
    } else if (tmpdir == "full") {
        temp = tmpfs.mount(s.dir.filePath("full"), "size=64k");
        if (temp.isEmpty())
            QSKIP("this machine does not let the test mount a small tmpfs");
        QFile filler(temp + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        while (filler.write(QByteArray(4096, 'x')) > 0 && filler.flush()) {
        }
    }
    s.env.insert("TMPDIR", temp);
    // Nothing can be made in or below a regular file. A read-only runtime directory also
    // keeps Qt from making one of its own next to a missing TMPDIR, in the root.
    QVERIFY(write_file(s.dir.filePath("not-a-dir"), "x"));
    const bool all_small = tmpdir == "all small";
    QString runtime =
        tmpfs.mount(s.dir.filePath("runtime"), all_small ? "size=512k,mode=0700" : "ro,mode=0700");
    if (runtime.isEmpty())
        runtime = s.dir.filePath("not-a-dir");
    s.env.insert("XDG_RUNTIME_DIR", runtime);
    const QString cache = all_small ? tmpfs.mount(s.dir.filePath("cache"), "size=512k,mode=0700")
                                    : s.dir.filePath("not-a-dir/cache");
    QVERIFY(!cache.isEmpty());
    s.env.insert("XDG_CACHE_HOME", cache);
    // Planted first in PATH, it records whether it was ever started.
    QTemporaryDir bin;
    write_fake_program(bin, "dfu-util",
                       QString(": > '%1'").arg(s.dir.filePath("foreign")).toUtf8());
    s.env.insert("PATH", bin.path() + ":" + s.env.value("PATH"));
    const QStringList root_before = QDir("/").entryList({"upgrade_*", "uploaded_*"});

    s.start({});
    // The worker has tried to list the units a few times.
    if (all_small) {
        QTRY_VERIFY_WITH_TIMEOUT(s.log.filter("Not starting").size() >= 3, step_timeout_ms);
        QVERIFY2(s.logged("The carried files cannot be extracted ("), qPrintable(s.log_text()));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(s.log.filter("Could not start").size() >= 3, step_timeout_ms);
        QVERIFY2(s.logged("No private working directory can be made"), qPrintable(s.log_text()));
    }
    QVERIFY(!QFileInfo::exists(s.dir.filePath("foreign")));
    QVERIFY(!s.current().install);
    // The window says so, and judges no unit against an image it could not extract.
    QTRY_VERIFY2_WITH_TIMEOUT(s.current().status.contains("This tool cannot run its USB helper"),
                              qPrintable(s.current().status), step_timeout_ms);
    QCOMPARE(QDir("/").entryList({"upgrade_*", "uploaded_*"}), root_before);
    QVERIFY(!bus.state(QStringLiteral("u1")).value(QStringLiteral("bytes_uploaded")).toLongLong());

    s.send("close");
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), shutdown_bound_ms);
    QCOMPARE(s.process.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(s.dir.filePath("foreign")));
}

QTEST_GUILESS_MAIN(TestVdfuShutdown)
#include "tst_vdfu_shutdown.moc"
