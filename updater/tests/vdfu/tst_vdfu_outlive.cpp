// A write outlives the program that started it: a kill, a closed pipe or a lost display
// of the window or of the front end never cuts the dfu-util run that writes the unit.
// Each write is held at a block (the unit stays busy until the test clears it) while the
// program goes, so the rest of the write happens with nobody reading dfu-util's output.
#include "app_session.h"
#include "cli_process.h"
#include "fake_program.h"
#include "group_process.h"
#include "vdfu_harness.h"

#include "device/product.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace vdfu_harness;

namespace
{

constexpr int step_timeout_ms = 60000;
// Where the write is held: past the first sectors, well before the end of the image.
const QString gate_address = QStringLiteral("0x08040000");
constexpr qint64 bytes_before_gate = 0x40000;

// Gone, or ended and waiting only to be reaped by whoever inherited it.
bool process_ended(qint64 pid)
{
    if (::kill(pid_t(pid), 0) == -1 && errno == ESRCH)
        return true;
    const QByteArray stat = read_file(QString("/proc/%1/stat").arg(pid));
    return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
}

bool all_ended(const QList<qint64> &pids)
{
    return std::all_of(pids.begin(), pids.end(), process_ended);
}

// The children of `pid`, whichever of its threads started them.
QList<qint64> children_of(qint64 pid)
{
    QList<qint64> children;
    const QStringList tasks =
        QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks)
        for (const QByteArray &child :
             read_file(QString("/proc/%1/task/%2/children").arg(pid).arg(task)).split(' '))
            if (!child.trimmed().isEmpty())
                children << child.trimmed().toLongLong();
    return children;
}

// Every dfu-util run goes through it, unchanged, with its pid and arguments recorded.
QString write_run_recorder(const QTemporaryDir &dir)
{
    return write_fake_program(dir, "recorder.sh",
                              QString("echo $$ >> '%1'\necho \"$*\" >> '%2'\nexec \"$@\"")
                                  .arg(dir.filePath("pids"), dir.filePath("runs"))
                                  .toUtf8());
}

qint64 bytes_programmed(const Bus &bus, const QString &name)
{
    return bus.state(name).value(QStringLiteral("bytes_programmed")).toLongLong();
}

QString serial_of(const Bus &bus, const QString &name)
{
    return bus.state(name).value(QStringLiteral("serial"));
}

// The recorded dfu-util runs (their arguments, one run a line) that address unit `serial`.
int runs_against(const QString &runs_file, const QString &serial)
{
    int count = 0;
    for (const QByteArray &line : read_file(runs_file).split('\n'))
        if (line.contains(("-S " + serial).toUtf8()))
            ++count;
    return count;
}

// The "Start" lines of a verbose log that address unit `serial`: every dfu-util run but
// the listing has one.
int started_against(const QByteArray &log, const QString &serial)
{
    int count = 0;
    for (const QByteArray &line : log.split('\n'))
        if (line.contains("Start ") && line.contains("\"-S\", \"" + serial.toUtf8() + "\""))
            ++count;
    return count;
}

// The result word of the last result line among JSON lines.
QString last_result(const QByteArray &out)
{
    const QList<QJsonObject> results = cli_process::Run{0, out, QByteArray()}.results();
    return results.isEmpty() ? QString() : results.last().value("result").toString();
}

// Where both programs keep their guard folder: the runtime folder `runtime`, or, with an
// empty one, the cache folder `cache` of an account without XDG_RUNTIME_DIR (a cron job, a
// container, su).
QProcessEnvironment guard_environment(QProcessEnvironment env, const QString &runtime,
                                      const QString &cache)
{
    if (runtime.isEmpty())
        env.remove("XDG_RUNTIME_DIR");
    else
        env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_CACHE_HOME", cache);
    return env;
}

// The working directories under `base`.
QStringList working_dirs(const QString &base)
{
    return QDir(base).entryList({"upgrade_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
}

const QString earlier_write_text =
    QStringLiteral("A write started earlier is still running on unit");
const QString done_format = QStringLiteral("Done. Disconnect USB cable.");

} // namespace

class TestVdfuOutlive : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void window_killed_during_a_write();
    void window_without_its_stderr_reader();
    void window_losing_its_display();
    void front_end_killed_during_an_upgrade();
    void watch_whose_reader_has_gone();
    void window_after_a_killed_one_data();
    void window_after_a_killed_one();
    void front_end_after_a_killed_one_data();
    void front_end_after_a_killed_one();
    void watch_after_a_killed_one();
    void record_of_another_process_data();
    void record_of_another_process();
    void two_programs_never_handle_one_unit_data();
    void two_programs_never_handle_one_unit();
    void other_program_after_a_killed_one_data();
    void other_program_after_a_killed_one();
    void planted_guard_files_data();
    void planted_guard_files();
    void unusable_guard_folder_data();
    void unusable_guard_folder();

  private:
    void add_held_unit(Bus &bus, const QString &name);
    void release(const Bus &bus, const QString &name);
    void start_window(AppSession &s, const Bus &bus, const QStringList &arguments = {});
    void click_install_and_wait_for_gate(AppSession &s, const Bus &bus);

    QByteArray firmware;
    QByteArray older;
};

