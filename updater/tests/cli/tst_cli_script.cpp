// What scripts rely on in kelvora-updater-cli, against virtual units with the carried
// dfu-util: --serial leaves the other units alone, --dry-run writes nothing and exits as the
// real run would, the JSON lines' time, progress and summary, and text read from a unit
// shown escaped.
#include "cli_process.h"
#include "group_process.h"
#include "vdfu_harness.h"

#include "device/product.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <functional>

#include <csignal>

using vdfu_harness::Bus;
using vdfu_harness::dfu_util_path;
using vdfu_harness::firmware_path;
using vdfu_harness::make_otp;

class TestCliScript : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void serial_leaves_the_other_unit_alone_data();
    void serial_leaves_the_other_unit_alone();
    void dry_run_writes_nothing_data();
    void dry_run_writes_nothing();
    void json_lines_carry_time_progress_and_counts();
    void text_from_a_unit_is_shown_escaped_data();
    void text_from_a_unit_is_shown_escaped();
    void progress_fits_a_narrow_terminal();
    void log_dir_keeps_a_file_per_unit_session();

  private:
    // The image the front end carries; after an upgrade the unit's flash is compared with it byte
    // for byte.
    QByteArray firmware;
    // What a unit starts with when the test needs something to upgrade.
    QByteArray older;
};

