// The whole program in real-device mode: its own extracted dfu-util, nothing
// replaced but libusb, against virtual units. The program is started once;
// each test plugs its own units into the same bus.
#include "history_rows.h"
#include "vdfu_harness.h"

#include "app/entry.h"
#include "app/simulator.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/product.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "history/local_store.h"

#include <QAbstractState>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QtTest>

using namespace vdfu_harness;

namespace
{

const QString done_text = QStringLiteral("Done. Disconnect USB cable.");

// States are named "B1: ...", "B2: ..." and so on.
bool in_state(const char *name)
{
    if (!sm_B)
        return false;
    for (QAbstractState *s : sm_B->configuration())
        if (s->objectName().startsWith(QLatin1String(name) + QLatin1Char(':')))
            return true;
    return false;
}

bool install_enabled()
{
    return mainWindow && mainWindow->install_button && mainWindow->install_button->isEnabled();
}

QString bar_format()
{
    return mainWindow && mainWindow->progress_bar ? mainWindow->progress_bar->format() : QString();
}

// What the user reads on the bar and in the status line.
QString bar_text()
{
    return mainWindow && mainWindow->progress_bar ? mainWindow->progress_bar->text() : QString();
}

int bar_value()
{
    return mainWindow && mainWindow->progress_bar ? mainWindow->progress_bar->value() : -1;
}

bool bar_visible()
{
    return mainWindow && mainWindow->progress_bar && mainWindow->progress_bar->isVisible();
}

QString status()
{
    return mainWindow && mainWindow->status_label ? mainWindow->status_label->accessibleName()
                                                  : QString();
}

} // namespace

class TestVdfuProgram : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void older_revision_is_installed_and_verified_data();
    void older_revision_is_installed_and_verified();
    void up_to_date_unit_is_verified_without_a_click();
    void unit_vanishing_midway_is_offered_install_again_data();
    void unit_vanishing_midway_is_offered_install_again();
    void refused_units_data();
    void refused_units();
    void two_units_are_never_written();
    void unit_without_access_is_explained();
    void written_unit_is_awaited_then_checked();
    void write_cut_off_is_never_called_written_data();
    void write_cut_off_is_never_called_written();
    void bar_follows_the_write();
    void unplug_at_real_pace_is_not_called_written();

  private:
    bool add_unit(const QString &name, const QByteArray &flash, int product,
                  const QString &fault = QString(), int reconnect_ms = 300,
                  const QString &timing = QStringLiteral("fast"));
    bool unit_was_read(const QString &name) const;

    Bus bus;
    QByteArray firmware;
    QByteArray older;
    int units = 0;
};