void TestVdfuOutlive::initTestCase()
{
    if (!QFileInfo(dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    firmware = read_file(firmware_path(QStringLiteral("firmware.bin")));
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    QVERIFY(!firmware.isEmpty() && !older.isEmpty());
}

// A unit that needs the upgrade, whose next write stops at the gate until release().
void TestVdfuOutlive::add_held_unit(Bus &bus, const QString &name)
{
    QVERIFY(bus.create(unit(name, older, make_otp(Device::SKRD), 300)));
    QVERIFY(bus.tool_ok({"fault", name, "busy", "--op", "program", "--at", gate_address}));
}

void TestVdfuOutlive::release(const Bus &bus, const QString &name)
{
    QVERIFY(bus.tool_ok({"clear", name}));
}

void TestVdfuOutlive::start_window(AppSession &s, const Bus &bus, const QStringList &arguments)
{
    s.env = bus.environment(s.env);
    s.env.insert("APP_DRIVER_WRAP_DFU_UTIL", write_run_recorder(s.dir));
    s.start(arguments);
}

void TestVdfuOutlive::click_install_and_wait_for_gate(AppSession &s, const Bus &bus)
{
    QTRY_VERIFY_WITH_TIMEOUT(s.current().install, step_timeout_ms);
    s.send("click");
    QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus, "u1") >= bytes_before_gate - 2048,
                             step_timeout_ms);
    QVERIFY(bytes_programmed(bus, "u1") < firmware.size());
}

void TestVdfuOutlive::window_killed_during_a_write()
{
    Bus bus;
    add_held_unit(bus, "u1");
    AppSession s;
    start_window(s, bus);
    click_install_and_wait_for_gate(s, bus);
    const QList<qint64> runs = recorded_pids(s.dir.filePath("pids"));
    QVERIFY(!runs.isEmpty());

    s.process.kill();
    QVERIFY(s.process.waitForFinished(step_timeout_ms));
    QVERIFY(!process_ended(runs.last()));
    release(bus, "u1");
    QTRY_VERIFY_WITH_TIMEOUT(all_ended(runs), step_timeout_ms);
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
}

// Standard error on a pipe whose reader goes mid-write: the window goes on, its write ends
// whole, and it checks the unit as usual.
void TestVdfuOutlive::window_without_its_stderr_reader()
{
    Bus bus;
    add_held_unit(bus, "u1");
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    AppSession s;
    // Opened by the test process, so the child's standard error is this very pipe.
    s.process.setStandardErrorFile(QString("/proc/self/fd/%1").arg(fds[1]));
    start_window(s, bus);
    ::close(fds[1]);
    click_install_and_wait_for_gate(s, bus);
    char buffer[4096];
    QVERIFY(::read(fds[0], buffer, sizeof buffer) > 0);
    ::close(fds[0]);

    release(bus, "u1");
    QTRY_COMPARE_WITH_TIMEOUT(s.current().format, QString("Done. Disconnect USB cable."),
                              step_timeout_ms);
    QVERIFY(!s.finished());
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
    s.send("close");
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), step_timeout_ms);
    QCOMPARE(s.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(s.process.exitCode(), 0);
}

