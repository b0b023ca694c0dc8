// What kelvora-updater-cli leaves in the history when it serves virtual units with the
// carried dfu-util: the rows of each step (read with plain SQL), the steps before a kill,
// a history file that cannot take them, and a PostgreSQL server two benches share.
#include "../history/pg_cluster.h"
#include "cli_process.h"
#include "group_process.h"
#include "history_rows.h"
#include "vdfu_harness.h"

#include "device/product.h"
#include "dfu/unit_guard.h"
#include "history/connection.h"
#include "history/record.h"

#include <QSqlQuery>
#include <QtTest>

#include <csignal>

using vdfu_harness::Bus;
using vdfu_harness::dfu_util_path;
using vdfu_harness::firmware_path;
using vdfu_harness::make_otp;

namespace
{

// Runs upgrades on virtual units and compares the history rows they leave with the steps that took
// place. A test makes a Bus with a unit holding the older image and a Home for the child's data,
// starts the program with the environment of both, and then reads the database, the output or the
// flash. The images and the hash are loaded once by initTestCase and only read afterwards. The
// statement here sorts by id, the order in which the steps were recorded, and the expected rows
// join its columns with a bar.
constexpr const char *steps_sql =
    "select step, result, revision_before, revision_after from unit_history order by id";

// Gives a child data and configuration folders of its own, so neither the history nor the settings
// of the person running the tests come into play. history() and environment() must agree on the
// data folder, and the object has to outlive the child.
struct Home {
    QTemporaryDir dir;
    QString history() const { return dir.filePath("data/kelvora-updater/history.sqlite"); }
    QProcessEnvironment environment(const Bus &bus) const
    {
        return cli_process::environment(
            bus.environment(),
            {{"XDG_DATA_HOME", dir.filePath("data")}, {"XDG_CONFIG_HOME", dir.filePath("config")}});
    }
};

// Whether a process still runs on the bus in `dir` (it has it in its environment).
bool bus_in_use(const QString &dir)
{
    // Entries in environ end with a zero byte. With it in the search text, a bus in /tmp/a is not
    // found in a process that uses /tmp/ab.
    const QByteArray wanted = "VDFU_STATE_DIR=" + QFile::encodeName(dir) + '\0';
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        // Names such as self or sys give 0 and are passed over. A process of another user, or one
        // that has ended since the listing, cannot be opened and counts as not using the bus.
        if (pid.toInt() > 0 && environ.open(QIODevice::ReadOnly) &&
            environ.readAll().contains(wanted))
            return true;
    }
    return false;
}

int count_of(const QByteArray &text, const QByteArray &part)
{
    return text.count(part);
}

} // namespace

class TestCliRecorded : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void each_step_leaves_its_row_data();
    void each_step_leaves_its_row();
    void a_write_cut_off_is_never_called_written_data();
    void a_write_cut_off_is_never_called_written();
    void a_kill_mid_write_leaves_the_steps_before_it();
    void unusable_history_stops_no_upgrade_data();
    void unusable_history_stops_no_upgrade();
    void a_passing_lock_loses_no_step();
    void info_shows_the_last_record();
    void looking_records_nothing_data();
    void looking_records_nothing();
    void simulator_keeps_its_own_history();
    void two_benches_share_one_database();
    void a_server_that_stops_answering_keeps_no_unit();

  private:
    QByteArray firmware;
    QByteArray older;
    QString firmware_sha256;
};

