// What the window shows for each road of reports, from the presenter alone: no window, no
// worker, no state machine.
#include "control/sm_a.h"
#include "gui/status_presenter.h"
#include "settings/settings.h"

#include <QtTest>

namespace
{

// Checks a StatusPresenter by table. Each row is a list of reports written as short strings, which
// a small interpreter turns into direct calls on a new presenter. Three recorders connected to its
// signals keep the last status, button and bar sent, and these are compared with the row and then
// with the presenter's own getters. The order of reports in a row matters, since many rows test
// which of two reports wins. Small helpers build the unit, name the problem and turn the bar into
// comparable text.
const QString serial = QStringLiteral("3276365C3433");

// With the default arguments this is a readable unit with revision D2. The blank flag drives two
// opposite fields, so a blank record is also not valid. The type goes both into the product record
// and into device_type, so the two agree.
DFU::DeviceInfo unit(int type, const QString &revision = QStringLiteral("D2"), bool blank = false)
{
    DFU::DeviceInfo info;
    info.valid = true;
    // Units built here share this serial, so a second connect in a row stands for the same unit
    // coming back, for example as D3 after a write.
    info.serial = serial;
    info.OTP_info.valid = !blank;
    info.OTP_info.blank = blank;
    info.OTP_info.product.type = Device::Type(type);
    info.device_type = Device::Type(type);
    info.FW_revision = revision;
    return info;
}

// Turns a bar into one string, so that a row can state it in a single column. A hidden bar gives
// only "hidden", whatever text it still carries; roads() adds the one leftover text that the rows
// look at.
QString bar_text(const StatusPresenter::Bar &bar)
{
    switch (bar.mode) {
    case StatusPresenter::Bar::hidden:
        return QStringLiteral("hidden");
    case StatusPresenter::Bar::running:
        return QStringLiteral("running %1 %2 s").arg(bar.text).arg(bar.duration_s);
    case StatusPresenter::Bar::fixed:
        // The percent goes in first and the text second, so 40 with "Upgrading firmware: 40 %"
        // reads "40 % Upgrading firmware: 40 %". The lone percent sign is followed by a space and
        // is not a placeholder.
        return QStringLiteral("%1 % %2").arg(bar.percent).arg(bar.text);
    }
    return QString();
}

// Maps the name in a "problem" step to the presenter's code for it.
int problem_named(const QString &name)
{
    if (name == "no_access")
        return SM_A::no_access;
    if (name == "several_units")
        return SM_A::several_units;
    if (name == "run_hung")
        return SM_A::run_hung;
    if (name == "unreadable_unit")
        return SM_A::unreadable_unit;
    if (name == "read_protected_unit")
        return SM_A::read_protected_unit;
    if (name == "earlier_write")
        return SM_A::earlier_write;
    if (name == "other_program")
        return SM_A::other_program;
    // The row for an ended earlier write relies on this with "no_problem". Any other name not
    // listed above ends here too, without a failure, so a new problem needs its own line before a
    // row uses it.
    return SM_A::no_problem;
}

} // namespace

// Qt Test pairs roads_data() with roads() by name and runs roads() once for each row, so no
// presenter state passes from one row to the next.
class TestStatusPresenter : public QObject
{
    Q_OBJECT