// The X server goes (a logout, a crashed session): the window ends, the write does not.
void TestVdfuOutlive::window_losing_its_display()
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty())
        QSKIP("Xvfb is missing: run scripts/bootstrap test");
    // The server prints its display's number once it listens: a free one it picks itself,
    // or one of the range UPDATER_TEST_DISPLAYS (FIRST-LAST) that is free.
    QStringList numbers{QString()};
    const QStringList range = qEnvironmentVariable("UPDATER_TEST_DISPLAYS").split('-');
    if (range.size() == 2) {
        numbers.clear();
        for (int n = range.at(0).toInt(); n <= range.at(1).toInt(); ++n)
            numbers << ":" + QString::number(n);
    }
    std::unique_ptr<GroupProcess> server;
    QByteArray display;
    for (const QString &number : numbers) {
        server = std::make_unique<GroupProcess>();
        server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
        if (!number.isEmpty())
            args.prepend(number);
        server->start(xvfb, args);
        QVERIFY(server->waitForStarted(10000));
        display.clear();
        QTRY_VERIFY_WITH_TIMEOUT((display += server->readAllStandardOutput()).endsWith('\n') ||
                                     server->state() == QProcess::NotRunning,
                                 step_timeout_ms);
        if (display.endsWith('\n'))
            break;
    }
    QVERIFY2(display.endsWith('\n'), "no display of the range is free");

    Bus bus;
    add_held_unit(bus, "u1");
    AppSession s;
    s.env.insert("QT_QPA_PLATFORM", "xcb");
    s.env.insert("DISPLAY", ":" + QString::fromLatin1(display.trimmed()));
    start_window(s, bus);
    click_install_and_wait_for_gate(s, bus);
    const QList<qint64> runs = recorded_pids(s.dir.filePath("pids"));

    server->kill();
    QVERIFY(server->waitForFinished(step_timeout_ms));
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), step_timeout_ms);
    QVERIFY2(s.logged("The X11 connection broke"), qPrintable(s.log_text()));
    QVERIFY(!process_ended(runs.last()));
    release(bus, "u1");
    QTRY_VERIFY_WITH_TIMEOUT(all_ended(runs), step_timeout_ms);
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
}

void TestVdfuOutlive::front_end_killed_during_an_upgrade()
{
    Bus bus;
    add_held_unit(bus, "u1");
    GroupProcess cli;
    cli.setProcessEnvironment(cli_process::environment(bus.environment()));
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(cli_process::executable(), {"--json", "upgrade", "--yes"});
    QVERIFY(cli.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus, "u1") >= bytes_before_gate - 2048,
                             step_timeout_ms);
    const QList<qint64> runs = children_of(cli.processId());
    QCOMPARE(runs.size(), 1);

    cli.kill();
    QVERIFY(cli.waitForFinished(step_timeout_ms));
    QVERIFY(!process_ended(runs.first()));
    release(bus, "u1");
    QTRY_VERIFY_WITH_TIMEOUT(all_ended(runs), step_timeout_ms);
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
}

// `watch --json --parallel 2` read until both writes have begun, then its reader gone while
// both units are written: the front end outlives its reader, both writes end whole, no
// further unit is started, and it ends as after a first interrupt.
void TestVdfuOutlive::watch_whose_reader_has_gone()
{
    Bus bus;
    add_held_unit(bus, "u1");
    add_held_unit(bus, "u2");
    GroupProcess shell;
    shell.setProcessEnvironment(cli_process::environment(bus.environment()));
    shell.setStandardInputFile(QProcess::nullDevice());
    // The group closes its end of the pipe before it says that head has gone.
    shell.start("bash", {"-c",
                         "\"$0\" \"$@\" | { grep -m 2 '\"event\":\"writing\"'; exec 0<&-; "
                         "echo head-gone >&2; }; "
                         "echo \"front end exit ${PIPESTATUS[0]}\" >&2",
                         cli_process::executable(), "--json", "--timeout", "20", "watch", "--yes",
                         "--parallel", "2"});
    QVERIFY(shell.waitForStarted(10000));
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += shell.readAllStandardError()).contains("head-gone"),
                             step_timeout_ms);
    QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus, "u1") >= bytes_before_gate - 2048 &&
                                 bytes_programmed(bus, "u2") >= bytes_before_gate - 2048,
                             step_timeout_ms);
    QCOMPARE(shell.readAllStandardOutput().count('\n'), 2);

    // A third unit plugged now is never started.
    QVERIFY(bus.create(unit("u3", older, make_otp(Device::SKRD), 300)));
    release(bus, "u1");
    release(bus, "u2");
    QVERIFY(shell.waitForFinished(step_timeout_ms));
    err += shell.readAllStandardError();
    // As after a first interrupt: a unit caught before its return was awaited is "not
    // verified" (9), one caught before that is "interrupted" (130).
    QVERIFY2(err.contains("front end exit 9\n") || err.contains("front end exit 130\n"),
             err.constData());
    QVERIFY2(err.contains("Standard output has been closed"), err.constData());
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
    QVERIFY(bus.flash("u2", firmware.size()) == firmware);
    QVERIFY(!bus.written("u3"));
}

void TestVdfuOutlive::window_after_a_killed_one_data()
{
    QTest::addColumn<bool>("realistic"); // at the unit's real pace, else held at the gate

    QTest::newRow("held at a block") << false;
    QTest::newRow("at the real pace of a unit") << true;
}