void TestCliRecorded::initTestCase()
{
    // A skip in initTestCase skips the whole class, so the tests need not look for dfu-util
    // themselves.
    if (!QFileInfo(dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    firmware = read_file(firmware_path(QStringLiteral("firmware.bin")));
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    QVERIFY(!firmware.isEmpty() && !older.isEmpty());
    firmware_sha256 = History::sha256_of_file(firmware_path(QStringLiteral("firmware.bin")));
}

void TestCliRecorded::each_step_leaves_its_row_data()
{
    QTest::addColumn<int>("product");
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("reason");

    QTest::newRow("an upgrade") << int(Device::SKRD) << QStringList{} << 0
                                << QStringList{"judged|other_revision|D2|", "write|written|D2|D3",
                                               "judged|desired_revision|D3|",
                                               "verification|verified|D3|"}
                                << "";
    QTest::newRow("a refusal") << int(Device::K5I) << QStringList{} << 4
                               << QStringList{"judged|other_product||", "refusal|refused||"}
                               << "another product";
    QTest::newRow("a failed write")
        << int(Device::SKRD) << QStringList{"transfer-error", "--op", "program"} << 5
        << QStringList{"judged|other_revision|D2|", "write|write_failed|D2|"} << "libusb";
}

void TestCliRecorded::each_step_leaves_its_row()
{
    QFETCH(int, product);
    QFETCH(QStringList, fault);
    QFETCH(QString, reason);
    Bus bus;
    Home home;
    QVERIFY(bus.create(vdfu_harness::unit("u1", older, make_otp(product), 300)));
    // The fault has to be in place before the program starts, or the write could pass it.
    if (!fault.isEmpty())
        QVERIFY(bus.tool_ok(QStringList{"fault", "u1"} + fault));
    const cli_process::Run run = cli_process::run({"--json", "--timeout", "20", "upgrade", "--yes"},
                                                  home.environment(bus), 120000);
    QTEST(run.exit_code, "exit_code");
    QTEST(history_rows(home.history(), steps_sql), "rows");

    // The serial comes from the program's own output, so the output and the history are checked
    // against each other.
    const QString serial = run.results().last().value("serial").toString();
    QVERIFY(!serial.isEmpty());
    // Distinct folds equal rows into one. The four rows of an upgrade give a single line only if
    // they agree in serial, host, front end and version.
    QCOMPARE(history_rows(home.history(), "select distinct serial, host, front_end, "
                                          "program_version from unit_history"),
             QStringList{QStringLiteral("%1|%2|cli|%3")
                             .arg(serial, QSysInfo::machineHostName(), UPDATER_VERSION)});
    // The image's hash goes with the steps that write or compare it.
    const QStringList hashes = history_rows(
        home.history(), "select step, image_sha256 from unit_history where image_sha256 <> ''");
    // For the refused unit this list is empty and the loop checks nothing, which is right as no
    // image was written or compared.
    for (const QString &row : hashes) {
        QVERIFY2(row.startsWith("write|") || row.startsWith("verification|"), qPrintable(row));
        QVERIFY2(row.endsWith(firmware_sha256), qPrintable(row));
    }
    if (!reason.isEmpty())
        QVERIFY2(
            history_rows(home.history(), "select reason from unit_history order by id desc "
                                         "limit 1")
                .value(0)
                .contains(reason),
            qPrintable(history_rows(home.history(), "select reason from unit_history").join('\n')));
    // Every step has its times, in UTC, the start not after the end.
    for (const QString &row : history_rows(home.history(), "select started_utc, ended_utc from "
                                                           "unit_history")) {
        const QStringList times = row.split('|');
        // Times of this form sort as text in the order of time, so a plain string comparison is
        // enough.
        QVERIFY2(times.value(0).endsWith('Z') && times.value(0) <= times.value(1), qPrintable(row));
    }
}

void TestCliRecorded::a_write_cut_off_is_never_called_written_data()
{
    QTest::addColumn<bool>("repair"); // the carried revision, two 128 KB sectors differing
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<qint64>("programmed"); // by the first run; -1: the whole image
    QTest::addColumn<qint64>("size");       // what the write had to send
    QTest::addColumn<qint64>("landed");     // of the block it was gone in: half of it

    const QString last_block =
        QStringLiteral("0x%1").arg(0x08000000 + (627548 - 1) / 2048 * 2048, 8, 16, QChar('0'));
    const QStringList cut{"judged|other_revision|D2|", "write|write_failed|D2|"};
    const QStringList vanish{"vanish", "--op", "program", "--at"};
    QTest::newRow("gone at the first block") << false << vanish + QStringList{"0x08000000"} << 5
                                             << cut << qint64(0) << qint64(627548) << qint64(1024);
    QTest::newRow("gone in the middle") << false << vanish + QStringList{"0x08040000"} << 5 << cut
                                        << qint64(0x40000) << qint64(627548) << qint64(1024);
    // Its 860 bytes: 428 of them, in whole words.
    QTest::newRow("gone at the last block before the leave")
        << false << vanish + QStringList{last_block} << 5 << cut << qint64(627548 / 2048 * 2048)
        << qint64(627548) << qint64(428);
    // The only ending that counts as written: the read-back after its return decides.
    QTest::newRow("gone while answering the final status request")
        << false << QStringList{"vanish-on-leave"} << 0
        << QStringList{"judged|other_revision|D2|", "write|written|D2|D3",
                       "judged|desired_revision|D3|", "verification|verified|D3|"}
        << qint64(-1) << qint64(627548) << qint64(0);

    // A repair: 0x08020000, 0x08060000, then 0x08000000 with the leave.
    const QStringList repair_cut{"judged|desired_revision|D3|", "verification|differs|D3|",
                                 "write|write_failed|D3|"};
    const qint64 repair_size = 2 * 128 * 1024 + 16 * 1024;
    QTest::newRow("repair: its first run gone after 4096 bytes")
        << true << vanish + QStringList{"0x08021000"} << 5 << repair_cut << qint64(4096)
        << repair_size << qint64(1024);
    QTest::newRow("repair: its last run gone after 4096 bytes")
        << true << vanish + QStringList{"0x08001000"} << 5 << repair_cut
        << qint64(2 * 128 * 1024 + 4096) << repair_size << qint64(1024);
}

// dfu-util's own account of the write tells its ending: every unit here leaves the bus with
// dfu-util exiting 74, and only the one that took the whole image is called written. A unit
// cut off is upgraded by the next run, a repair by the runs it had left.
void TestCliRecorded::a_write_cut_off_is_never_called_written()
{
    QFETCH(bool, repair);
    QFETCH(QStringList, fault);
    QFETCH(qint64, programmed);
    QFETCH(qint64, size);
    QFETCH(qint64, landed);
    Bus bus;
    Home home;
    QByteArray flash = older;
    if (repair) {
        flash = firmware;
        flash[0x20010] = char(~flash.at(0x20010));
        flash[0x60010] = char(~flash.at(0x60010));
    }
    QVERIFY(bus.create(vdfu_harness::unit("u1", flash, make_otp(Device::SKRD), 300)));
    QVERIFY(bus.tool_ok(QStringList{"fault", "u1"} + fault));
    const QStringList args{"--json", "--timeout", "20", "upgrade", "--yes"};
    const cli_process::Run run = cli_process::run(args, home.environment(bus), 120000);
    QTEST(run.exit_code, "exit_code");
    QTEST(history_rows(home.history(), steps_sql), "rows");
    const qint64 on_unit = bus.state("u1").value("bytes_programmed").toLongLong();
    const QJsonObject result = run.results().last();
    if (programmed < 0) {
        QCOMPARE(result.value("result").toString(), QString("upgraded"));
        QCOMPARE(on_unit, qint64(firmware.size()));
        QVERIFY(run.out.contains("The firmware is written."));
        return;
    }
    QCOMPARE(on_unit, programmed + landed);
    QVERIFY2(!run.out.contains("The firmware is written"), run.out.constData());
    QCOMPARE(result.value("result").toString(), QString("write_failed"));
    // What dfu-util last reported: it prints at most one report a second and a 25th.
    const qint64 reported = qint64(result.value("bytes").toDouble(-2));
    QVERIFY2(reported >= 0 && reported <= programmed && reported >= programmed - 2 * 25102,
             qPrintable(QString::number(reported)));
    const QString how_far =
        QStringLiteral("dfu-util reported %1 of %2 bytes sent").arg(reported).arg(size);
    const QString message = result.value("message").toString();
    // Gone while it programmed the block: the status request after it finds no unit.
    QVERIFY2(message.startsWith("the write did not complete (Error during download get_status; " +
                                how_far + "): the unit holds no complete firmware"),
             qPrintable(message));
    QCOMPARE(history_rows(home.history(), "select reason from unit_history where step = 'write'"),
             QStringList{"Error during download get_status; " + how_far});

    // Back on the bus: the next run writes what is missing (by sector once the new
    // information block is in), no more, and verifies it.
    QTRY_VERIFY_WITH_TIMEOUT(bus.plugged("u1"), 10000);
    const cli_process::Run again = cli_process::run(args, home.environment(bus), 120000);
    QCOMPARE(again.exit_code, 0);
    QCOMPARE(again.results().last().value("result").toString(), QString("upgraded"));
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
    const qint64 second = bus.state("u1").value("bytes_programmed").toLongLong() - on_unit;
    QVERIFY2(second > 0 && second <= size, qPrintable(QString::number(second)));
}

void TestCliRecorded::a_kill_mid_write_leaves_the_steps_before_it()
{
    Bus bus;
    Home home;
    QVERIFY(bus.create(vdfu_harness::unit("u1", older, make_otp(Device::SKRD), 300)));
    // The write stops at its second block until the unit is cleared.
    QVERIFY(bus.tool_ok({"fault", "u1", "busy", "--op", "program", "--at", "0x08000800"}));
    GroupProcess cli;
    cli.setProcessEnvironment(home.environment(bus));
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(cli_process::executable(), {"--json", "--timeout", "20", "upgrade", "--yes"});
    QVERIFY(cli.waitForStarted(10000));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("\"writing\""), 60000);
    ::kill(pid_t(cli.processId()), SIGKILL);
    QVERIFY(cli.waitForFinished(10000));
    QCOMPARE(history_rows(home.history(), steps_sql), QStringList{"judged|other_revision|D2|"});
    // The killed program's dfu-util polls the busy unit; unplugged, it fails and ends.
    QVERIFY(bus.tool_ok({"unplug", "u1"}));
    QTRY_VERIFY_WITH_TIMEOUT(!bus_in_use(bus.dir()), 20000);
}

void TestCliRecorded::unusable_history_stops_no_upgrade_data()
{
    QTest::addColumn<QString>("make_unusable"); // run in the history's folder, its own mount
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("warning"); // said once
    QTest::newRow("corrupt: set aside")
        << "printf 'not a database %.0s' $(seq 300) > history.sqlite"
        << "not a database"
        << "is damaged";
    QTest::newRow("read-only") << "mount -o remount,ro ."
                               << ""
                               << "Steps wait to be recorded";
    QTest::newRow("full") << "dd if=/dev/zero of=filler bs=4096 2>/dev/null || true"
                          << "full"
                          << "Steps wait to be recorded";
}

// Under a small file system of a user namespace of its own: one run makes the history,
// then it becomes unusable, and an upgrade runs to its end.
void TestCliRecorded::unusable_history_stops_no_upgrade()
{
    QFETCH(QString, make_unusable);
    QFETCH(QString, why);
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("needs unshare (util-linux)");
    Bus bus;
    Home home;
    QVERIFY(QDir().mkpath(home.dir.filePath("data/kelvora-updater")));
    QVERIFY(bus.create(vdfu_harness::unit("u1", older, make_otp(Device::SKRD), 300)));
    const QString script =
        QStringLiteral("set -e; cd \"$1\"; mount -t tmpfs -o size=256k none .; cd .; "
                       "\"$2\" --json list >/dev/null; %1; "
                       "exec \"$2\" --json --timeout 20 upgrade --yes")
            .arg(make_unusable);
    GroupProcess process;
    process.setProcessEnvironment(home.environment(bus));
    process.start(QStringLiteral("unshare"),
                  {"-rm", "sh", "-c", script, "sh", home.dir.filePath("data/kelvora-updater"),
                   cli_process::executable()});
    QVERIFY(process.waitForFinished(120000));
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    if (err.contains("unshare:") || err.contains("mount:"))
        QSKIP(qPrintable("no user and mount namespace here: " + err));
    QVERIFY2(process.exitCode() == 0, err.constData());
    const QList<QJsonObject> results = cli_process::Run{0, out, err}.results();
    QVERIFY(!results.isEmpty());
    QCOMPARE(results.last().value("result").toString(), QString("upgraded"));
    QVERIFY(bus.flash("u1", firmware.size()) == firmware);
    QFETCH(QString, warning);
    QCOMPARE(count_of(err, warning.toUtf8()), 1);
    if (!why.isEmpty())
        QVERIFY2(err.contains(why.toUtf8()), err.constData());
}

// Another program holds the history file for longer than a step waits for it, while the
// unit is written: the write's record waits, the upgrade goes on, and every step is in the
// file at the end, in order.
void TestCliRecorded::a_passing_lock_loses_no_step()
{
    Bus bus;
    Home home;
    QVERIFY(bus.create(vdfu_harness::unit("u1", older, make_otp(Device::SKRD), 300)));
    QVERIFY(bus.tool_ok({"fault", "u1", "hang", "--op", "program", "--at", "0x08040000"}));
    GroupProcess cli;
    cli.setProcessEnvironment(home.environment(bus));
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(cli_process::executable(), {"--json", "--timeout", "20", "upgrade", "--yes"});
    QVERIFY(cli.waitForStarted(10000));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("\"writing\""), 60000);
    QCOMPARE(history_rows(home.history(), steps_sql), QStringList{"judged|other_revision|D2|"});
    {
        History::Connection holder(QStringLiteral("QSQLITE"));
        QSqlDatabase db = holder.db();
        db.setDatabaseName(home.history());
        QVERIFY(db.open());
        QSqlQuery lock(db);
        QVERIFY(lock.exec("begin exclusive"));
        QVERIFY(bus.tool_ok({"clear", "u1"}));
        // The write has ended and its record could not be written: the unit is awaited.
        QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("\"waiting\""),
                                 60000);
        QVERIFY(lock.exec("commit"));
    }
    QVERIFY(cli.state() == QProcess::NotRunning || cli.waitForFinished(120000));
    out += cli.readAllStandardOutput();
    const QByteArray err = cli.readAllStandardError();
    QVERIFY2(cli.exitCode() == 0, err.constData());
    QVERIFY2(err.contains("Steps wait to be recorded"), err.constData());
    QCOMPARE(history_rows(home.history(), steps_sql),
             (QStringList{"judged|other_revision|D2|", "write|written|D2|D3",
                          "judged|desired_revision|D3|", "verification|verified|D3|"}));
}