void TestVdfuProgram::initTestCase()
{
    if (!QFileInfo(dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    firmware = read_file(firmware_path(QStringLiteral("firmware.bin")));
    older = read_file(firmware_path(QStringLiteral("older.bin")));
    QVERIFY(!firmware.isEmpty() && !older.isEmpty());
    // Every dfu-util the program starts finds the stand-in before the library it carries.
    bus.export_environment();
    simulator::use = false;
    GUI_init();
    QVERIFY(mainWindow);
    // The controllers follow the window's first frame.
    QTRY_VERIFY_WITH_TIMEOUT(sm_B && in_state("B1"), 10000);
}

void TestVdfuProgram::cleanupTestCase()
{
    if (sm_B)
        GUI_cleanup(0);
}

// Every test starts from an empty bus, with the program back in its waiting state.
void TestVdfuProgram::init()
{
    for (const QString &line :
         QString::fromUtf8(bus.tool({QStringLiteral("list")}).out).split('\n'))
        if (!line.isEmpty())
            QVERIFY(bus.tool_ok({QStringLiteral("remove"), line.section(' ', 0, 0)}));
    QTRY_VERIFY_WITH_TIMEOUT(in_state("B1"), 10000);
    QVERIFY(!install_enabled());
}

// Each unit gets a serial of its own, so the worker never mistakes it for one it read before.
bool TestVdfuProgram::add_unit(const QString &name, const QByteArray &flash, int product,
                               const QString &fault, int reconnect_ms, const QString &timing)
{
    UnitSetup u;
    u.name = name;
    u.serial = QStringLiteral("C0FFEE%1").arg(++units, 6, 16, QLatin1Char('0')).toUpper();
    u.flash = flash;
    u.otp = make_otp(product);
    u.reconnect_ms = reconnect_ms;
    u.timing = timing;
    if (!bus.create(u))
        return false;
    return fault.isEmpty() ||
           bus.tool_ok(QStringList{QStringLiteral("fault"), name} + fault.split(' '));
}

// Both areas of the unit were uploaded: the OTP area and the first 2048 bytes of flash.
bool TestVdfuProgram::unit_was_read(const QString &name) const
{
    return bus.state(name).value(QStringLiteral("bytes_uploaded")).toLongLong() >= 512 + 2048;
}

void TestVdfuProgram::older_revision_is_installed_and_verified_data()
{
    QTest::addColumn<QString>("fault");

    QTest::newRow("plain") << QString();
    // dfu-util exits 74 although the flash is complete; the read-back decides.
    QTest::newRow("final status lost") << QStringLiteral("vanish-on-leave");
}

void TestVdfuProgram::older_revision_is_installed_and_verified()
{
    QFETCH(QString, fault);

    QVERIFY(add_unit(QStringLiteral("u1"), older, Device::SKRD, fault));
    QTRY_VERIFY_WITH_TIMEOUT(install_enabled(), 20000);
    QVERIFY(in_state("B2"));
    QVERIFY(!bus.written(QStringLiteral("u1")));
    mainWindow->install_button->click();
    QTRY_COMPARE_WITH_TIMEOUT(bar_format(), done_text, 60000);
    QVERIFY(in_state("B6"));
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
    QCOMPARE(bus.state(QStringLiteral("u1")).value(QStringLiteral("leaves")), QStringLiteral("1"));
}

void TestVdfuProgram::up_to_date_unit_is_verified_without_a_click()
{
    QVERIFY(add_unit(QStringLiteral("u1"), firmware, Device::SKRD));
    QTRY_COMPARE_WITH_TIMEOUT(bar_format(), done_text, 30000);
    QVERIFY(in_state("B6"));
    QVERIFY(!bus.written(QStringLiteral("u1")));
    // Read back in full for the comparison.
    QVERIFY(bus.state(QStringLiteral("u1")).value(QStringLiteral("bytes_uploaded")).toLongLong() >=
            512 + 2048 + firmware.size());
}

void TestVdfuProgram::unit_vanishing_midway_is_offered_install_again_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("says"); // never that it is written

    // Read again once it is back: part of a sector erased or of a block written.
    QTest::newRow("gone halfway through an erase") << "vanish --op erase --at 0x08050000"
                                                   << "does not match";
    QTest::newRow("gone halfway through a block") << "vanish --op program --at 0x08050000"
                                                  << "does not match";
    // dfu-util gives up after its 5 s time-out; the unit is still there.
    QTest::newRow("stops answering at a block") << "hang --op program --at 0x08050000"
                                                << "did not complete";
}

void TestVdfuProgram::unit_vanishing_midway_is_offered_install_again()
{
    QFETCH(QString, fault);

    QVERIFY(add_unit(QStringLiteral("u1"), older, Device::SKRD, fault));
    QTRY_VERIFY_WITH_TIMEOUT(install_enabled(), 20000);
    mainWindow->install_button->click();
    // Back on the bus, half written: the new information block, a flash that does not verify.
    QTRY_VERIFY_WITH_TIMEOUT(in_state("B7"), 60000);
    QVERIFY(install_enabled());
    QVERIFY2(status().contains("did not complete"), qPrintable(status()));
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) != firmware);
    QVERIFY(bus.tool_ok({QStringLiteral("clear"), QStringLiteral("u1")}));
    mainWindow->install_button->click();
    QTRY_COMPARE_WITH_TIMEOUT(bar_format(), done_text, 60000);
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
}

void TestVdfuProgram::refused_units_data()
{
    QTest::addColumn<int>("product");
    QTest::addColumn<QByteArray>("state");

    QTest::newRow("blank OTP area") << -1 << QByteArray("B9");
    QTest::newRow("another product") << int(Device::BRSK) << QByteArray("B8");
}