// The window is killed mid-write; a new one started while that dfu-util still writes says
// so, addresses the unit with no dfu-util run and leaves the old working directory alone
// until the write has ended, then checks the unit.
void TestVdfuOutlive::window_after_a_killed_one()
{
    QFETCH(bool, realistic);

    Bus bus;
    UnitSetup u = unit("u1", older, make_otp(Device::SKRD), 300);
    if (realistic)
        u.timing = "realistic";
    QVERIFY(bus.create(u));
    if (!realistic)
        QVERIFY(bus.tool_ok({"fault", "u1", "busy", "--op", "program", "--at", gate_address}));
    const QString serial = serial_of(bus, "u1");
    QTemporaryDir runtime;
    AppSession first;
    first.env.insert("XDG_RUNTIME_DIR", runtime.path());
    start_window(first, bus);
    QTRY_VERIFY_WITH_TIMEOUT(first.current().install, step_timeout_ms);
    first.send("click");
    // About 10 s into the write at the real pace.
    QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus, "u1") >=
                                 (realistic ? 100000 : bytes_before_gate - 2048),
                             step_timeout_ms);
    const QList<qint64> orphan = recorded_pids(first.dir.filePath("pids"));
    first.process.kill();
    QVERIFY(first.process.waitForFinished(step_timeout_ms));
    QVERIFY(!first.workdir.isEmpty());

    AppSession second;
    second.env.insert("XDG_RUNTIME_DIR", runtime.path());
    // Its sweep of stale working directories looks where the first one's is.
    second.env.insert("TMPDIR", first.dir.filePath("tmp"));
    start_window(second, bus);
    QTRY_VERIFY2_WITH_TIMEOUT(second.current().status.contains(earlier_write_text + " " + serial),
                              qPrintable(second.current().status), step_timeout_ms);
    // It says so poll after poll, and lists the bus meanwhile.
    const auto listings = [&] { return read_file(second.dir.filePath("runs")).count(" -l\n"); };
    const int seen = listings();
    QTRY_VERIFY_WITH_TIMEOUT(listings() >= seen + 3, step_timeout_ms);
    QVERIFY2(second.ask().status.contains(earlier_write_text + " " + serial),
             qPrintable(second.ask().status));
    QVERIFY(!all_ended(orphan));
    QCOMPARE(runs_against(second.dir.filePath("runs"), serial), 0);
    QVERIFY2(QFileInfo::exists(first.workdir), qPrintable(first.workdir));
    QVERIFY(!second.current().install);

    if (!realistic)
        release(bus, "u1");
    QTRY_VERIFY_WITH_TIMEOUT(all_ended(orphan), 180000);
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
    // Then it reads the unit as usual: it runs the carried revision, so it is verified.
    QTRY_COMPARE_WITH_TIMEOUT(second.current().format, done_format, step_timeout_ms);
    QVERIFY(runs_against(second.dir.filePath("runs"), serial) > 0);
}

void TestVdfuOutlive::front_end_after_a_killed_one_data()
{
    QTest::addColumn<QString>("timeout"); // --timeout, if given

    QTest::newRow("waits for the write") << QString();
    QTest::newRow("ends when its timeout runs out") << "1";
    QTest::newRow("--timeout 0: ends at once") << "0";
}