void TestCliScript::initTestCase()
{
    if (!QFileInfo(dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    firmware = read_file(firmware_path(QStringLiteral("firmware.bin")));
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    // Empty images would leave the later flash comparisons, which read firmware.size() bytes, with
    // nothing to compare.
    QVERIFY(!firmware.isEmpty() && !older.isEmpty());
}

void TestCliScript::serial_leaves_the_other_unit_alone_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::newRow("upgrade") << QStringList{"upgrade", "--yes"};
    QTest::newRow("watch") << QStringList{"watch", "--yes"};
}

void TestCliScript::serial_leaves_the_other_unit_alone()
{
    QFETCH(QStringList, command);
    Bus bus;
    QVERIFY(bus.create(vdfu_harness::unit("chosen", older, make_otp(Device::SKRD), 300)));
    // Same image and product as "chosen", so only --serial can keep the front end from upgrading
    // it.
    QVERIFY(bus.create(vdfu_harness::unit("other", older, make_otp(Device::SKRD), 300)));
    const QString serial = bus.state("chosen").value("serial");
    QVERIFY(!serial.isEmpty());
    const QStringList args = QStringList{"--json", "--timeout", "20", "--serial", serial} + command;
    cli_process::Run run;
    // watch does not end by itself, so it is started by hand here, interrupted after its first
    // result and then waited for.
    if (command.front() == "watch") {
        GroupProcess watch;
        watch.setProcessEnvironment(cli_process::environment(bus.environment()));
        watch.setStandardInputFile(QProcess::nullDevice());
        watch.start(cli_process::executable(), args);
        QVERIFY(watch.waitForStarted(10000));
        // Each poll takes what has arrived since the last one, so the pieces are added up; what
        // comes after the interrupt is read below, once the process has ended. The signal goes to
        // the front end's own pid, not to a process group.
        QTRY_VERIFY_WITH_TIMEOUT(
            (run.out += watch.readAllStandardOutput()).contains("\"event\":\"result\""), 60000);
        ::kill(pid_t(watch.processId()), SIGINT);
        QVERIFY(watch.waitForFinished(60000));
        run.out += watch.readAllStandardOutput();
        run.exit_code = watch.exitCode();
    } else {
        run = cli_process::run(args, cli_process::environment(bus.environment()), 120000);
    }
    QVERIFY2(run.exit_code == 0, run.out.constData());
    QCOMPARE(run.results().first().value("result").toString(), QString("upgraded"));
    // Events that concern no unit carry an empty serial. One without the key fails, since an
    // undefined value is not equal to "".
    for (const QJsonObject &event : run.events())
        QVERIFY2(event.value("serial").toString() == serial || event.value("serial") == "",
                 qPrintable(event.value("serial").toString()));
    QVERIFY(bus.flash("chosen", firmware.size()) == firmware);
    QVERIFY(!bus.written("other"));
}

void TestCliScript::dry_run_writes_nothing_data()
{
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("revision"); // of the unit's firmware; empty: the older image
    QTest::addColumn<int>("exit_code");    // as the real run's
    QTest::addColumn<QString>("result");

    QTest::newRow("needs the upgrade") << int(Device::SKRD) << "" << 0 << "would_upgrade";
    // "D3" is not passed on: being non-empty, it only selects the carried firmware instead of the
    // older image.
    QTest::newRow("runs the carried revision") << int(Device::SKRD) << "D3" << 0 << "would_verify";
    QTest::newRow("another product") << int(Device::K5I) << "" << 4 << "refused";
    QTest::newRow("a blank record") << -1 << "" << 4 << "refused";
}

void TestCliScript::dry_run_writes_nothing()
{
    QFETCH(int, product);
    QFETCH(QString, revision);
    QFETCH(int, exit_code);
    QFETCH(QString, result);
    // Both commands get a fresh bus, so the second run's flash and byte counts hold no traces of
    // the first.
    for (const QString &command : {QStringLiteral("upgrade"), QStringLiteral("watch")}) {
        Bus bus;
        QVERIFY(bus.create(vdfu_harness::unit("u1", revision.isEmpty() ? older : firmware,
                                              make_otp(product), 300)));
        cli_process::Run run;
        if (command == "watch") {
            GroupProcess watch;
            watch.setProcessEnvironment(cli_process::environment(bus.environment()));
            watch.setStandardInputFile(QProcess::nullDevice());
            watch.start(cli_process::executable(), {"--json", "watch", "--dry-run"});
            QVERIFY(watch.waitForStarted(10000));
            QTRY_VERIFY_WITH_TIMEOUT(
                (run.out += watch.readAllStandardOutput()).contains("\"event\":\"result\""), 60000);
            ::kill(pid_t(watch.processId()), SIGINT);
            QVERIFY(watch.waitForFinished(60000));
            run.out += watch.readAllStandardOutput();
            run.exit_code = watch.exitCode();
            // The interrupt cuts the listing short; saying so is for --verbose.
            const QByteArray err = watch.readAllStandardError();
            QVERIFY2(!err.contains("Killing") && !err.contains("\"0483\""), err.constData());
            // watch exits as its last unit did.
            QCOMPARE(run.events().last().value("event").toString(), QString("summary"));
        } else {
            run = cli_process::run({"--json", "--timeout", "20", "upgrade", "--dry-run"},
                                   cli_process::environment(bus.environment()), 120000);
        }
        QVERIFY2(run.exit_code == exit_code, qPrintable(command + ": " + run.out));
        QCOMPARE(run.results().first().value("result").toString(), result);
        // Reading is limited too, below: up to 100000 uploaded bytes pass, 100001 do not.
        QVERIFY2(!bus.written("u1"), qPrintable(command));
        // Not even read back: a dry run is over in the time of a judgement.
        QCOMPARE(bus.state("u1").value("bytes_uploaded").toInt() > 100000, false);
    }
}

void TestCliScript::json_lines_carry_time_progress_and_counts()
{
    Bus bus;
    // u1 can be upgraded and u2 is another product, which is where the summary's one done, one
    // refused and none failed come from.
    QVERIFY(bus.create(vdfu_harness::unit("u1", older, make_otp(Device::SKRD), 300)));
    QVERIFY(bus.create(vdfu_harness::unit("u2", older, make_otp(Device::K5I), 300)));
    GroupProcess watch;
    watch.setProcessEnvironment(cli_process::environment(bus.environment()));
    watch.setStandardInputFile(QProcess::nullDevice());
    watch.start(cli_process::executable(), {"--json", "watch", "--yes", "--parallel", "2"});
    QVERIFY(watch.waitForStarted(10000));
    QByteArray out;
    // Waits for both units' results, because an interrupt after the first could leave the counts
    // short.
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += watch.readAllStandardOutput()).count("\"event\":\"result\"") >= 2, 120000);
    ::kill(pid_t(watch.processId()), SIGINT);
    QVERIFY(watch.waitForFinished(60000));
    out += watch.readAllStandardOutput();
    const QList<QJsonObject> events = cli_process::events(out);

    // Kept per serial, since two units handled side by side may report within the same second.
    QMap<QString, QDateTime> last_progress;
    int progress = 0;
    QDateTime before;
    for (const QJsonObject &event : events) {
        // The text has to name its zone: a time without one would be parsed as local time and fail
        // the UTC check.
        const QDateTime time =
            QDateTime::fromString(event.value("time").toString(), Qt::ISODateWithMs);
        QVERIFY2(time.isValid() && time.timeSpec() == Qt::UTC,
                 qPrintable(event.value("time").toString()));
        // `before` is invalid for the first event. Equal times pass, as several events can fall in
        // one millisecond.
        QVERIFY(!before.isValid() || before <= time);
        before = time;
        if (event.value("event") != "progress")
            continue;
        ++progress;
        // The interval has 10 ms of slack: progress of one unit at 5.000 s and 5.990 s passes, at
        // 5.000 s and 5.980 s fails.
        const QString serial = event.value("serial").toString();
        // At most one a second per unit.
        if (last_progress.contains(serial))
            QVERIFY2(last_progress[serial].msecsTo(time) >= 990,
                     qPrintable(event.value("time").toString()));
        last_progress[serial] = time;
        QVERIFY(event.value("percent").toInt() >= 0 && event.value("percent").toInt() <= 100);
        QVERIFY(event.value("bytes").toInt() >= 0);
        QVERIFY(!event.value("phase").toString().isEmpty());
    }
    // Without a single progress event the checks on them in the loop would not have run at all.
    QVERIFY(progress > 0);
    const QJsonObject summary = events.last();
    QCOMPARE(summary.value("event").toString(), QString("summary"));
    QCOMPARE(summary.value("done").toInt(), 1);
    QCOMPARE(summary.value("refused").toInt(), 1);
    QCOMPARE(summary.value("failed").toInt(), 0);
}

