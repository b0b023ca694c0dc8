// The whole program in simulator mode against the simulator's prepared units: what
// the window shows and what the log records, from start to the end of each road.

#include "app_session.h"

#include <QtTest>

namespace
{

// Expected word for word as the status text in the row without a unit.
const QString no_unit_note =
    "Note: If there is no connection, press and hold left knob while connecting cable.";

// Generous: the simulated transfers run at the speed of the real unit.
constexpr int road_timeout_ms = 30000;

} // namespace

class TestUpgradeFlow : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips every test of this class, so a machine without bash reports
        // no failures.
        if (QStandardPaths::findExecutable("bash").isEmpty())
            QSKIP("the simulator script needs bash");
    }

    void upgrade_offered_and_carried_out()
    {
        AppSession s;
        QVERIFY(s.setup_config("needs_upgrade"));
        s.start({"-s"});

        // The offer appears only after the unit has been read, so the test polls the window
        // instead of asking once.
        QTRY_VERIFY_WITH_TIMEOUT(s.current().install, road_timeout_ms);
        WindowReport r = s.ask();
        QCOMPARE(r.status, QString("Connected to R6 or R6X with firmware version D2"));
        // No progress is shown before the click.
        QVERIFY(!r.bar);

        s.send("click");
        // This state passes by, so it has to be caught while the write is running. Text and bar
        // are tested on the same report; two separate waits could each match at a different
        // moment.
        QTRY_VERIFY_WITH_TIMEOUT(s.current().format.startsWith("Upgrading firmware") &&
                                     s.current().bar,
                                 road_timeout_ms);
        QTRY_VERIFY_WITH_TIMEOUT(s.current().format == "Done. Disconnect USB cable.",
                                 road_timeout_ms);
        // Asked afresh, because r still holds the report from before the click.
        r = s.ask();
        QVERIFY(r.bar);
        QVERIFY(r.bar_full());
        QCOMPARE(r.status, QString("Connected to R6 or R6X with firmware version D3"));

        // Written, read again (a second read of the unit), then verified.
        const QString missing =
            s.missing_in_order({"Install clicked", "/sig_DoDownload", "/sig_FwDownloading",
                                "/sig_FwDownloaded", "/sig_DevConn", "/sig_UploadingVerifying",
                                "/sig_FwUploading", "/sig_FwUploadedMatches", "/sig_FwMatches"});
        QVERIFY2(missing.isEmpty(), qPrintable(missing + " not in order in:\n" + s.log_text()));
        // The search begins at the end of the write, so a connection logged before it cannot count
        // as the second read.
        QVERIFY(s.find("/sig_DevConn", s.find("/sig_FwDownloaded")) > 0);
    }

    // Roads that need no click; each ends in a state the window shows for good.
    void road_without_click_data()
    {
        QTest::addColumn<QString>("config");
        // The window is asked only once this text is in the log, since an earlier answer could
        // show a passing state.
        QTest::addColumn<QString>("end_of_road"); // log text that marks the end
        QTest::addColumn<bool>("install");
        QTest::addColumn<bool>("bar");
        QTest::addColumn<QString>("format"); // checked when the bar shows or is named
        QTest::addColumn<QString>("status");

        QTest::newRow("up to date: verified by itself")
            << "up_to_date"
            << "/sig_FwMatches" << false << true << "Done. Disconnect USB cable."
            << "Connected to R6 or R6X with firmware version D3";
        QTest::newRow("flash differs: bar hidden, install offered again")
            << "up_to_date_flash_differs"
            << "/sig_FwDiffers" << true << false << "FW differs"
            << "The firmware in the R6 or R6X does not match. Click the button to install it "
               "again.";
        // This row and the next wait for a text that is not a signal name. The bar stays hidden in
        // both, and its format still holds the placeholder that a user should never see.
        QTest::newRow("other product: install disabled")
            << "other_product"
            << "B8: Invalid" << false << false << "This text should not be visible!"
            << "This tool upgrades R6 or R6X units; the connected unit is a K5.";
        QTest::newRow("blank OTP area: install disabled")
            << "blank_otp"
            << "B9: Conn." << false << false << "This text should not be visible!"
            << "The connected unit has an empty product record and cannot be upgraded with this "
               "tool. Please contact service.";
        QTest::newRow("no unit: the note") << "no_unit"
                                           << "/sig_NoDevConn" << false << false
                                           << "This text should not be visible!" << no_unit_note;
    }

    void road_without_click()
    {
        QFETCH(QString, config);
        QFETCH(QString, end_of_road);
        QFETCH(bool, install);
        QFETCH(bool, bar);
        QFETCH(QString, format);
        QFETCH(QString, status);

        // Every row gets a session of its own, so no row starts from the state another one left.
        AppSession s;
        QVERIFY(s.setup_config(config));
        s.start({"-s"});
        // On a timeout the failure message is the whole log, which shows how far the program came.
        QTRY_VERIFY2_WITH_TIMEOUT(s.logged(end_of_road), qPrintable(s.log_text()), road_timeout_ms);

        const WindowReport r = s.ask();
        QVERIFY(r.received);
        QCOMPARE(r.install, install);
        QCOMPARE(r.bar, bar);
        QCOMPARE(r.format, format);
        QCOMPARE(r.status, status);
        // A visible bar must also be full, as these rows check finished states only.
        if (bar)
            QVERIFY(r.bar_full());
        // The rule common to all rows: without a click nothing is written, not even when the flash
        // differs and the install is offered.
        QVERIFY(!s.logged("/sig_FwDownloading"));
    }
};

QTEST_GUILESS_MAIN(TestUpgradeFlow)
#include "tst_upgrade_flow.moc"
