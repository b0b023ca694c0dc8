/*
 * Checks the SM_B state machine without a device: the test emits the signals of an SM_A worker
 * whose thread never runs. Short text steps such as "conn D2" become device records and signals,
 * and the machine reacts to them in the test's own event loop. The tests then compare the active
 * state, the signals emitted in order, the command left in the worker, the lines the guards print
 * to standard output and the logged trace. Standard output and the Qt message handler belong to
 * the whole process, so captures are kept short and the log list is cleared before it is compared.
 */
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "control/upgrade_rules.h"

#include <QtTest>

#include <cstdio>
#include <thread>
#include <unistd.h>

namespace
{

const Device::Type desired_type = Device::Type(0x8C);
const QString desired_revision = QStringLiteral("D3");

// The type is set both in the record itself and in its OTP product, so the two agree. The serial
// stays empty until record() fills it in.
DFU::DeviceInfo unit(quint8 type, const QString &revision)
{
    DFU::DeviceInfo info;
    info.valid = true;
    info.device_type = Device::Type(type);
    info.OTP_info.product.type = Device::Type(type);
    info.OTP_info.valid = true;
    info.FW_revision = revision;
    return info;
}

// What the worker reads from a unit whose OTP area was never programmed.
DFU::DeviceInfo blank_unit()
{
    // The device type keeps its default, which is not the desired one. The guards() row for this
    // kind relies on that to show that the blank check comes first.
    DFU::DeviceInfo info;
    info.valid = true;
    info.OTP_info.blank = true;
    return info;
}

// A kind that is not one of the named ones is taken as the revision of a unit of the desired type:
// "D2" gives type 0x8C with revision D2. A misspelt kind therefore becomes a revision too.
DFU::DeviceInfo record_of_kind(const QString &kind)
{
    if (kind == "blank")
        return blank_unit();
    if (kind == "unread")
        return DFU::DeviceInfo();
    if (kind == "other product")
        return unit(0x04, "D3");
    if (kind == "no revision")
        return unit(0x8C, "");
    return unit(0x8C, kind);
}

// "<kind>@<serial>" gives the unit a serial as well.
DFU::DeviceInfo record(const QString &kind_and_serial)
{
    // "D3@X" gives kind D3 and serial X; "D3" alone gives an empty serial.
    DFU::DeviceInfo info = record_of_kind(kind_and_serial.section('@', 0, 0));
    info.serial = kind_and_serial.section('@', 1, 1);
    return info;
}

// Catches what is written to standard output (file descriptor 1).
class StdoutCapture
{
  public:
    StdoutCapture()
    {
        file.open();
        // Text still buffered from before must go to the real output, not into the file.
        std::fflush(stdout);
        saved = ::dup(1);
        ::dup2(file.handle(), 1);
    }
    ~StdoutCapture() { restore(); }

    // Ends the capture: output written after this call goes to the real standard output again. The
    // file is rewound because writing through descriptor 1 moved the position it shares with the
    // file's own handle. Empty lines are dropped.
    QStringList lines()
    {
        restore();
        file.seek(0);
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

  private:
    void restore()
    {
        // Makes a second call harmless: after lines() the destructor finds -1 and leaves the
        // descriptors alone.
        if (saved < 0)
            return;
        // Flushed while descriptor 1 still points to the file; otherwise the last buffered lines
        // would miss the capture and appear in the test's output.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        saved = -1;
    }

    QTemporaryFile file;
    int saved = -1;
};

QStringList log_lines;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Kept from the test's own output, which the standard output checks read.
    Q_UNUSED(type)
    Q_UNUSED(context)
    log_lines << message;
}

// A machine on a worker that is never started; the test plays the worker by
// emitting its signals.
struct Machine {
    // The order of these members matters: the worker takes the runner and the machine takes the
    // worker, and members are built from top to bottom. They are destroyed the other way round, so
    // the machine goes before the worker it points to.
    const DFU::Runner runner;
    SM_A worker{QString(), QString(), QString(), runner};
    SM_B machine{&worker, desired_type, desired_revision};
    QStringList emitted;