void TestCliScript::text_from_a_unit_is_shown_escaped_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("revision"); // as the unit's firmware block holds it
    QTest::addColumn<QByteArray>("raw");   // what never reaches the terminal
    QTest::addColumn<QByteArray>("shown");
    // "\x1b" can stand in the literal because "[" ends the hex digits. The C1 text is put together
    // from two parts, since in "\x9b31m" the digits 3 and 1 would be read into the escape.
    const QString csi = QStringLiteral("\x1b[31m");
    // U+009B is a CSI of one character to a terminal that reads C1 controls.
    const QString c1 = QString(QChar(0x9b)) + QStringLiteral("31m");
    for (const char *command : {"list", "info"}) {
        QTest::addRow("%s: an escape sequence", command)
            << QString(command) << csi << QByteArray("\x1b") << QByteArray("\\x1b[31m");
        // In UTF-8 U+009B is the bytes C2 9B, so looking for 9B finds it there as well as in
        // Latin-1 output.
        QTest::addRow("%s: a C1 control", command)
            << QString(command) << c1 << QByteArray("\x9b") << QByteArray("\\x9b31m");
    }
}

void TestCliScript::text_from_a_unit_is_shown_escaped()
{
    QFETCH(QString, command);
    QFETCH(QString, revision);
    QFETCH(QByteArray, raw);
    Bus bus;
    QVERIFY(bus.create(vdfu_harness::unit("u1", vdfu_harness::make_firmware(Device::SKRD, revision),
                                          make_otp(Device::SKRD), 300)));
    const cli_process::Run run =
        cli_process::run({command}, cli_process::environment(bus.environment()));
    QVERIFY2(run.exit_code == 0, run.err.constData());
    QVERIFY2(!run.out.contains(raw) && !run.err.contains(raw), run.out.constData());
    QFETCH(QByteArray, shown);
    // The text has to appear escaped on standard output; dropping it would pass the check above
    // but not this one.
    QVERIFY2(run.out.contains(shown), run.out.constData());
}