void TestVdfuOutlive::front_end_after_a_killed_one()
{
    QFETCH(QString, timeout);

    Bus bus;
    add_held_unit(bus, "u1");
    const QString serial = serial_of(bus, "u1");
    QTemporaryDir runtime;
    const QProcessEnvironment env =
        cli_process::environment(bus.environment(), {{"XDG_RUNTIME_DIR", runtime.path()}});
    GroupProcess first;
    first.setProcessEnvironment(env);
    first.setStandardInputFile(QProcess::nullDevice());
    first.start(cli_process::executable(), {"--json", "upgrade", "--yes"});
    QVERIFY(first.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus, "u1") >= bytes_before_gate - 2048,
                             step_timeout_ms);
    const QList<qint64> orphan = children_of(first.processId());
    first.kill();
    QVERIFY(first.waitForFinished(step_timeout_ms));
    const QString uploaded = bus.state("u1").value("bytes_uploaded");

    GroupProcess second;
    second.setProcessEnvironment(env);
    second.setStandardInputFile(QProcess::nullDevice());
    QStringList args{"--json", "--verbose", "upgrade", "--yes"};
    if (!timeout.isEmpty())
        args = QStringList{"--timeout", timeout} + args;
    second.start(cli_process::executable(), args);
    QVERIFY(second.waitForStarted(10000));
    QByteArray out;
    QByteArray err;
    const auto seen = [&] {
        out += second.readAllStandardOutput();
        err += second.readAllStandardError();
        return err.contains((earlier_write_text + " " + serial).toUtf8());
    };
    QTRY_VERIFY_WITH_TIMEOUT(seen(), step_timeout_ms);
    QTRY_VERIFY_WITH_TIMEOUT((out += second.readAllStandardOutput()).contains("\"earlier_write\""),
                             step_timeout_ms);
    if (!timeout.isEmpty()) {
        // With --timeout 0 it may have ended already.
        QVERIFY(second.state() == QProcess::NotRunning || second.waitForFinished(step_timeout_ms));
        out += second.readAllStandardOutput();
        err += second.readAllStandardError();
        QCOMPARE(second.exitCode(), 10);
        QCOMPARE(last_result(out), QString("earlier_write"));
    }
    QVERIFY(!all_ended(orphan));
    err += second.readAllStandardError();
    QCOMPARE(started_against(err, serial), 0);
    QCOMPARE(bus.state("u1").value("bytes_uploaded"), uploaded);

    release(bus, "u1");
    QTRY_VERIFY_WITH_TIMEOUT(all_ended(orphan), step_timeout_ms);
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
    if (!timeout.isEmpty())
        return;
    QVERIFY(second.waitForFinished(step_timeout_ms));
    out += second.readAllStandardOutput();
    err += second.readAllStandardError();
    QVERIFY2(second.exitCode() == 0, err.constData());
    QCOMPARE(last_result(out), QString("verified"));
    QVERIFY(started_against(err, serial) > 0);
    // It said who wrote the unit and how to have it checked.
    QVERIFY2(out.contains(("An earlier program has written unit " + serial).toUtf8()) &&
                 out.contains("reconnect it while holding the left knob"),
             out.constData());
}

// watch leaves a unit alone while an ended program's write runs on it, and serves it once
// it is back.
void TestVdfuOutlive::watch_after_a_killed_one()
{
    Bus bus;
    add_held_unit(bus, "u1");
    const QString serial = serial_of(bus, "u1");
    QTemporaryDir runtime;
    const QProcessEnvironment env =
        cli_process::environment(bus.environment(), {{"XDG_RUNTIME_DIR", runtime.path()}});
    GroupProcess first;
    first.setProcessEnvironment(env);
    first.setStandardInputFile(QProcess::nullDevice());
    first.start(cli_process::executable(), {"--json", "upgrade", "--yes"});
    QVERIFY(first.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus, "u1") >= bytes_before_gate - 2048,
                             step_timeout_ms);
    const QList<qint64> orphan = children_of(first.processId());
    first.kill();
    QVERIFY(first.waitForFinished(step_timeout_ms));

    GroupProcess watch;
    watch.setProcessEnvironment(env);
    watch.setStandardInputFile(QProcess::nullDevice());
    watch.start(cli_process::executable(), {"--json", "--verbose", "watch", "--yes"});
    QVERIFY(watch.waitForStarted(10000));
    QByteArray out;
    QByteArray err;
    const auto read = [&] {
        out += watch.readAllStandardOutput();
        err += watch.readAllStandardError();
    };
    QTRY_VERIFY_WITH_TIMEOUT((read(), out.contains("\"earlier_write\"")), step_timeout_ms);
    QVERIFY(!all_ended(orphan));
    QCOMPARE(started_against(err, serial), 0);

    release(bus, "u1");
    QTRY_VERIFY_WITH_TIMEOUT(all_ended(orphan), step_timeout_ms);
    QTRY_COMPARE_WITH_TIMEOUT((read(), last_result(out)), QString("verified"), step_timeout_ms);
    ::kill(pid_t(watch.processId()), SIGINT);
    QVERIFY(watch.waitForFinished(step_timeout_ms));
    QCOMPARE(watch.exitCode(), 0);
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
}

void TestVdfuOutlive::record_of_another_process_data()
{
    QTest::addColumn<QString>("name"); // of the process the record's pid now belongs to
    QTest::addColumn<qint64>("shift"); // added to its true start time in the record
    QTest::addColumn<bool>("counts");  // the record stands for a write that still runs

    QTest::newRow("a dfu-util started at the recorded time counts")
        << "dfu-util" << qint64(0) << true;
    QTest::newRow("a pid reused by another dfu-util is ignored")
        << "dfu-util" << qint64(-1) << false;
    QTest::newRow("a pid reused by another program is ignored") << "sleep" << qint64(0) << false;
}