    Machine()
    {
        // Connected in the constructor, before start(), so that the signal sent on first entering
        // B1 is recorded as well.
        const auto on = [this](void (SM_B::*signal)(), const char *name) {
            const QString text = QString::fromLatin1(name);
            QObject::connect(&machine, signal, &machine, [this, text] { emitted << text; });
        };
        on(&SM_B::sig_UpgradeImpossible, "UpgradeImpossible");
        on(&SM_B::sig_UpgradePossible, "UpgradePossible");
        on(&SM_B::sig_DifferingRevision, "DifferingRevision");
        on(&SM_B::sig_DoDownload, "DoDownload");
        on(&SM_B::sig_UploadingVerifying, "UploadingVerifying");
        on(&SM_B::sig_FwMatches, "FwMatches");
        on(&SM_B::sig_FwDiffers, "FwDiffers");
        on(&SM_B::sig_DeviceConnected, "DeviceConnected");
        on(&SM_B::sig_InvalidProduct, "InvalidProduct");
        on(&SM_B::sig_DownloadStarted, "DownloadStarted");
    }

    // A QStateMachine enters its first state from the event loop, not inside start(). Without the
    // wait, a test could emit worker signals before any state listens for them. Gives false if
    // this takes over 5 seconds.
    bool start()
    {
        machine.start();
        return QTest::qWaitFor(
            [this] { return machine.isRunning() && !machine.configuration().isEmpty(); }, 5000);
    }

    // Expects exactly one active state. Before the start there is none, and the result is "?",
    // which matches no expected name.
    QString state() const
    {
        const auto active = machine.configuration();
        return active.size() == 1 ? (*active.begin())->objectName() : QStringLiteral("?");
    }

    void connect_unit(const DFU::DeviceInfo &info)
    {
        // The record is stored before the signal goes out, because the machine judges what the
        // worker holds at the moment of the announcement.
        worker.device_info = info;
        emit worker.sig_DevConn();
    }

    // One step of a road: "conn <record>", "gone", "matches", "differs" or "install".
    void step(const QString &what)
    {
        // Cutting 5 characters removes "conn " and leaves the record, so "conn D3@X" passes on
        // "D3@X".
        if (what.startsWith("conn "))
            connect_unit(record(what.mid(5)));
        else if (what == "gone")
            emit worker.sig_NoDevConn();
        else if (what == "matches")
            emit worker.sig_FwUploadedMatches();
        else if (what == "differs")
            emit worker.sig_FwUploadedDiffers();
        else if (what == "install")
            machine.do_download();
        // Transitions run from the event loop. Without this, the next step could still meet the
        // old state and be lost.
        QCoreApplication::processEvents();
    }
};

QString name_of(const QString &state)
{
    static const QMap<QString, QString> names{
        {"B1", "B1: No (DFU-SE) dev. conn."},
        {"B2", "B2: Conn. to (DFU-SE) dev. with diff. FW rev."},
        {"B3", "B3: Upgrading FW"},
        {"B4", "B4: Uploading and verifying FW"},
        {"B6", "B6: FW in dev. matches"},
        {"B7", "B7: FW in dev. differs"},
        {"B8", "B8: Invalid (DFU-SE) dev. conn."},
        {"B9", "B9: Conn. to (DFU-SE) dev. with Empty OTP."},
    };
    return names.value(state, state);
}

} // namespace

// QtTest runs a slot once for each row that its _data slot adds. Each row builds a Machine of its
// own, so no state, command or failure count carries over to the next.
class TestSmB : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void starts_in_B1_with_install_disabled();
    void roads_data();
    void roads();
    void guards_data();
    void guards();
    void do_download_data();
    void do_download();
    void judges_the_record_of_the_announced_unit_data();
    void judges_the_record_of_the_announced_unit();
    void trace_lines_data();
    void trace_lines();
    void check_failures_in_a_row_data();
    void check_failures_in_a_row();
};

void TestSmB::initTestCase()
{
    // Stays installed for all tests, so log_lines keeps growing until trace_lines() clears it.
    qInstallMessageHandler(collect);
}

void TestSmB::starts_in_B1_with_install_disabled()
{
    Machine m;
    QVERIFY(m.start());
    QCOMPARE(m.state(), name_of("B1"));
    QCOMPARE(m.emitted, QStringList{"UpgradeImpossible"});
    // Both are static members of SM_B and hold what the Machine passed to the constructor.
    QCOMPARE(SM_B::desired_ID, desired_type);
    QCOMPARE(SM_B::desired_revision, desired_revision);
}