// watch --parallel 3 in a terminal 60 columns wide (tmux), each write held at a block
// halfway: one progress line a unit, none wider than the terminal; once every unit is done,
// no progress line is left behind.
void TestCliScript::progress_fits_a_narrow_terminal()
{
    if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
        QSKIP("needs tmux (scripts/bootstrap test installs it)");
    Bus bus;
    const QStringList names{"t1", "t2", "t3"};
    for (const QString &name : names) {
        QVERIFY(bus.create(vdfu_harness::unit(name, older, make_otp(Device::SKRD), 300)));
        // The hang keeps all three writes unfinished at a known place, so the screen can be taken
        // while their progress lines stand still.
        QVERIFY(bus.tool_ok({"fault", name, "hang", "--op", "program", "--at", "0x08040000"}));
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A socket of its own keeps this server apart from any tmux the user runs.
    const QString socket = dir.filePath("tmux");
    // "env" sets the bus's variables on the command line, so the front end gets them whatever
    // environment tmux hands on.
    QStringList command{"env"};
    const QProcessEnvironment env = bus.environment(QProcessEnvironment());
    for (const QString &key : env.keys())
        command << key + '=' + env.value(key);
    // XDG_DATA_HOME points into the temporary directory, so data stored by the XDG rules does not
    // land in the user's home.
    command << "XDG_DATA_HOME=" + dir.filePath("data") << cli_process::executable() << "watch"
            << "--yes"
            << "--parallel"
            << "3";
    const auto tmux = [&](const QStringList &args) {
        GroupProcess p;
        p.start("tmux", QStringList{"-S", socket} + args);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    // The server runs apart from this test: it goes when the test ends, pass or fail.
    struct Server {
        std::function<QString(const QStringList &)> tmux;
        // The object is declared after `dir` and `socket`, so it is destroyed before them and
        // kill-server still finds the socket. A failed QVERIFY returns from the function, which
        // runs this too.
        ~Server() { tmux({"kill-server"}); }
    } server{tmux};
    // Detached, so no real terminal is needed; the size is given because no attached client sets
    // one.
    tmux(QStringList{"new-session", "-d", "-x", "60", "-y", "40"} + command);
    const QRegularExpression progress(" (Download|Upload) [0-9]+%");
    QStringList screen;
    QString widest; // the widest line of any screen taken
    // Takes a new screen on each call and returns how many of its lines show progress; it also
    // leaves the text in `screen` for the checks below and the longest line so far in `widest`.
    const auto progress_lines = [&] {
        screen = tmux({"capture-pane", "-p"}).split('\n');
        int shown = 0;
        for (const QString &line : screen) {
            if (line.size() > widest.size())
                widest = line;
            shown += line.contains(progress);
        }
        return shown;
    };
    const auto held = [&] {
        // 0x40000 - 2048 = 260096 bytes, just short of the block held at 0x08040000; a unit counts
        // as held from there on, without waiting for the last 2048 bytes to be counted.
        return std::all_of(names.begin(), names.end(), [&](const QString &name) {
            return bus.state(name).value("bytes_programmed").toLongLong() >= 0x40000 - 2048;
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(held(), 60000);
    QTRY_VERIFY2_WITH_TIMEOUT(progress_lines() == names.size(), qPrintable(screen.join('\n')),
                              20000);
    QVERIFY2(widest.size() <= 60, qPrintable(widest));

    for (const QString &name : names)
        QVERIFY(bus.tool_ok({"clear", name}));
    // progress_lines() >= 0 is true for any screen; it stands first so that `screen` is renewed
    // before the text is counted in it.
    QTRY_VERIFY2_WITH_TIMEOUT(progress_lines() >= 0 &&
                                  screen.join('\n').count("upgraded to D3 and verified") ==
                                      names.size(),
                              qPrintable(screen.join('\n')), 120000);
    QVERIFY2(widest.size() <= 60, qPrintable(widest));
    // At the end, when every unit is done, no progress line is left on the screen.
    QVERIFY2(progress_lines() == 0, qPrintable(screen.join('\n')));
}

void TestCliScript::log_dir_keeps_a_file_per_unit_session()
{
    Bus bus;
    QVERIFY(bus.create(vdfu_harness::unit("u1", older, make_otp(Device::SKRD), 300)));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logs = dir.filePath("logs");
    const cli_process::Run run =
        cli_process::run({"--json", "--timeout", "20", "--log-dir", logs, "upgrade", "--yes"},
                         cli_process::environment(bus.environment()), 120000);
    QVERIFY2(run.exit_code == 0, run.err.constData());
    const QString serial = run.results().last().value("serial").toString();
    const QStringList files = QDir(logs).entryList(QDir::Files);
    // One unit, one session, one file; this also makes front() below valid.
    QCOMPARE(files.size(), 1);
    QVERIFY2(files.front().startsWith(serial + "-") && files.front().endsWith(".log"),
             qPrintable(files.front()));
    const QString text = QString::fromUtf8(read_file(QDir(logs).filePath(files.front())));
    // "20" is the start of the year, so the check wants a date there without fixing which.
    QVERIFY2(text.startsWith("unit " + serial + "\nstarted 20"), qPrintable(text));
    QVERIFY2(text.contains("\nended 20"), qPrintable(text));
    // Each dfu-util run: its command line (the write among them) and what it printed.
    QVERIFY2(
        text.contains(QRegularExpression(" \\$ \\S*dfu-util .* -D \\S*firmware.bin -S " + serial)),
        qPrintable(text));
    // These are dfu-util's own output and its exit code, so the log must hold more than the
    // command line.
    QVERIFY2(text.contains("Download done.") && text.contains("exit 0"), qPrintable(text));
}

// QProcess and the QTRY waits rely on the event handling of a QCoreApplication; no GUI is needed.
QTEST_GUILESS_MAIN(TestCliScript)
#include "tst_cli_script.moc"