// A record whose pid now belongs to another process never holds a unit back.
void TestVdfuOutlive::record_of_another_process()
{
    QFETCH(QString, name);
    QFETCH(qint64, shift);
    QFETCH(bool, counts);

    Bus bus;
    QVERIFY(bus.create(unit("u1", firmware, make_otp(Device::SKRD), 300)));
    const QString serial = serial_of(bus, "u1");
    QTemporaryDir runtime;
    QTemporaryDir bin;
    const QString program = bin.filePath(name);
    QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), program));
    GroupProcess other;
    other.start(program, {"600"});
    QVERIFY(other.waitForStarted(10000));
    const QByteArray stat = read_file(QString("/proc/%1/stat").arg(other.processId()));
    const qint64 started = stat.mid(stat.lastIndexOf(')') + 2).split(' ').at(19).toLongLong();
    QVERIFY(QDir().mkpath(runtime.filePath("kelvora-updater")));
    write_file(runtime.filePath("kelvora-updater/write-" + serial),
               QString("pid=%1\nstarted=%2\nserial=%3\nworkdir=/nonexistent\n")
                   .arg(other.processId())
                   .arg(started + shift)
                   .arg(serial)
                   .toUtf8());

    const cli_process::Run run = cli_process::run(
        {"--json", "--timeout", "1", "verify"},
        cli_process::environment(bus.environment(), {{"XDG_RUNTIME_DIR", runtime.path()}}));
    other.kill();
    other.waitForFinished();
    QCOMPARE(run.exit_code, counts ? 10 : 0);
    QCOMPARE(run.results().last().value("result").toString(),
             QString(counts ? "earlier_write" : "verified"));
}

void TestVdfuOutlive::two_programs_never_handle_one_unit_data()
{
    QTest::addColumn<bool>("runtime_set"); // XDG_RUNTIME_DIR is set

    QTest::newRow("in the runtime folder") << true;
    QTest::newRow("without XDG_RUNTIME_DIR") << false;
}

// The window holds a unit while it shows it: the front end leaves that unit alone; and a
// window started while the front end writes a unit leaves it alone in turn.
void TestVdfuOutlive::two_programs_never_handle_one_unit()
{
    QFETCH(bool, runtime_set);

    Bus bus;
    add_held_unit(bus, "u1");
    const QString serial = serial_of(bus, "u1");
    QTemporaryDir runtime;
    QTemporaryDir cache;
    const QString runtime_path = runtime_set ? runtime.path() : QString();
    const QProcessEnvironment env =
        guard_environment(cli_process::environment(bus.environment()), runtime_path, cache.path());
    {
        AppSession window;
        window.env = guard_environment(window.env, runtime_path, cache.path());
        start_window(window, bus);
        QTRY_VERIFY_WITH_TIMEOUT(window.current().install, step_timeout_ms);
        const cli_process::Run run =
            cli_process::run({"--json", "--verbose", "upgrade", "--yes"}, env);
        QCOMPARE(run.exit_code, 10);
        QCOMPARE(run.results().last().value("result").toString(), QString("unit_busy"));
        QVERIFY2(run.results().last().value("message").toString().contains("another program"),
                 run.out.constData());
        QCOMPARE(started_against(run.err, serial), 0);
        QVERIFY(!bus.written("u1"));
        // A listing names the unit without reading it.
        const cli_process::Run listed = cli_process::run({"--json", "--verbose", "list"}, env);
        QCOMPARE(listed.exit_code, 0);
        QVERIFY2(listed.out.contains("is being handled by another program"),
                 listed.out.constData());
        QCOMPARE(started_against(listed.err, serial), 0);
        window.send("close");
        QTRY_VERIFY_WITH_TIMEOUT(window.finished(), step_timeout_ms);
    }

    GroupProcess cli;
    cli.setProcessEnvironment(env);
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(cli_process::executable(), {"--json", "upgrade", "--yes"});
    QVERIFY(cli.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus, "u1") >= bytes_before_gate - 2048,
                             step_timeout_ms);
    AppSession window;
    window.env = guard_environment(window.env, runtime_path, cache.path());
    start_window(window, bus);
    QTRY_VERIFY2_WITH_TIMEOUT(
        window.current().status.contains("Unit " + serial + " is being handled by another program"),
        qPrintable(window.current().status), step_timeout_ms);
    QCOMPARE(runs_against(window.dir.filePath("runs"), serial), 0);
    release(bus, "u1");
    QVERIFY(cli.waitForFinished(step_timeout_ms));
    QCOMPARE(cli.exitCode(), 0);
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
}