void TestSmB::roads_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("final_state");
    QTest::addColumn<QStringList>("emitted");
    // The command the worker still holds at the end of the road. As its thread never runs, nothing
    // in the worker takes the command up.
    QTest::addColumn<int>("worker_command");

    // Here install leaves download in the worker, "gone" leads back to B1, and D3 then orders
    // upload_and_compare, which is the command found at the end.
    QTest::newRow("upgrade, then verified: B1 B2 B3 B1 B4 B6")
        << QStringList{"conn D2", "install", "gone", "conn D3", "matches"} << "B6"
        << QStringList{"UpgradeImpossible", "DeviceConnected", "UpgradePossible",
                       "DifferingRevision", "DoDownload",      "DownloadStarted",
                       "UpgradeImpossible", "DeviceConnected", "UploadingVerifying",
                       "FwMatches"}
        << int(SM_A::upload_and_compare);
    QTest::newRow("up to date but differs, install again: B1 B4 B7 B3")
        << QStringList{"conn D3", "differs", "install"} << "B3"
        << QStringList{"UpgradeImpossible", "DeviceConnected", "UploadingVerifying",
                       "UpgradePossible",   "FwDiffers",       "DoDownload",
                       "DownloadStarted"}
        << int(SM_A::download);
    QTest::newRow("up to date: verification ordered without a click")
        << QStringList{"conn D3"} << "B4"
        << QStringList{"UpgradeImpossible", "DeviceConnected", "UploadingVerifying"}
        << int(SM_A::upload_and_compare);
    // B4 reacts neither to the unit leaving nor to the next one: the D2 unit causes no second
    // DeviceConnected, and the compare command stays.
    QTest::newRow("verification is waited for, also when the unit goes")
        << QStringList{"conn D3", "gone", "conn D2"} << "B4"
        << QStringList{"UpgradeImpossible", "DeviceConnected", "UploadingVerifying"}
        << int(SM_A::upload_and_compare);
    QTest::newRow("revision differing in case only")
        << QStringList{"conn d3"} << "B2"
        << QStringList{"UpgradeImpossible", "DeviceConnected", "UpgradePossible",
                       "DifferingRevision"}
        << int(SM_A::none);
    QTest::newRow("no revision") << QStringList{"conn no revision"} << "B2"
                                 << QStringList{"UpgradeImpossible", "DeviceConnected",
                                                "UpgradePossible", "DifferingRevision"}
                                 << int(SM_A::none);
    QTest::newRow("other product, then unplugged: B8 B1")
        << QStringList{"conn other product", "gone"} << "B1"
        << QStringList{"UpgradeImpossible", "DeviceConnected", "InvalidProduct",
                       "UpgradeImpossible"}
        << int(SM_A::none);
    QTest::newRow("blank OTP area: B9, install stays off")
        << QStringList{"conn blank"} << "B9"
        << QStringList{"UpgradeImpossible", "DeviceConnected", "UpgradeImpossible",
                       "DifferingRevision"}
        << int(SM_A::none);
    // Even DeviceConnected is missing here: the machine announces a unit only once one of the
    // guards has let it through.
    QTest::newRow("record not read: stays in B1")
        << QStringList{"conn unread"} << "B1" << QStringList{"UpgradeImpossible"}
        << int(SM_A::none);
    QTest::newRow("replaced unit is judged from B1")
        << QStringList{"conn D2", "gone", "conn other product"} << "B8"
        << QStringList{"UpgradeImpossible", "DeviceConnected",   "UpgradePossible",
                       "DifferingRevision", "UpgradeImpossible", "DeviceConnected",
                       "InvalidProduct"}
        << int(SM_A::none);
    // Going back to B1 takes the command away again, so the download ordered for this unit cannot
    // start on the next one plugged in.
    QTest::newRow("download given, unit gone before it ran: command dropped")
        << QStringList{"conn D2", "install", "gone"} << "B1"
        << QStringList{"UpgradeImpossible", "DeviceConnected", "UpgradePossible",
                       "DifferingRevision", "DoDownload",      "DownloadStarted",
                       "UpgradeImpossible"}
        << int(SM_A::none);
}