// info shows the unit's last record, and adds none of its own: asked twice, it still
// shows the refusal.
void TestCliRecorded::info_shows_the_last_record()
{
    Bus bus;
    Home home;
    QVERIFY(bus.create(vdfu_harness::unit("u1", older, make_otp(Device::K5I), 300)));
    QCOMPARE(cli_process::run({"--json", "upgrade", "--yes"}, home.environment(bus)).exit_code, 4);
    for (int i = 0; i < 2; ++i) {
        const cli_process::Run info = cli_process::run({"info"}, home.environment(bus));
        QCOMPARE(info.exit_code, 0);
        QVERIFY2(info.out.contains("refusal refused") &&
                     info.out.contains(QSysInfo::machineHostName().toUtf8()),
                 info.out.constData());
    }
}

void TestCliRecorded::looking_records_nothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("list") << QStringList{"list"};
    QTest::newRow("info") << QStringList{"info"};
    QTest::newRow("upgrade --dry-run") << QStringList{"upgrade", "--dry-run"};
    QTest::newRow("watch --dry-run") << QStringList{"--timeout", "3", "watch", "--dry-run"};
}

// Only steps that judge a unit for its upgrade, refuse, write or verify it are recorded.
void TestCliRecorded::looking_records_nothing()
{
    QFETCH(QStringList, args);
    Bus bus;
    Home home;
    QVERIFY(bus.create(vdfu_harness::unit("u1", older, make_otp(Device::SKRD), 300)));
    GroupProcess cli;
    cli.setProcessEnvironment(home.environment(bus));
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(cli_process::executable(), QStringList{"--json"} + args);
    QVERIFY(cli.waitForStarted(10000));
    // watch goes on until it is stopped, once it has judged the unit.
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("\"result\""), 60000);
    if (args.contains("watch"))
        ::kill(pid_t(cli.processId()), SIGINT);
    QVERIFY(cli.state() == QProcess::NotRunning || cli.waitForFinished(60000));
    QCOMPARE(cli.exitCode(), 0);
    QVERIFY(!bus.written("u1"));
    // Not even a file is made for it.
    QVERIFY(!QFileInfo::exists(home.history()));
}