void TestVdfuOutlive::other_program_after_a_killed_one_data()
{
    QTest::addColumn<bool>("window_first"); // the window is killed, else the front end

    QTest::newRow("the front end killed mid-write, then a window") << false;
    QTest::newRow("the window killed mid-write, then the front end") << true;
}

// Without XDG_RUNTIME_DIR both programs still keep their write records in one folder: the
// one started after the other was killed mid-write leaves the unit and the orphan's working
// directory alone until that write has ended, then checks the unit.
void TestVdfuOutlive::other_program_after_a_killed_one()
{
    QFETCH(bool, window_first);

    Bus bus;
    add_held_unit(bus, "u1");
    const QString serial = serial_of(bus, "u1");
    QTemporaryDir cache;
    QTemporaryDir tmp;
    QProcessEnvironment env =
        guard_environment(cli_process::environment(bus.environment()), QString(), cache.path());
    env.insert("TMPDIR", tmp.path());

    QList<qint64> orphan;
    if (window_first) {
        AppSession first;
        first.env = guard_environment(first.env, QString(), cache.path());
        first.env.insert("TMPDIR", tmp.path());
        start_window(first, bus);
        click_install_and_wait_for_gate(first, bus);
        orphan = recorded_pids(first.dir.filePath("pids"));
        first.process.kill();
        QVERIFY(first.process.waitForFinished(step_timeout_ms));
    } else {
        GroupProcess first;
        first.setProcessEnvironment(env);
        first.setStandardInputFile(QProcess::nullDevice());
        first.start(cli_process::executable(), {"--json", "upgrade", "--yes"});
        QVERIFY(first.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus, "u1") >= bytes_before_gate - 2048,
                                 step_timeout_ms);
        orphan = children_of(first.processId());
        first.kill();
        QVERIFY(first.waitForFinished(step_timeout_ms));
    }
    QVERIFY(!orphan.isEmpty());
    const QStringList left = working_dirs(tmp.path());
    QCOMPARE(left.size(), 1);

    if (window_first) {
        const cli_process::Run run =
            cli_process::run({"--json", "--verbose", "--timeout", "1", "verify"}, env);
        QCOMPARE(run.exit_code, 10);
        QCOMPARE(last_result(run.out), QString("earlier_write"));
        QCOMPARE(started_against(run.err, serial), 0);
        QVERIFY(!all_ended(orphan));
        QVERIFY(working_dirs(tmp.path()).contains(left.first()));
        release(bus, "u1");
        QTRY_VERIFY_WITH_TIMEOUT(all_ended(orphan), step_timeout_ms);
        const cli_process::Run after = cli_process::run({"--json", "verify"}, env);
        QCOMPARE(after.exit_code, 0);
    } else {
        AppSession second;
        second.env = guard_environment(second.env, QString(), cache.path());
        second.env.insert("TMPDIR", tmp.path());
        start_window(second, bus);
        QTRY_VERIFY2_WITH_TIMEOUT(
            second.current().status.contains(earlier_write_text + " " + serial),
            qPrintable(second.current().status), step_timeout_ms);
        QVERIFY(!all_ended(orphan));
        QCOMPARE(runs_against(second.dir.filePath("runs"), serial), 0);
        QVERIFY2(working_dirs(tmp.path()).contains(left.first()),
                 qPrintable(working_dirs(tmp.path()).join(' ')));
        release(bus, "u1");
        QTRY_VERIFY_WITH_TIMEOUT(all_ended(orphan), step_timeout_ms);
        QTRY_COMPARE_WITH_TIMEOUT(second.current().format, done_format, step_timeout_ms);
    }
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
}

void TestVdfuOutlive::planted_guard_files_data()
{
    QTest::addColumn<QString>("name"); // in the guard folder, SERIAL for the unit's serial
    QTest::addColumn<QString>("kind");

    QTest::newRow("the write record a link to another file") << "write-SERIAL"
                                                             << "link";
    QTest::newRow("the lock a link to a file not there") << "unit-SERIAL.lock"
                                                         << "dangling";
    QTest::newRow("the write record a FIFO") << "write-SERIAL"
                                             << "fifo";
    QTest::newRow("the write record 1.5 GB") << "write-SERIAL"
                                             << "huge";
}

