// kelvora-updater-cli in real-device mode, its own extracted dfu-util 0.9, against
// virtual units: what ends up in their flash, one unit or several.
#include "cli_process.h"
#include "group_process.h"
#include "vdfu_harness.h"

#include "device/product.h"
#include "dfu/unit_guard.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <cstdio>

using vdfu_harness::Bus;
using vdfu_harness::dfu_util_path;
using vdfu_harness::firmware_path;
using vdfu_harness::make_otp;
using vdfu_harness::UnitSetup;

namespace
{

// Runs `watch` until `results` units have a result, then interrupts it.
struct Watch {
    GroupProcess process;
    QByteArray out;
    QByteArray err;

    ~Watch()
    {
        if (QTest::currentTestFailed())
            std::fprintf(stderr, "--- watch's standard error:\n%s\n---\n",
                         (err + process.readAllStandardError()).constData());
    }
    void start(const QStringList &args, const QProcessEnvironment &env)
    {
        process.setProcessEnvironment(env);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(cli_process::executable(), QStringList{"--json", "--yes", "watch"} + args);
    }
    QList<QJsonObject> results()
    {
        out += process.readAllStandardOutput();
        return cli_process::Run{0, out, QByteArray()}.results();
    }
    int stop()
    {
        ::kill(pid_t(process.processId()), SIGINT);
        if (!process.waitForFinished(60000))
            return -1;
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        return process.exitCode();
    }
    // Without reading the lines as JSON, for a condition polled while many units run.
    int lines_with(const QByteArray &a, const QByteArray &b = QByteArray())
    {
        out += process.readAllStandardOutput();
        int count = 0;
        for (const QByteArray &line : out.split('\n'))
            count += line.contains(a) && line.contains(b) ? 1 : 0;
        return count;
    }
    QJsonObject summary() const
    {
        const QList<QJsonObject> events = cli_process::events(out);
        return events.isEmpty() ? QJsonObject() : events.last();
    }
};

} // namespace

class TestCliVdfu : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void upgrade_writes_the_carried_image();
    void two_units_are_never_written();
    void info_runs_the_execution_test_once();
    void watch_serves_units_one_after_another();
    void watch_tells_a_unit_that_cannot_be_read_back();
    void watch_in_parallel_serves_units_together();
    void watch_in_parallel_refuses_a_foreign_device();
    void watch_in_parallel_serves_every_unit();
    void write_cut_off_is_repaired_by_the_next_upgrade_data();
    void write_cut_off_is_repaired_by_the_next_upgrade();
    void unit_back_in_time_or_not_data();
    void unit_back_in_time_or_not();
    void killed_run_is_swept_at_the_next_start();
    void nowhere_to_run_the_helper();

  private:
    UnitSetup older_unit(const QString &name, bool plugged = true) const;

    QByteArray firmware;
    QByteArray older;
};