void TestSmB::roads()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, final_state);
    QFETCH(QStringList, emitted);
    QFETCH(int, worker_command);

    Machine m;
    QVERIFY(m.start());
    {
        // Keeps the lines printed by the guards out of the test report. The block ends before the
        // comparisons, so that their failure messages reach the real output.
        StdoutCapture guard_lines;
        for (const QString &step : steps)
            m.step(step);
    }
    QTRY_COMPARE(m.state(), name_of(final_state));
    QCOMPARE(m.emitted, emitted);
    QCOMPARE(int(m.worker.get_command()), worker_command);
    // In B1 the machine must have forgotten the last unit. The two records are compared by their
    // text form.
    if (final_state == "B1")
        QCOMPARE(QString(m.machine.device_info), QString(DFU::DeviceInfo()));
}

void TestSmB::guards_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("next"); // what the front ends do with the same unit

    // 140 is 0x8C in decimal. The type check prints one such line each time it is asked, so the
    // number of lines shows how far the search went: none for B9, one for B8, two for B2 and three
    // for B4.
    const QString valid_8c = "device_has_valid_type(140): valid 1, device_type: 140";

    // Tried in order; the first that holds wins, later ones are not asked.
    const int refuse = int(Upgrade::Next::refuse);
    QTest::newRow("blank OTP area wins over the wrong type") << "blank"
                                                             << "B9" << QStringList{} << refuse;
    QTest::newRow("other product")
        << "other product"
        << "B8" << QStringList{"device_has_valid_type(140): valid 1, device_type: 4"} << refuse;
    QTest::newRow("other revision")
        << "D2"
        << "B2" << QStringList{valid_8c, valid_8c} << int(Upgrade::Next::offer_write);
    QTest::newRow("desired revision")
        << "D3"
        << "B4" << QStringList{valid_8c, valid_8c, valid_8c} << int(Upgrade::Next::verify);
    QTest::newRow("not read, not blank: none holds")
        << "unread"
        << "B1"
        << QStringList{"device_has_valid_type(140): valid 0, device_type: 0",
                       "device_has_valid_type(140): valid 0, device_type: 0"}
        << refuse;
}

void TestSmB::guards()
{
    QFETCH(QString, kind);
    QFETCH(QString, target);
    QFETCH(QStringList, lines);
    QFETCH(int, next);

    Machine m;
    QVERIFY(m.start());
    StdoutCapture out;
    m.connect_unit(record(kind));
    QCoreApplication::processEvents();
    // Read before any comparison, since this also gives standard output back to the test report.
    const QStringList written = out.lines();
    QTRY_COMPARE(m.state(), name_of(target));
    QCOMPARE(written, lines);
    // The window and the front ends read one table: the same unit leads to the same step.
    QCOMPARE(int(Upgrade::next_step(Upgrade::judge(record(kind), desired_type, desired_revision))),
             next);
}

void TestSmB::do_download_data()
{
    // Only B2 and B7 accept an install and move to B3. In the other rows before and after are the
    // same.
    QTest::addColumn<QStringList>("road");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    QTest::newRow("B1") << QStringList{} << "B1"
                        << "B1";
    QTest::newRow("B2") << QStringList{"conn D2"} << "B2"
                        << "B3";
    // A second install during an upgrade changes nothing and announces no second start.
    QTest::newRow("B3") << QStringList{"conn D2", "install"} << "B3"
                        << "B3";
    QTest::newRow("B4") << QStringList{"conn D3"} << "B4"
                        << "B4";
    QTest::newRow("B6") << QStringList{"conn D3", "matches"} << "B6"
                        << "B6";
    QTest::newRow("B7") << QStringList{"conn D3", "differs"} << "B7"
                        << "B3";
    QTest::newRow("B8") << QStringList{"conn other product"} << "B8"
                        << "B8";
    // A standard build never writes a unit whose product record is blank.
    QTest::newRow("B9") << QStringList{"conn blank"} << "B9"
                        << "B9";
}