// Whatever stands in the guard folder where a record or a lock belongs, the front end
// upgrades the unit whole, and no file outside the folder is made or touched.
void TestVdfuOutlive::planted_guard_files()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);

    Bus bus;
    QVERIFY(bus.create(unit("u1", older, make_otp(Device::SKRD), 300)));
    const QString serial = serial_of(bus, "u1");
    QTemporaryDir runtime;
    QTemporaryDir outside;
    const QString guard = runtime.filePath("kelvora-updater");
    QVERIFY(QDir().mkdir(guard));
    QVERIFY(::chmod(QFile::encodeName(guard).constData(), 0700) == 0);
    const QString planted = guard + "/" + QString(name).replace("SERIAL", serial);
    const QString precious = outside.filePath("precious");
    QVERIFY(write_file(precious, "precious"));
    if (kind == "link") {
        QVERIFY(QFile::link(precious, planted));
    } else if (kind == "dangling") {
        QVERIFY(QFile::link(outside.filePath("made"), planted));
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(planted).constData(), 0600) == 0);
    } else {
        QVERIFY(write_file(planted, "pid=1\nstarted=0\n"));
        QVERIFY(::truncate(QFile::encodeName(planted).constData(), 1500LL << 20) == 0);
    }

    const cli_process::Run run = cli_process::run(
        {"--json", "upgrade", "--yes"},
        cli_process::environment(bus.environment(), {{"XDG_RUNTIME_DIR", runtime.path()}}),
        step_timeout_ms);
    QVERIFY2(run.exit_code == 0, run.err.constData());
    QCOMPARE(last_result(run.out), QString("upgraded"));
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
    QCOMPARE(read_file(precious), QByteArray("precious"));
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"precious"});
    // What was planted went with the write's own record, and the lock with the unit.
    QCOMPARE(QDir(guard).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
}

void TestVdfuOutlive::unusable_guard_folder_data()
{
    QTest::addColumn<QString>("kind"); // what stands where the guard folder belongs
    QTest::addColumn<bool>("window");  // the window, else the front end
    QTest::addColumn<QString>("why");

    QTest::newRow("front end, folder of mode 1777")
        << "open" << false << "can be written by other users";
    QTest::newRow("front end, folder of another user")
        << "nobody" << false << "belongs to another user";
    QTest::newRow("front end, a link") << "link" << false << "is a symbolic link";
    QTest::newRow("window, folder of another user")
        << "nobody" << true << "belongs to another user";
}

// A guard folder that is not this user's alone: the program says why and runs no dfu-util at
// all, so no unit is read, locked or written.
void TestVdfuOutlive::unusable_guard_folder()
{
    QFETCH(QString, kind);
    QFETCH(bool, window);
    QFETCH(QString, why);

    Bus bus;
    QVERIFY(bus.create(unit("u1", older, make_otp(Device::SKRD), 300)));
    QTemporaryDir runtime;
    QTemporaryDir cache;
    QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(), 01777) == 0);
    const QString guard = runtime.filePath("kelvora-updater");
    QTemporaryDir target;
    if (kind == "link") {
        QVERIFY(QFile::link(target.path(), guard));
    } else {
        QVERIFY(QDir().mkdir(guard));
        QVERIFY(::chmod(QFile::encodeName(guard).constData(), kind == "open" ? 01777 : 0700) == 0);
        if (kind == "nobody" && ::chown(QFile::encodeName(guard).constData(), 65534, 65534) != 0)
            QSKIP("only root can make a folder of another user's");
    }

    if (window) {
        AppSession s;
        s.env = guard_environment(s.env, runtime.path(), cache.path());
        start_window(s, bus);
        QTRY_VERIFY2_WITH_TIMEOUT(s.current().status.contains(why), qPrintable(s.current().status),
                                  step_timeout_ms);
        QVERIFY(!s.current().install);
        QVERIFY2(read_file(s.dir.filePath("runs")).isEmpty(), read_file(s.dir.filePath("runs")));
    } else {
        const cli_process::Run run =
            cli_process::run({"--json", "--verbose", "upgrade", "--yes"},
                             guard_environment(cli_process::environment(bus.environment()),
                                               runtime.path(), cache.path()));
        QCOMPARE(run.exit_code, 7);
        QCOMPARE(last_result(run.out), QString("helper_failed"));
        QVERIFY2(run.results().last().value("message").toString().contains(why),
                 run.out.constData());
        // Only the execution test ran, which reaches no unit: not even a listing.
        QVERIFY2(!run.err.contains("\"-l\""), run.err.constData());
        QCOMPARE(started_against(run.err, serial_of(bus, "u1")), 0);
    }
    QVERIFY(!bus.written("u1"));
    QCOMPARE(QDir(target.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

QTEST_GUILESS_MAIN(TestVdfuOutlive)
#include "tst_vdfu_outlive.moc"