// Virtual units go to a history of their own and never to the shared database, whatever
// --history names.
void TestCliRecorded::simulator_keeps_its_own_history()
{
    Home home;
    QTemporaryDir state;
    QProcessEnvironment env =
        cli_process::environment(QProcessEnvironment::systemEnvironment(),
                                 {{"XDG_DATA_HOME", home.dir.filePath("data")},
                                  {"XDG_CONFIG_HOME", home.dir.filePath("config")},
                                  {"DFU_UTIL_SIMULATOR_STATE", state.filePath("bus")},
                                  {"DFU_UTIL_SIMULATOR_CONFIG", "needs_upgrade"},
                                  {"DFU_UTIL_SIMULATOR_RETURN_DELAY", "0.2"}});
    const cli_process::Run run =
        cli_process::run({"--json", "--verbose", "--simulator", "--history",
                          "postgresql://bench@127.0.0.1:1/units", "upgrade", "--yes"},
                         env, 120000);
    QVERIFY2(run.exit_code == 0, run.err.constData());
    QVERIFY2(run.err.contains("Simulator mode: the shared history is not used"),
             run.err.constData());
    QVERIFY2(!run.err.contains("cannot be reached"), run.err.constData());
    const QString simulated = home.dir.filePath("data/kelvora-updater/simulator-history.sqlite");
    QCOMPARE(history_rows(simulated, "select step, result, front_end from unit_history order by "
                                     "id"),
             (QStringList{"judged|other_revision|cli-simulator", "write|written|cli-simulator",
                          "judged|desired_revision|cli-simulator",
                          "verification|verified|cli-simulator"}));
    QCOMPARE(history_rows(simulated, "select count(*) from history_outbox"), QStringList{"0"});
    QVERIFY(!QFileInfo::exists(home.history()));
    const cli_process::Run shown = cli_process::run({"history", "--simulator"}, env);
    QCOMPARE(shown.exit_code, 0);
    QCOMPARE(shown.out.count('\n'), 4);
    QCOMPARE(cli_process::run({"history"}, env).out, QByteArray());
}