  private slots:
    // A row is one road: the reports in order ("name" or "name:argument"), and what the
    // window then shows. The unit is an R6 with revision D2 unless a report names another.
    void roads_data()
    {
        QTest::addColumn<QString>("helper");     // why dfu-util cannot run, if it cannot
        QTest::addColumn<QStringList>("steps");  // the reports
        QTest::addColumn<QStringList>("status"); // all of these are in the status line
        QTest::addColumn<bool>("button");
        QTest::addColumn<QString>("bar");

        // Shared beginnings of the rows. This one ends with the install offered for a D2 unit and
        // the button enabled by "possible"; a change here alters every row that builds on it.
        const QStringList offered{"impossible", "idle", "connect", "possible", "offer"};
        const QStringList writing = offered + QStringList{"start", "writing"};
        // The unit comes with D3 and is verified. No "possible" is in this list, so the button
        // stays off unless a row adds it.
        const QStringList checking{"impossible", "idle", "connect:D3", "verify"};
        const QString none;

        QTest::newRow("no unit: the note")
            << none << QStringList{"impossible", "idle"}
            << QStringList{"Note: If there is no connection, press and hold left knob"} << false
            << "hidden";
        QTest::newRow("another revision: install offered")
            << none << offered << QStringList{"Connected to R6 or R6X with firmware version D2"}
            << true << "hidden";
        // The last "impossible" is what turns the button off. The progress rows below leave it out
        // and expect the button still on: it follows that report, not the start of the write.
        QTest::newRow("writing: the bar runs, keep the unit connected")
            << none << writing + QStringList{"impossible"}
            << QStringList{"The firmware is being written to the R6 or R6X."} << false
            << "running Upgrading firmware 100 s";
        QTest::newRow("progress: percent and the time left the session estimates")
            << none << writing + QStringList{"progress:10@-1", "progress:40@60"}
            << QStringList{"being written"} << true
            << "40 % Upgrading firmware: 40 %, about 60 s left";
        // The 60 s of the first progress must not linger: a time of -1 drops the time from the
        // text again.
        QTest::newRow("progress: no time while the estimate has none")
            << none << writing + QStringList{"progress:40@60", "progress:45@-1"}
            << QStringList{"being written"} << true << "45 % Upgrading firmware: 45 %";
        // "idle" alone would show the note about the left knob, as in the first row. After a write
        // the request to reconnect must outlast it.
        QTest::newRow("written: the unit has left; reconnect it holding the knob")
            << none << writing + QStringList{"written", "impossible", "idle"}
            << QStringList{"The firmware is written. To check it, disconnect the unit"} << false
            << "100 % Written: reconnect to check";
        QTest::newRow("written unit back: the bar of its return goes")
            << none << writing + QStringList{"written", "impossible", "idle", "connect:D3"}
            << QStringList{"R6 or R6X"} << false << "hidden";
        // "written" is reported after a failed write too, so it marks the end of the write, not
        // its success. The failure reported just before must keep the status.
        QTest::newRow("write failed, unit away: reconnect, then try again")
            << none << writing + QStringList{"write_failed", "written", "impossible", "idle"}
            << QStringList{"The upgrade of the R6 or R6X did not complete. Reconnect the unit"}
            << false << "hidden";
        // A differing check alone would say that the firmware does not match. After a failed write
        // the message about the write stays, and "possible" enables the button again.
        QTest::newRow("write failed, unit back: click to try again")
            << none << writing + QStringList{"write_failed", "written", "impossible", "idle",
                                             "connect:D3",   "verify",  "differ:1",   "possible"}
            << QStringList{"The upgrade of the R6 or R6X did not complete. Click the button"}
            << true << "hidden FW differs";
        // Read from the unit, drawn as it is: no mark-up of its own in the rich-text status.
        QTest::newRow("a revision with mark-up: shown as text")
            << none
            << QStringList{"impossible", "idle", "connect:<s>D2</s><br><b>OK</b>", "possible",
                           "offer"}
            << QStringList{"with firmware version "
                           "&lt;s&gt;D2&lt;/s&gt;&lt;br&gt;&lt;b&gt;OK&lt;/b&gt;"}
            << true << "hidden";
        // The empty last part of the problem step makes its idle flag false, the same as "busy".
        QTest::newRow("a second unit during the write: the first one's ending stays")
            << none
            << writing + QStringList{"write_failed", "written", "impossible", "idle",
                                     "problem:several_units:"}
            << QStringList{"The upgrade of the R6 or R6X did not complete. Reconnect the unit"}
            << false << "hidden";
        QTest::newRow("a second unit after a whole write: reconnect to check stays")
            << none
            << writing + QStringList{"written", "impossible", "idle", "problem:several_units:"}
            << QStringList{"The firmware is written. To check it, disconnect the unit"} << false
            << "100 % Written: reconnect to check";
        // The second report carries "no_problem" as its detail, yet the text must still name unit
        // earlier_write. The presenter therefore has to keep the unit from the first report.
        QTest::newRow("an earlier program's write has ended: how to have it checked")
            << none
            << QStringList{"impossible", "idle", "problem:earlier_write:idle",
                           "problem:no_problem:idle"}
            << QStringList{"An earlier program has written unit earlier_write. To check it, "
                           "disconnect the unit"}
            << false << "hidden";
        QTest::newRow("write failed, its unit checked: no bar of a check")
            << none << writing + QStringList{"write_failed", "written",    "impossible",
                                             "idle",         "connect:D3", "verify"}
            << QStringList{"did not complete"} << false << "hidden";
        QTest::newRow("verified: done")
            << none << checking + QStringList{"match"}
            << QStringList{"Connected to R6 or R6X with firmware version D3"} << false
            << "100 % Done. Disconnect USB cable.";
        QTest::newRow("verification differs: install again")
            << none << checking + QStringList{"differ:1", "possible"}
            << QStringList{"The firmware in the R6 or R6X does not match. Click the button"} << true
            << "hidden FW differs";
        // The machine offers the install first; a read that failed takes it back: the unit
        // is checked again when reconnected, never written for it.
        QTest::newRow("read-back failed: dfu-util's words, read as they are; not rewritten")
            << none
            << checking + QStringList{"check_failed:<b>returned -1</b>", "possible", "differ:1"}
            << QStringList{"could not be checked", "&lt;b&gt;returned -1&lt;/b&gt;",
                           "Reconnect the unit while holding the left knob to check it again"}
            << false << "hidden FW differs";
        // The same count of 3 has two wordings: after "check_failed" the unit could not be read
        // back, and without it the firmware did not match. Only the second leaves the button on.
        QTest::newRow("third failed read-back: may be faulty, contact service")
            << none << checking + QStringList{"check_failed:returned -1", "possible", "differ:3"}
            << QStringList{"could not be read back 3 times in a row: the unit may be faulty.",
                           "Please contact service."}
            << false << "hidden FW differs";
        // The same failed read-back leaves the button off when no write failed before it. Here the
        // incomplete write outranks it, so the install is offered again.
        QTest::newRow("read-back failed after a write that did not complete: try again")
            << none << writing + QStringList{"write_failed",
                                             "written",
                                             "impossible",
                                             "idle",
                                             "connect:D3",
                                             "verify",
                                             "check_failed:returned -1",
                                             "possible",
                                             "differ:1"}
            << QStringList{"did not complete. Click the button"} << true << "hidden FW differs";
        QTest::newRow("third differing verification: may be faulty")
            << none << checking + QStringList{"differ:3", "possible"}
            << QStringList{"did not match 3 times in a row: the unit may be faulty."} << true
            << "hidden FW differs";
        // The third part of a connect step is the type in hexadecimal, the second the revision.
        QTest::newRow("another product: named")
            << none << QStringList{"idle", "connect:B7:0x2B", "refuse"}
            << QStringList{"This tool upgrades R6 or R6X units; the connected unit is a K5."}
            << false << "hidden";
        QTest::newRow("unknown product")
            << none << QStringList{"idle", "connect:D2:0xFE", "refuse"}
            << QStringList{"of a product it does not know"} << false << "hidden";
        // The offer comes before the blank report, which must take it back.
        QTest::newRow("blank record: contact service")
            << none << QStringList{"idle", "connect:blank", "offer", "blank"}
            << QStringList{"empty product record and cannot be upgraded"} << false << "hidden";
        QTest::newRow("no access, seen while idle")
            << none << QStringList{"impossible", "idle", "problem:no_access:idle"}
            << QStringList{"A unit is connected, but this user may not open it."} << false
            << "hidden";
        QTest::newRow("read-protected unit: contact service, no reconnect")
            << none << QStringList{"impossible", "idle", "problem:read_protected_unit:idle"}
            << QStringList{"The connected unit is read-protected and cannot be upgraded with this "
                           "tool.",
                           "Please contact service."}
            << false << "hidden";
        QTest::newRow("a problem seen while a unit is served waits for the idle state")
            << none << offered + QStringList{"problem:several_units:busy"}
            << QStringList{"Connected to R6 or R6X with firmware version D2"} << true << "hidden";
        // The problem arrives while busy and is held back at first. Once idle, its reason must win
        // over the text of the failed write.
        QTest::newRow("a hung write: the bar goes, the reason stays")
            << none
            << writing + QStringList{"problem:run_hung:busy", "write_failed", "written",
                                     "impossible", "idle"}
            << QStringList{"A USB operation did not finish and was stopped (run_hung)."} << false
            << "hidden";
        // The detail is the unit's serial; here it is the problem's name.
        QTest::newRow("a write of an ended program still runs: wait, keep the unit connected")
            << none << QStringList{"impossible", "idle", "problem:earlier_write:idle"}
            << QStringList{"A write started earlier is still running on unit earlier_write.",
                           "do not disconnect the unit"}
            << false << "hidden";
        QTest::newRow("another program has the unit: left alone")
            << none << QStringList{"impossible", "idle", "problem:other_program:idle"}
            << QStringList{"Unit other_program is being handled by another program."} << false
            << "hidden";
        // The reason is given to the constructor, and a later bus problem must not replace it.
        QTest::newRow("helper cannot run: its reason, whatever the bus says")
            << "no place to run it" << QStringList{"impossible", "idle", "problem:no_access:idle"}
            << QStringList{"This tool cannot run its USB helper: no place to run it"} << false
            << "hidden";
        // "possible" had enabled the button, so the stop itself has to turn it off.
        QTest::newRow("Escape while idle: stopped")
            << none << offered + QStringList{"stop"}
            << QStringList{"Device handling has stopped. You can close the window now (Ctrl+Q).",
                           "To serve a unit again, start the tool again."}
            << false << "hidden";
        QTest::newRow("stopped: nothing new is shown")
            << none << QStringList{"idle", "stop", "connect", "offer", "idle"}
            << QStringList{"Device handling has stopped."} << false << "hidden";
        // The argument tells the presenter that a write is still going on, so later progress and
        // its end are still taken in, unlike in the row above.
        QTest::newRow("Escape during a write: it ends, written but not checked")
            << none << writing + QStringList{"stop:writing", "progress:50@1000", "written"}
            << QStringList{"The firmware is written, but not checked."} << false
            << "100 % Written, not checked";
        QTest::newRow("Escape during a write that fails: upgrade again at the next start")
            << none << writing + QStringList{"stop:writing", "write_failed", "written"}
            << QStringList{"did not complete. Device handling has stopped."} << false << "hidden";
    }