void TestSmB::do_download()
{
    QFETCH(QStringList, road);
    QFETCH(QString, before);
    QFETCH(QString, after);

    Machine m;
    QVERIFY(m.start());
    {
        StdoutCapture guard_lines;
        for (const QString &step : road)
            m.step(step);
    }
    QTRY_COMPARE(m.state(), name_of(before));
    // Remembered because an install that is not taken must leave the command as it was: in B4 and
    // B6 that is still upload_and_compare.
    const SM_A::Command command = m.worker.get_command();
    // Drops the signals of the road, so that only those caused by the install are compared.
    m.emitted.clear();

    m.step("install");
    QTRY_COMPARE(m.state(), name_of(after));
    // The window starts the upgrade bar on DownloadStarted: only for a download taken.
    const QStringList expected = after == "B3" && before != "B3"
                                     ? QStringList{"DoDownload", "DownloadStarted"}
                                     : QStringList{"DoDownload"};
    QCOMPARE(m.emitted, expected);
    QCOMPARE(m.worker.get_command(), after == before ? command : SM_A::download);
}

void TestSmB::judges_the_record_of_the_announced_unit_data()
{
    QTest::addColumn<QString>("announced_kind");
    QTest::addColumn<QString>("later_kind");
    QTest::addColumn<QString>("target");

    // The rows tell the two records apart by the final state. Judging the later record would leave
    // the first row in B1 instead of B2 and send the second to B8 instead of B4.
    QTest::newRow("unit gone, record reset") << "D2"
                                             << "unread"
                                             << "B2";
    QTest::newRow("next unit being read") << "D3"
                                          << "other product"
                                          << "B4";
}

void TestSmB::judges_the_record_of_the_announced_unit()
{
    QFETCH(QString, announced_kind);
    QFETCH(QString, later_kind);
    const DFU::DeviceInfo announced = record(announced_kind);
    const DFU::DeviceInfo worker_holds_later = record(later_kind);
    QFETCH(QString, target);

    Machine m;
    QVERIFY(m.start());
    StdoutCapture guard_lines;
    // The worker thread moves on before the queued signal reaches the machine.
    SM_A *worker = &m.worker;
    // Emitting from another thread makes Qt queue the delivery to objects of this one. The join
    // ensures that the worker already holds the later record when the event loop first runs.
    std::thread([worker, announced, worker_holds_later] {
        worker->device_info = announced;
        emit worker->sig_DevConn();
        worker->device_info = worker_holds_later;
    }).join();
    const bool judged = QTest::qWaitFor([&m] { return m.state() != name_of("B1"); }, 5000);
    // Called only to restore standard output before a check can fail and print; the lines
    // themselves are not needed.
    guard_lines.lines();
    QVERIFY(judged);

    QTRY_COMPARE(m.state(), name_of(target));
    QCOMPARE(QString(m.machine.device_info), QString(announced));
}

void TestSmB::trace_lines_data()
{
    // The inner quotes are part of the logged messages. Signals sent on entering a state are
    // traced before its "entered" line.
    QTest::addColumn<QStringList>("road");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("B1 to B2")
        << QStringList{"conn D2"}
        << QStringList{"Device connected with:", "\"SM_B: /sig_DeviceConnected\"",
                       "\"SM_B: /sig_UpgradePossible\"", "\"SM_B: /sig_DifferingRevision\"",
                       "\"SM_B: entered B2: Conn. to (DFU-SE) dev. with diff. FW rev.\""};
    QTest::newRow("B1 to B9")
        << QStringList{"conn blank"}
        << QStringList{"Device connected with:", "\"SM_B: /sig_DeviceConnected\"",
                       "\"SM_B: /sig_UpgradeImpossible\"", "\"SM_B: /sig_DifferingRevision\"",
                       "\"SM_B: entered B9: Conn. to (DFU-SE) dev. with Empty OTP.\""};
    // The click itself is traced, but no "entered" line follows it because B8 is not left.
    QTest::newRow("install where it changes nothing")
        << QStringList{"conn other product", "install"}
        << QStringList{"Device connected with:", "\"SM_B: /sig_DeviceConnected\"",
                       "\"SM_B: /sig_InvalidProduct\"",
                       "\"SM_B: entered B8: Invalid (DFU-SE) dev. conn.\"",
                       "\"SM_B: /sig_DoDownload\""};
    // DownloadStarted has no line of its own here, although roads() finds it emitted on the same
    // steps.
    QTest::newRow("download, unit gone, up to date, verified")
        << QStringList{"conn D2", "install", "gone", "conn D3", "matches"}
        << QStringList{"Device connected with:",
                       "\"SM_B: /sig_DeviceConnected\"",
                       "\"SM_B: /sig_UpgradePossible\"",
                       "\"SM_B: /sig_DifferingRevision\"",
                       "\"SM_B: entered B2: Conn. to (DFU-SE) dev. with diff. FW rev.\"",
                       "\"SM_B: /sig_DoDownload\"",
                       "\"SM_B: entered B3: Upgrading FW\"",
                       "\"SM_B: /sig_UpgradeImpossible\"",
                       "\"SM_B: entered B1: No (DFU-SE) dev. conn.\"",
                       "Device connected with:",
                       "\"SM_B: /sig_DeviceConnected\"",
                       "\"SM_B: /sig_UploadingVerifying\"",
                       "\"SM_B: entered B4: Uploading and verifying FW\"",
                       "\"SM_B: /sig_FwMatches\"",
                       "\"SM_B: entered B6: FW in dev. matches\""};
}