void TestCliRecorded::two_benches_share_one_database()
{
    PgCluster cluster;
    if (const QString why = cluster.create(); !why.isEmpty()) {
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL(qPrintable(why));
        QSKIP(qPrintable(why));
    }
    QVERIFY(cluster.start());
    Bus buses[2];
    Home homes[2];
    GroupProcess runs[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(buses[i].create(
            vdfu_harness::unit(QStringLiteral("b%1").arg(i), older, make_otp(Device::SKRD), 300)));
        runs[i].setProcessEnvironment(homes[i].environment(buses[i]));
        runs[i].setStandardInputFile(QProcess::nullDevice());
        runs[i].start(cli_process::executable(), {"--json", "--timeout", "20", "--history",
                                                  cluster.url(), "upgrade", "--yes"});
    }
    for (QProcess &run : runs) {
        QVERIFY(run.waitForFinished(120000));
        QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());
    }
    QProcess psql;
    psql.start("psql", {"-X", "-q", "-A", "-t", "-d", cluster.url(), "-c",
                        "select step || ' ' || result from unit_history order by origin, id"});
    QVERIFY(psql.waitForFinished(30000));
    const QStringList one_bench{"judged other_revision", "write written", "judged desired_revision",
                                "verification verified"};
    QCOMPARE(QString::fromUtf8(psql.readAllStandardOutput()).trimmed().split('\n'),
             one_bench + one_bench);
    for (const Home &home : homes)
        QCOMPARE(history_rows(home.history(), "select count(*) from history_outbox"),
                 QStringList{"0"});

    // Read from anywhere, a third machine with no history of its own: each unit's whole life
    // across the benches, each record with its bench.
    Home reader;
    const QProcessEnvironment env = reader.environment(buses[0]);
    const cli_process::Run all =
        cli_process::run({"history", "--shared", "--history", cluster.url(), "--json"}, env);
    QVERIFY2(all.exit_code == 0, all.err.constData());
    const QList<QJsonObject> records = all.events();
    QCOMPARE(records.size(), 8);
    QStringList serials;
    for (const QJsonObject &record : records) {
        QCOMPARE(record.value("event").toString(), QString("record"));
        QCOMPARE(record.value("host").toString(), QSysInfo::machineHostName());
        QVERIFY2(record.value("ended_utc").toString().endsWith('Z'),
                 qPrintable(record.value("ended_utc").toString()));
        if (!serials.contains(record.value("serial").toString()))
            serials << record.value("serial").toString();
    }
    QCOMPARE(serials.size(), 2);
    const cli_process::Run one = cli_process::run(
        {"history", "--shared", "--history", cluster.url(), "--serial", serials.first(), "--csv"},
        env);
    QCOMPARE(one.exit_code, 0);
    QCOMPARE(one.out.count('\n'), 5);
    QVERIFY(!QFileInfo::exists(reader.history()));
    const cli_process::Run none = cli_process::run(
        {"history", "--shared", "--history", cluster.url(), "--since", "2999-01-01"}, env);
    QCOMPARE(none.exit_code, 0);
    QCOMPARE(none.out, QByteArray());
}