    void roads()
    {
        QFETCH(QString, helper);
        QFETCH(QStringList, steps);

        StatusPresenter presenter(Settings::make_GUI(":resources/settings_GUI.json"),
                                  Device::Type(0x8C), helper);
        // What a window would show: the presenter's last word on each.
        QString shown_status;
        // Starts as off because a row may never cause a button signal; the getter must then report
        // off as well.
        bool shown_button = false;
        StatusPresenter::Bar shown_bar;
        // Lambdas connected this way run inside the emitting call, so the recorded values are
        // current after each report and no event loop is needed.
        connect(&presenter, &StatusPresenter::status_changed,
                [&](const QString &text) { shown_status = text; });
        connect(&presenter, &StatusPresenter::button_changed,
                [&](bool enabled) { shown_button = enabled; });
        connect(&presenter, &StatusPresenter::bar_changed,
                [&](const StatusPresenter::Bar &bar) { shown_bar = bar; });

        // Later reports carry the unit of the latest connect step; this one serves until there is
        // one.
        DFU::DeviceInfo info = unit(0x8C);
        for (const QString &step : steps) {
            const QStringList part = step.split(':');
            const QString name = part.front();
            // value() gives an empty string for a part that is absent, so a bare "connect" needs
            // no special case.
            const QString arg = part.value(1);
            if (name == "impossible" || name == "possible") {
                presenter.upgrade_possible(name == "possible");
            } else if (name == "idle") {
                presenter.idle();
            } else if (name == "connect") {
                // "connect:B7:0x2B" gives type 0x2B with revision B7, and "connect:D3" gives type
                // 0x8C with D3. A blank unit has type 0 and no revision.
                info = arg == "blank" ? unit(0x00, QString(), true)
                                      : unit(part.value(2, "0x8C").toInt(nullptr, 16),
                                             arg.isEmpty() ? QStringLiteral("D2") : arg);
                presenter.unit_connected(info);
            } else if (name == "offer") {
                presenter.upgrade_offered(info);
            } else if (name == "refuse") {
                presenter.refused(info);
            } else if (name == "blank") {
                presenter.blank_record(info);
            } else if (name == "start") {
                presenter.download_started(info);
            } else if (name == "writing") {
                presenter.writing();
            } else if (name == "progress") {
                // "40@60" becomes 40 percent and 60 seconds; "45@-1" passes -1, for no estimate.
                presenter.progress(arg.section('@', 0, 0).toInt(), arg.section('@', 1).toInt());
            } else if (name == "write_failed") {
                presenter.write_failed(info);
            } else if (name == "written") {
                presenter.written(info);
            } else if (name == "verify") {
                presenter.verifying();
            } else if (name == "match") {
                presenter.matches(info);
            } else if (name == "differ") {
                presenter.differs(info, arg.toInt());
            } else if (name == "check_failed") {
                // Takes all that follows the first colon, so a reason with colons of its own
                // arrives whole, where arg would be cut at the next one.
                presenter.check_failed(step.section(':', 1));
            } else if (name == "problem") {
                // The name serves as the detail too, which is why the rows expect texts such as
                // "unit earlier_write" and "(run_hung)".
                presenter.bus_problem(problem_named(arg), arg, part.value(2) == "idle");
            } else if (name == "stop") {
                presenter.stopped(arg == "writing");
            } else {
                // Ends the row at once, so a misspelt step cannot pass as a report that changed
                // nothing.
                QFAIL(qPrintable("no such report: " + step));
            }
        }

        QFETCH(QStringList, status);
        // Each entry need only occur somewhere in the status, so a row can name just the words
        // that matter to it.
        for (const QString &words : status)
            QVERIFY2(shown_status.contains(words), qPrintable(shown_status));
        QTEST(shown_button, "button");
        QString bar = bar_text(shown_bar);
        // "FW differs" left in a hidden bar is part of what is checked, so it is added here: such
        // a bar reads "hidden FW differs". Any other leftover text still reads "hidden".
        if (shown_bar.mode == StatusPresenter::Bar::hidden && shown_bar.text == "FW differs")
            bar += " FW differs";
        QTEST(bar, "bar");
        // What it says it shows is what it sent.
        QCOMPARE(presenter.status(), shown_status);
        QCOMPARE(presenter.button(), shown_button);
        QVERIFY(presenter.bar() == shown_bar);
    }
};

// Runs with a core application only, so the presenter must work without widgets or a screen.
QTEST_GUILESS_MAIN(TestStatusPresenter)
#include "tst_status_presenter.moc"