void TestSmB::trace_lines()
{
    QFETCH(QStringList, road);
    QFETCH(QStringList, lines);

    Machine m;
    log_lines.clear();
    // Switched on before the start, so that the first entry into B1 is traced too.
    m.machine.enable_debug_output();
    QCOMPARE(log_lines, QStringList{"SM_B: Add connections to show emitted signals"});
    QVERIFY(m.start());
    QCOMPARE(log_lines.mid(1), (QStringList{"\"SM_B: /sig_UpgradeImpossible\"",
                                            "\"SM_B: entered B1: No (DFU-SE) dev. conn.\""}));

    log_lines.clear();
    {
        StdoutCapture guard_lines;
        for (const QString &step : road)
            m.step(step);
    }
    QStringList seen;
    for (const QString &line : log_lines) {
        // The connect line is reduced to its fixed beginning, so that the text of the record does
        // not matter. Messages that are neither this nor a SM_B line are skipped.
        if (line.startsWith("Device connected with:"))
            seen << "Device connected with:";
        else if (line.startsWith("\"SM_B: "))
            seen << line;
    }
    QCOMPARE(seen, lines);
}

void TestSmB::check_failures_in_a_row_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("failures");

    // One full round for the same unit: install leads from B7 to B3, "gone" to B1, the unit's
    // return to B4 and the new difference back to B7, which adds one failure.
    const QStringList differs_again{"install", "gone", "conn D3@X", "differs"};
    QTest::newRow("one difference") << QStringList{"conn D3@X", "differs"} << 1;
    // One difference and two more rounds: 1 + 1 + 1 = 3.
    QTest::newRow("the same unit differs three times")
        << (QStringList{"conn D3@X", "differs"} + differs_again + differs_again) << 3;
    QTest::newRow("a match ends the run")
        << (QStringList{"conn D3@X", "differs"} + differs_again +
            QStringList{"install", "gone", "conn D3@X", "matches"})
        << 0;
    // The count belongs to a serial: the difference on X gives 1, and the one on Y starts again at
    // 1 instead of reaching 2.
    QTest::newRow("another unit starts afresh")
        << QStringList{"conn D3@X", "differs", "gone", "conn D3@Y", "differs"} << 1;
    // Y is never verified, as D2 leads to B2, yet its connection alone ends the run of X. When X
    // comes back it waits in B4 with a count of 0.
    QTest::newRow("another unit in between, then the first again")
        << QStringList{"conn D3@X", "differs", "gone", "conn D2@Y", "gone", "conn D3@X"} << 0;
}

void TestSmB::check_failures_in_a_row()
{
    QFETCH(QStringList, steps);
    QFETCH(int, failures);

    Machine m;
    QVERIFY(m.start());
    {
        StdoutCapture guard_lines;
        for (const QString &step : steps)
            m.step(step);
    }
    QCOMPARE(m.machine.check_failures_in_a_row, failures);
}

QTEST_GUILESS_MAIN(TestSmB)
#include "tst_sm_b.moc"