// The shared server's backend stops answering mid-run: the unit is free as soon as its
// verification has ended, the program ends moments later, and the record it could not send
// arrives with the next run.
void TestCliRecorded::a_server_that_stops_answering_keeps_no_unit()
{
    PgCluster cluster;
    if (const QString why = cluster.create(); !why.isEmpty()) {
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL(qPrintable(why));
        QSKIP(qPrintable(why));
    }
    QVERIFY(cluster.start());
    Bus bus;
    Home home;
    QVERIFY(bus.create(vdfu_harness::unit("u1", firmware, make_otp(Device::SKRD), 300)));
    // The verification's read-back waits at a block until the backend has been stopped.
    QVERIFY(bus.tool_ok({"fault", "u1", "hang", "--op", "upload", "--at", "0x08040000"}));
    const auto pg_rows = [&](const QString &sql) {
        QProcess psql;
        psql.start("psql", {"-X", "-q", "-A", "-t", "-d", cluster.url(), "-c", sql});
        psql.waitForFinished(30000);
        return QString::fromUtf8(psql.readAllStandardOutput()).trimmed();
    };
    GroupProcess cli;
    cli.setProcessEnvironment(home.environment(bus));
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(cli_process::executable(), {"--json", "--history", cluster.url(), "verify"});
    QVERIFY(cli.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(pg_rows("select count(*) from unit_history"), QString("1"), 60000);
    const QString backend =
        pg_rows("select pid from pg_stat_activity where application_name = 'kelvora-updater'");
    QVERIFY2(backend.toLongLong() > 0, qPrintable(backend));
    QVERIFY(::kill(pid_t(backend.toLongLong()), SIGSTOP) == 0);
    QVERIFY(bus.tool_ok({"clear", "u1"}));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("\"verified\""), 60000);
    QElapsedTimer clock;
    clock.start();
    {
        // Taken by this test while the program still tries to send its last record.
        const DFU::UnitLock lock(bus.state("u1").value("serial"));
        QVERIFY(lock.held());
    }
    QVERIFY(cli.state() == QProcess::NotRunning || cli.waitForFinished(30000));
    QVERIFY2(cli.readAllStandardError().contains("the server gave no answer in time"),
             "the last record was not cut off");
    const qint64 took = clock.elapsed();
    ::kill(pid_t(backend.toLongLong()), SIGCONT);
    QCOMPARE(cli.exitCode(), 0);
    QVERIFY2(took < 5000, qPrintable(QString::number(took)));
    QCOMPARE(history_rows(home.history(), "select count(*) from history_outbox"), QStringList{"1"});

    // The next run sends what waits first, then its own.
    const cli_process::Run next = cli_process::run({"--json", "--history", cluster.url(), "verify"},
                                                   home.environment(bus), 120000);
    QVERIFY2(next.exit_code == 0, next.err.constData());
    QCOMPARE(pg_rows("select step from unit_history where origin_id = 2"), QString("verification"));
}

QTEST_GUILESS_MAIN(TestCliRecorded)
#include "tst_cli_recorded.moc"