void TestVdfuProgram::refused_units()
{
    QFETCH(int, product);
    QFETCH(QByteArray, state);

    QVERIFY(add_unit(QStringLiteral("u1"), older, product));
    QTRY_VERIFY_WITH_TIMEOUT(unit_was_read(QStringLiteral("u1")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(in_state(state.constData()), 10000);
    QVERIFY(!install_enabled());
    QVERIFY(!bus.written(QStringLiteral("u1")));
}

void TestVdfuProgram::two_units_are_never_written()
{
    QVERIFY(add_unit(QStringLiteral("u1"), older, Device::SKRD));
    QTRY_VERIFY_WITH_TIMEOUT(install_enabled(), 20000);
    // A second unit appears before the click: the program forgets both.
    QVERIFY(add_unit(QStringLiteral("u2"), older, Device::SKRD));
    QTRY_VERIFY_WITH_TIMEOUT(!install_enabled(), 20000);
    mainWindow->install_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(in_state("B1"), 10000);
    QVERIFY(!bus.written(QStringLiteral("u1")));
    QVERIFY(!bus.written(QStringLiteral("u2")));
    // Alone again, the first one is offered the install once more, still unwritten.
    QVERIFY(bus.tool_ok({QStringLiteral("unplug"), QStringLiteral("u2")}));
    QTRY_VERIFY_WITH_TIMEOUT(install_enabled(), 20000);
    QVERIFY(!bus.written(QStringLiteral("u1")));
}

// dfu-util lists nothing without access and only says so on standard error.
void TestVdfuProgram::unit_without_access_is_explained()
{
    int listings = 0;
    int listings_when_said = -1;
    QObject context;
    QObject::connect(sm_A, &SM_A::sig_scanning, &context, [&listings] { ++listings; });
    QObject::connect(sm_A, &SM_A::sig_BusProblem, &context, [&] {
        if (listings_when_said < 0 && status().contains("this user may not open it"))
            listings_when_said = listings;
    });

    QVERIFY(add_unit(QStringLiteral("u1"), older, Device::SKRD, QStringLiteral("no-permission")));
    listings = 0;
    QTRY_VERIFY_WITH_TIMEOUT(listings_when_said >= 0, 20000);
    QVERIFY2(listings_when_said <= 2, qPrintable(QString::number(listings_when_said)));
    QVERIFY2(status().startsWith("A unit is connected, but this user may not open it. Install "
                                 "the kelvora-updater package, or the udev rule "
                                 "70-kelvora-updater.rules as man kelvora-updater says"),
             qPrintable(status()));
    QVERIFY2(status().contains("A login without a local seat (over SSH, for example) needs "
                               "membership in the group plugdev."),
             qPrintable(status()));
    QVERIFY(!install_enabled());
    QVERIFY(!bar_visible());
    QVERIFY(!bus.written(QStringLiteral("u1")));

    // The rule installed and the unit replugged: it is served.
    QVERIFY(bus.tool_ok({QStringLiteral("clear"), QStringLiteral("u1")}));
    QTRY_VERIFY_WITH_TIMEOUT(install_enabled(), 20000);
    QCOMPARE(status(), QString("Connected to R6 or R6X with firmware version D2"));
}

// After the write the unit runs its new firmware and is away until the user brings it
// back into the bootloader: the window says so, and checks it once it is listed again.
void TestVdfuProgram::written_unit_is_awaited_then_checked()
{
    // Away until the test brings it back, as the user would.
    QVERIFY(add_unit(QStringLiteral("u1"), older, Device::SKRD, QString(), -1));
    QTRY_VERIFY_WITH_TIMEOUT(install_enabled(), 20000);
    mainWindow->install_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("The firmware is written. To check it"), 60000);
    QVERIFY(!bus.plugged(QStringLiteral("u1")));
    QVERIFY(bar_visible());
    QCOMPARE(bar_text(), QString("Written: reconnect to check"));
    QVERIFY(!install_enabled());
    QVERIFY(in_state("B1"));

    QVERIFY(bus.tool_ok({QStringLiteral("plug"), QStringLiteral("u1")}));
    QVERIFY(bus.plugged(QStringLiteral("u1")));
    QTRY_COMPARE_WITH_TIMEOUT(bar_format(), done_text, 30000);
    QCOMPARE(status(), QString("Connected to R6 or R6X with firmware version D3"));
    QVERIFY(bus.state(QStringLiteral("u1")).value(QStringLiteral("bytes_uploaded")).toLongLong() >=
            2 * (512 + 2048) + firmware.size());
}

void TestVdfuProgram::write_cut_off_is_never_called_written_data()
{
    QTest::addColumn<bool>("repair"); // the carried revision, two 128 KB sectors differing
    QTest::addColumn<QString>("fault");
    QTest::addColumn<qint64>("programmed"); // -1: the whole image, called written
    QTest::addColumn<QString>("timing");
    // Gone while it programmed a block, the unit keeps half of it (of the last 860 bytes: 428
    // in whole words).

    const QString last_block = QString::number(0x08000000 + (627548 - 1) / 2048 * 2048, 16);
    QTest::newRow("gone at the first block")
        << false << "vanish --op program --at 0x08000000" << qint64(0) << "fast";
    QTest::newRow("gone in the middle")
        << false << "vanish --op program --at 0x08040000" << qint64(0x40000) << "fast";
    QTest::newRow("gone at the last block before the leave")
        << false << "vanish --op program --at 0x" + last_block << qint64(627548 / 2048 * 2048)
        << "fast";
    QTest::newRow("gone while answering the final status request")
        << false << "vanish-on-leave" << qint64(-1) << "fast";
    QTest::newRow("repair: its first run gone after 4096 bytes")
        << true << "vanish --op program --at 0x08021000" << qint64(4096) << "fast";
    QTest::newRow("repair: its last run gone after 4096 bytes")
        << true << "vanish --op program --at 0x08001000" << qint64(2 * 128 * 1024 + 4096) << "fast";
}

// The unit leaves the bus during the write and stays away: only the one that took the whole
// image is called written; for the others the window says the upgrade did not complete and
// what to do, its bar never full, and the history says why and how far it got.
void TestVdfuProgram::write_cut_off_is_never_called_written()
{
    QFETCH(bool, repair);
    QFETCH(QString, fault);
    QFETCH(qint64, programmed);
    QFETCH(QString, timing);

    QByteArray flash = older;
    if (repair) {
        flash = firmware;
        flash[0x20010] = char(~flash.at(0x20010));
        flash[0x60010] = char(~flash.at(0x60010));
    }
    QVERIFY(add_unit(QStringLiteral("u1"), flash, Device::SKRD, fault, -1, timing));
    QTRY_VERIFY_WITH_TIMEOUT(install_enabled(), 30000);
    QVERIFY(in_state(repair ? "B7" : "B2"));
    int most = -1;
    QObject context;
    QObject::connect(mainWindow->progress_bar, &QProgressBar::valueChanged, &context,
                     [&most](int value) {
                         if (bar_visible())
                             most = std::max(most, value);
                     });
    // Rows of earlier runs of this test, with the same serials, are older.
    const QString clicked = History::utc_text(QDateTime::currentDateTimeUtc());
    mainWindow->install_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(!bus.plugged(QStringLiteral("u1")), 60000);
    const QString history = History::default_local_path();
    const QString last_write =
        QStringLiteral(
            "select result, revision_after, reason from unit_history where step = 'write' and "
            "serial = '%1' and ended_utc >= '%2' order by id desc limit 1")
            .arg(bus.state(QStringLiteral("u1")).value("serial"), clicked);
    if (programmed < 0) {
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("The firmware is written. To check it"),
                                 30000);
        QCOMPARE(bar_text(), QString("Written: reconnect to check"));
        QTRY_COMPARE_WITH_TIMEOUT(history_rows(history, last_write).value(0),
                                  QString("written|D3|the whole image was sent, then dfu-util "
                                          "said: Error during download get_status"),
                                  10000);
        return;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(status().startsWith("The upgrade of the R6 or R6X did not "
                                                  "complete. Reconnect the unit while holding "
                                                  "the left knob"),
                              qPrintable(status()), 30000);
    QVERIFY(!bar_visible());
    QVERIFY2(most < 100, qPrintable(QString::number(most)));
    QVERIFY(!install_enabled());
    const qint64 half_block = programmed == 627548 / 2048 * 2048 ? 428 : 1024;
    QCOMPARE(bus.state(QStringLiteral("u1")).value("bytes_programmed").toLongLong(),
             programmed + half_block);
    QTRY_VERIFY_WITH_TIMEOUT(!history_rows(history, last_write).isEmpty(), 10000);
    const QString row = history_rows(history, last_write).value(0);
    QVERIFY2(row.startsWith("write_failed||Error during download get_status; dfu-util reported "),
             qPrintable(row));
    QVERIFY2(row.endsWith(QStringLiteral(" of %1 bytes sent")
                              .arg(repair ? 2 * 128 * 1024 + 16 * 1024 : firmware.size())),
             qPrintable(row));
}

// At the unit's own pace the bar shows what dfu-util reports, which is what the unit
// has taken, and how long the rest will take.
void TestVdfuProgram::bar_follows_the_write()
{
    QVERIFY(add_unit(QStringLiteral("u1"), older, Device::SKRD, QString(), 300,
                     QStringLiteral("realistic")));
    QTRY_VERIFY_WITH_TIMEOUT(install_enabled(), 30000);
    mainWindow->install_button->click();
    const QRegularExpression shape(
        QStringLiteral("^Upgrading firmware: (\\d+) %, about \\d+ s left$"));
    for (const int mark : {25, 50, 75}) {
        QTRY_VERIFY_WITH_TIMEOUT(bar_value() >= mark, 120000);
        const int shown = bar_value();
        const QString text = bar_text();
        const qint64 programmed =
            bus.state(QStringLiteral("u1")).value(QStringLiteral("bytes_programmed")).toLongLong();
        const int on_unit = int(programmed * 100 / firmware.size());
        QVERIFY2(qAbs(shown - on_unit) <= 5,
                 qPrintable(QString("bar %1 %, unit %2 %").arg(shown).arg(on_unit)));
        const QRegularExpressionMatch match = shape.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        QCOMPARE(match.captured(1).toInt(), shown);
    }
    QTRY_COMPARE_WITH_TIMEOUT(bar_format(), done_text, 120000);
    QVERIFY(bus.flash(QStringLiteral("u1"), firmware.size()) == firmware);
}

// The cable pulled 15 s into a write at the unit's own pace, as a user would: the window
// says the upgrade did not complete, never that the unit is written.
void TestVdfuProgram::unplug_at_real_pace_is_not_called_written()
{
    QVERIFY(add_unit(QStringLiteral("u1"), older, Device::SKRD, QString(), -1,
                     QStringLiteral("realistic")));
    QTRY_VERIFY_WITH_TIMEOUT(install_enabled(), 30000);
    const QString clicked = History::utc_text(QDateTime::currentDateTimeUtc());
    mainWindow->install_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        bus.state(QStringLiteral("u1")).value("bytes_programmed").toLongLong() >= 128 * 1024,
        60000);
    QVERIFY(bus.tool_ok({QStringLiteral("unplug"), QStringLiteral("u1")}));
    QTRY_VERIFY2_WITH_TIMEOUT(status().startsWith("The upgrade of the R6 or R6X did not "
                                                  "complete. Reconnect the unit while holding "
                                                  "the left knob"),
                              qPrintable(status()), 30000);
    QVERIFY(!bar_visible());
    QVERIFY(!status().contains("written"));
    const QString last_write =
        QStringLiteral("select result from unit_history where step = 'write' and serial = '%1' and "
                       "ended_utc >= '%2' order by id desc limit 1")
            .arg(bus.state(QStringLiteral("u1")).value("serial"), clicked);
    QTRY_COMPARE_WITH_TIMEOUT(history_rows(History::default_local_path(), last_write).value(0),
                              QString("write_failed"), 10000);
}

// The program reads the application's command line: it gets none, QtTest gets ours.
int main(int argc, char **argv)
{
    int app_argc = 1;
    char *app_argv[] = {argv[0], nullptr};
    QApplication app(app_argc, app_argv);
    TestVdfuProgram test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_vdfu_program.moc"