void TestCliVdfu::initTestCase()
{
    if (!QFileInfo(dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    firmware = read_file(firmware_path(QStringLiteral("firmware.bin")));
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    QVERIFY(!firmware.isEmpty());
    QVERIFY(!older.isEmpty());
}

UnitSetup TestCliVdfu::older_unit(const QString &name, bool plugged) const
{
    UnitSetup u = vdfu_harness::unit(name, older, make_otp(Device::SKRD), 300);
    u.plugged = plugged;
    return u;
}

void TestCliVdfu::upgrade_writes_the_carried_image()
{
    Bus bus;
    QVERIFY(bus.create(older_unit("u1")));
    const cli_process::Run run =
        cli_process::run({"--json", "--timeout", "20", "upgrade", "--yes"},
                         cli_process::environment(bus.environment()), 120000);
    QVERIFY2(run.exit_code == 0, run.err.constData());
    QCOMPARE(run.results().last().value("result").toString(), QString("upgraded"));
    QCOMPARE(run.results().last().value("revision").toString(), QString("D3"));
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
}

void TestCliVdfu::two_units_are_never_written()
{
    Bus bus;
    QVERIFY(bus.create(older_unit("u1")));
    QVERIFY(bus.create(older_unit("u2")));
    const cli_process::Run run = cli_process::run({"--json", "upgrade", "--yes"},
                                                  cli_process::environment(bus.environment()));
    QCOMPARE(run.exit_code, 3);
    QCOMPARE(run.results().last().value("result").toString(), QString("several_units"));
    QVERIFY(!bus.written("u1"));
    QVERIFY(!bus.written("u2"));
}

// Each dfu-util run but the listings is logged with --verbose.
void TestCliVdfu::info_runs_the_execution_test_once()
{
    Bus bus;
    QVERIFY(bus.create(older_unit("u1")));
    const cli_process::Run run =
        cli_process::run({"--verbose", "info"}, cli_process::environment(bus.environment()));
    QVERIFY2(run.exit_code == 0, run.err.constData());
    QStringList started;
    for (const QByteArray &line : run.err.split('\n'))
        if (line.contains("Start "))
            started << QString::fromUtf8(line);
    QCOMPARE(started.filter(QStringLiteral("(\"-V\")")).size(), 1);
    QCOMPARE(started.filter(QStringLiteral("\"-U\"")).size(), 2);
    QCOMPARE(started.size(), 3);
}

void TestCliVdfu::watch_serves_units_one_after_another()
{
    Bus bus;
    const QStringList names{"u1", "u2", "u3"};
    for (const QString &name : names)
        QVERIFY(bus.create(older_unit(name, false)));

    Watch watch;
    watch.start({"--timeout", "20"}, cli_process::environment(bus.environment()));
    QVERIFY(watch.process.waitForStarted());
    for (int i = 0; i < names.size(); ++i) {
        // An operator plugs the next unit once the last one is unplugged.
        if (i > 0)
            QVERIFY(bus.tool_ok({"unplug", names.at(i - 1)}));
        QVERIFY(bus.tool_ok({"plug", names.at(i)}));
        QTRY_VERIFY_WITH_TIMEOUT(watch.results().size() == i + 1, 60000);
        QCOMPARE(watch.results().last().value("result").toString(), QString("upgraded"));
    }
    QCOMPARE(watch.stop(), 0);
    QCOMPARE(watch.summary().value("event").toString(), QString("summary"));
    QCOMPARE(watch.summary().value("message").toString(), QString("3 done, 0 refused, 0 failed"));
    for (const QString &name : names)
        QVERIFY2(bus.flash(name, firmware.size()) == firmware, qPrintable(name));
}

// Four units, each write held at a block: all four are held at once, and by the events'
// times every write began before any had ended.
// A unit of the carried revision that drops off the bus in every read-back, as on a bad
// cable, and comes back: never written for it, and the third time watch says it may be
// faulty. It stays away long enough for watch to see it gone and serve it anew.
void TestCliVdfu::watch_tells_a_unit_that_cannot_be_read_back()
{
    Bus bus;
    UnitSetup unit = older_unit("u1");
    unit.flash = firmware;
    unit.reconnect_ms = 2000;
    QVERIFY(bus.create(unit));
    QVERIFY(bus.tool_ok(
        {"fault", "u1", "vanish", "--op", "upload", "--at", "0x08000800", "--times", "0"}));
    Watch watch;
    watch.start({}, cli_process::environment(bus.environment()));
    QVERIFY(watch.process.waitForStarted());
    for (int i = 1; i <= 3; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(watch.results().size() >= i, 60000);
        const QJsonObject result = watch.results().at(i - 1);
        QCOMPARE(result.value("result").toString(), QString("check_failed"));
        const QString message = result.value("message").toString();
        QVERIFY2(message.startsWith("the unit could not be checked"), qPrintable(message));
        QCOMPARE(message.contains("3 times in a row: the unit may be faulty; contact service"),
                 i == 3);
    }
    QCOMPARE(watch.stop(), 6);
    QVERIFY(!bus.written("u1"));
}

void TestCliVdfu::watch_in_parallel_serves_units_together()
{
    Bus bus;
    const QStringList names{"p1", "p2", "p3", "p4"};
    for (const QString &name : names) {
        QVERIFY(bus.create(older_unit(name)));
        QVERIFY(bus.tool_ok({"fault", name, "hang", "--op", "program", "--at", "0x08040000"}));
    }
    Watch watch;
    watch.start({"--parallel", "4", "--timeout", "20"},
                cli_process::environment(bus.environment()));
    QVERIFY(watch.process.waitForStarted());
    const auto all_held = [&] {
        return std::all_of(names.begin(), names.end(), [&](const QString &name) {
            return bus.state(name).value("bytes_programmed").toLongLong() >= 0x40000 - 2048;
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_held(), 60000);
    for (const QString &name : names)
        QVERIFY(bus.tool_ok({"clear", name}));
    QTRY_VERIFY_WITH_TIMEOUT(watch.lines_with(R"("event":"result")") == names.size(), 120000);
    QCOMPARE(watch.stop(), 0);
    QCOMPARE(watch.summary().value("message").toString(), QString("4 done, 0 refused, 0 failed"));

    QStringList serials;
    for (const QJsonObject &result : cli_process::Run{0, watch.out, QByteArray()}.results()) {
        QCOMPARE(result.value("result").toString(), QString("upgraded"));
        serials << result.value("serial").toString();
    }
    serials.removeDuplicates();
    QCOMPARE(serials.size(), names.size());
    for (const QString &name : names)
        QVERIFY2(bus.flash(name, firmware.size()) == firmware, qPrintable(name));

    QDateTime last_begun, first_ended;
    int begun = 0, ended = 0;
    for (const QJsonObject &e : cli_process::events(watch.out)) {
        const QDateTime at = QDateTime::fromString(e.value("time").toString(), Qt::ISODateWithMs);
        const QString event = e.value("event").toString();
        if (event == "writing") {
            ++begun;
            if (!last_begun.isValid() || at > last_begun)
                last_begun = at;
        } else if (event == "waiting" && e.value("message").toString().startsWith("The firmware is "
                                                                                  "written")) {
            ++ended;
            if (!first_ended.isValid() || at < first_ended)
                first_ended = at;
        }
    }
    QCOMPARE(begun, names.size());
    QCOMPARE(ended, names.size());
    QVERIFY2(last_begun <= first_ended,
             qPrintable(last_begun.toString(Qt::ISODateWithMs) + " after " +
                        first_ended.toString(Qt::ISODateWithMs)));
}

// A DFU device that lists three alternate settings is not the units' bootloader: every mode
// refuses it, also while the units beside it are served side by side.
void TestCliVdfu::watch_in_parallel_refuses_a_foreign_device()
{
    Bus bus;
    QVERIFY(bus.create(older_unit("unit")));
    QVERIFY(bus.create(older_unit("foreign")));
    QVERIFY(bus.tool_ok({"remove", "foreign"}));
    QVERIFY(bus.tool_ok(
        {"create", "foreign", "--product", "0x8C", "--alternates", "3", "--timing", "fast"}));
    Watch watch;
    watch.start({"--parallel", "2"}, cli_process::environment(bus.environment()));
    QVERIFY(watch.process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(watch.results().size() == 2, 60000);
    QCOMPARE(watch.stop(), 4);
    QMap<QString, QString> results;
    for (const QJsonObject &r : cli_process::Run{0, watch.out, QByteArray()}.results())
        results[r.value("serial").toString()] = r.value("result").toString();
    QCOMPARE(results.value(bus.state("unit").value("serial")), QString("upgraded"));
    QCOMPARE(results.value(bus.state("foreign").value("serial")), QString("refused"));
    QVERIFY(!bus.written("foreign"));
    QCOMPARE(bus.state("foreign").value("bytes_programmed"), QString("0"));
    QVERIFY(bus.flash("unit", firmware.size()) == firmware);
}

// Sixteen units at once: each is checked and handed to its session while the sessions
// started before it start dfu-util runs, and one more unit is held by another program for
// a while. Every unit is served, the held one once it has been let go.
void TestCliVdfu::watch_in_parallel_serves_every_unit()
{
    Bus bus;
    QStringList names;
    for (int i = 1; i <= 16; ++i)
        names << QString("p%1").arg(i);
    for (const QString &name : names + QStringList{"held"})
        QVERIFY(bus.create(older_unit(name)));
    const QString held_serial = bus.state("held").value("serial");
    // This test process is the other program, with the front end's runtime directory.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    const QByteArray runtime_before = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    auto other = std::make_unique<DFU::UnitLock>(held_serial);
    qputenv("XDG_RUNTIME_DIR", runtime_before);
    QVERIFY(other->held());

    Watch watch;
    watch.start({"--parallel", "16", "--timeout", "20"},
                cli_process::environment(bus.environment(), {{"XDG_RUNTIME_DIR", runtime.path()}}));
    QVERIFY(watch.process.waitForStarted());
    const QByteArray result = R"("event":"result")";
    const QByteArray busy = R"("result":"unit_busy")";
    QTRY_VERIFY2_WITH_TIMEOUT(watch.lines_with(busy, held_serial.toUtf8()) == 1 &&
                                  watch.lines_with(result) >= 8,
                              watch.out.constData(), 120000);
    QVERIFY(!bus.written("held"));
    other.reset();
    QTRY_VERIFY2_WITH_TIMEOUT(watch.lines_with(result) == names.size() + 1, watch.out.constData(),
                              120000);
    QCOMPARE(watch.stop(), 0);
    QCOMPARE(watch.summary().value("message").toString(), QString("17 done, 0 refused, 0 failed"));
    QMap<QString, QString> results;
    for (const QJsonObject &r : cli_process::Run{0, watch.out, QByteArray()}.results())
        results[r.value("serial").toString()] = r.value("result").toString();
    for (const QString &name : names + QStringList{"held"}) {
        QCOMPARE(results.value(bus.state(name).value("serial")), QString("upgraded"));
        QVERIFY2(bus.flash(name, firmware.size()) == firmware, qPrintable(name));
    }
}

// The information block is written first, so a write that broke off leaves a unit that
// names the carried revision in front of old code: the next upgrade finds the flash
// differs and writes it whole.
void TestCliVdfu::write_cut_off_is_repaired_by_the_next_upgrade_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("result");

    QTest::newRow("transfer error at a block")
        << "transfer-error --op program --at 0x08000800 --times 1" << 5 << "write_failed";
    // dfu-util gives up after its 5 s time-out.
    QTest::newRow("unit stops answering at a block")
        << "hang --op program --at 0x08004800" << 5 << "write_failed";
    QTest::newRow("unit gone halfway through an erase")
        << "vanish --op erase --at 0x08004000" << 5 << "write_failed";
}

void TestCliVdfu::write_cut_off_is_repaired_by_the_next_upgrade()
{
    QFETCH(QString, fault);
    QFETCH(int, exit_code);
    QFETCH(QString, result);

    Bus bus;
    QVERIFY(bus.create(older_unit("u1")));
    QVERIFY(bus.tool_ok(QStringList{"fault", "u1"} + fault.split(' ')));
    const QStringList args{"--json", "upgrade", "--yes"};
    const QProcessEnvironment env = cli_process::environment(bus.environment());
    const cli_process::Run cut = cli_process::run(args, env, 120000);
    QCOMPARE(cut.exit_code, exit_code);
    QCOMPARE(cut.results().last().value("result").toString(), result);
    QVERIFY(bus.flash("u1", firmware.size()) != firmware);

    QVERIFY(bus.tool_ok({"clear", "u1"}));
    const cli_process::Run repair = cli_process::run(args, env, 120000);
    QVERIFY2(repair.exit_code == 0, repair.err.constData());
    QCOMPARE(repair.results().last().value("result").toString(), QString("upgraded"));
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
}

void TestCliVdfu::unit_back_in_time_or_not_data()
{
    QTest::addColumn<QString>("reconnect"); // when the written unit comes back
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("result");

    QTest::newRow("not back within --return-timeout 3: written, not verified")
        << "never" << QStringList{"--return-timeout", "3"} << 9 << "not_verified";
    QTest::newRow("back after 5 s, default limit: verified")
        << "5000" << QStringList{} << 0 << "upgraded";
}

// A real unit returns to its bootloader only when a person reconnects it holding the knob.
void TestCliVdfu::unit_back_in_time_or_not()
{
    QFETCH(QString, reconnect);
    QFETCH(QStringList, args);
    Bus bus;
    QVERIFY(bus.create(older_unit("u1")));
    QVERIFY(bus.tool_ok({"set", "u1", "--reconnect", reconnect}));
    const cli_process::Run run =
        cli_process::run(QStringList{"--json", "upgrade", "--yes"} + args,
                         cli_process::environment(bus.environment()), 120000);
    QTEST(run.exit_code, "exit_code");
    QTEST(run.results().last().value("result").toString(), "result");
    // Written either way; the person is told how to have it checked.
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
    bool told = false;
    for (const QJsonObject &e : run.events())
        told = told ||
               (e.value("event").toString() == "waiting" &&
                e.value("message").toString().contains("reconnect it while holding the left knob"));
    QVERIFY2(told, run.out.constData());
}

// After kill -9 nothing removes the working directory; the next start does, with the units'
// folders in it, but never one that holds a file of another program.
void TestCliVdfu::killed_run_is_swept_at_the_next_start()
{
    Bus bus;
    QVERIFY(bus.create(vdfu_harness::unit("u1", firmware, make_otp(Device::SKRD))));
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QProcessEnvironment env = cli_process::environment(bus.environment());
    env.insert("TMPDIR", tmp.path());
    const auto killed_run = [&] {
        Watch watch;
        watch.start({}, env);
        if (!watch.process.waitForStarted())
            return QString();
        if (!QTest::qWaitFor([&] { return watch.results().size() == 1; }, 60000))
            return QString();
        ::kill(pid_t(watch.process.processId()), SIGKILL);
        watch.process.waitForFinished();
        const QStringList dirs = QDir(tmp.path()).entryList({"upgrade_*"}, QDir::Dirs);
        return dirs.size() == 1 ? tmp.filePath(dirs.front()) : QString();
    };
    const QString plain = killed_run();
    QVERIFY(!plain.isEmpty());
    QVERIFY(!QDir(plain).entryList({"unit-*"}, QDir::Dirs).isEmpty());
    // Out of the second run's sight, which would sweep it at its start.
    const QString aside = tmp.filePath("aside");
    QVERIFY(QDir().rename(plain, aside));
    const QString foreign = killed_run();
    QVERIFY(!foreign.isEmpty());
    QVERIFY(QDir().rename(aside, plain));
    const QString unit_folder =
        foreign + "/" + QDir(foreign).entryList({"unit-*"}, QDir::Dirs).value(0);
    QVERIFY(write_file(unit_folder + "/notes.txt", "not the program's"));

    const cli_process::Run list = cli_process::run({"--json", "list"}, env);
    QCOMPARE(list.exit_code, 0);
    QVERIFY(!QFileInfo::exists(plain));
    QVERIFY(QFileInfo::exists(unit_folder + "/notes.txt"));
    QCOMPARE(QDir(tmp.path()).entryList({"upgrade_*"}, QDir::Dirs),
             QStringList{QFileInfo(foreign).fileName()});
}

// No directory takes the carried files: the front end says the helper cannot run, as the
// window does, and touches no unit.
void TestCliVdfu::nowhere_to_run_the_helper()
{
    Bus bus;
    QVERIFY(bus.create(older_unit("u1")));
    QTemporaryDir tmp;
    QVERIFY(write_file(tmp.filePath("not-a-dir"), "x"));
    QProcessEnvironment env = cli_process::environment(bus.environment());
    env.insert("TMPDIR", tmp.filePath("not-a-dir"));
    env.insert("XDG_RUNTIME_DIR", tmp.filePath("not-a-dir"));
    env.insert("XDG_CACHE_HOME", tmp.filePath("not-a-dir/cache"));
    const cli_process::Run run = cli_process::run({"--json", "upgrade", "--yes"}, env);
    QCOMPARE(run.exit_code, 7);
    QCOMPARE(run.results().last().value("result").toString(), QString("helper_failed"));
    QVERIFY2(run.results().last().value("message").toString().contains("the USB helper cannot run"),
             run.out.constData());
    QCOMPARE(bus.state("u1").value("bytes_uploaded"), QString("0"));
}

QTEST_GUILESS_MAIN(TestCliVdfu)
#include "tst_cli_vdfu.moc"
