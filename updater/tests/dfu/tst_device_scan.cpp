/*
 * Checks how a dfu-util listing turns into a scan result, when a warning is logged, and which
 * verdict on the bus follows. The make_scan tests run shell scripts that print prepared files, so
 * a poll is changed by rewriting a file while the runner stays the same. The warning tests depend
 * on the order of their polls, since a warning compares a listing with earlier ones. The verdict
 * tests start no program: they fill in a listing and the one before it, then ask for the meaning
 * of the pair.
 */
#include "dfu/device_scan.h"
#include "dfu/dfu_command.h"

#include "dfu_test_support.h"

#include <QtTest>

using listing::banner;
using listing::unit;

namespace
{
// Two-unit rows list B before S, so an expected {B, S} also shows that units keep the order of the
// listing and are not sorted.
const QString S = QStringLiteral("3276365C3433");
const QString B = QStringLiteral("206A37715741");
} // namespace

// make_scan against a fake dfu-util that prints a prepared listing, exits with
// a chosen code and records the arguments it was given.
class TestDeviceScan : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // The runner of every dfu-util run of these tests, set up afresh for each.
    DFU::Runner runner;

  private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        if (!QFile::exists("/bin/sh"))
            QSKIP("the fake programs need /bin/sh");
    }

    void init() { runner = DFU::Runner(); }

    void make_scan_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QByteArray>("ending");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("serials");

        // Status 0 stands for exactly one unit that can be served; the rows below show 1 for none,
        // several, an unsuitable one and a failed run.
        QTest::newRow("one unit") << banner() + unit(S) << QByteArray("exit 0") << 0
                                  << QStringList{S};
        QTest::newRow("no unit") << banner() << QByteArray("exit 0") << 1 << QStringList{};
        QTest::newRow("empty output") << QString() << QByteArray("exit 0") << 1 << QStringList{};
        // The device is kept in the result although the status is 1: a caller that looks only at
        // the device list would take it for a unit to serve.
        QTest::newRow("three alternate settings")
            << banner() + unit(S, 9, "1-1", 3, 1) << QByteArray("exit 0") << 1 << QStringList{S};
        QTest::newRow("two units") << banner() + unit(B, 12, "1-2") + unit(S)
                                   << QByteArray("exit 0") << 1 << QStringList{B, S};
        // The last line has no usable serial and repeats device number 9, so it must not add a
        // second entry.
        QTest::newRow("serial missing after a unit")
            << banner() + unit(S, 9, "1-1", 3, 1) +
                   QString("Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, "
                           "path=\"1-1\", alt=0, "
                           "name=\"UNKNOWN\", serial=\"UNKNOWN\"\n")
            << QByteArray("exit 0") << 1 << QStringList{S};
        // A failed listing is never parsed, whatever it printed.
        QTest::newRow("failed listing of one unit")
            << banner() + unit(S) << QByteArray("exit 74") << 1 << QStringList{};
        // The shell kills itself after printing, so the listing is complete and only the way the
        // run ended speaks against it.
        QTest::newRow("crashed listing of one unit")
            << banner() + unit(S) << QByteArray("kill -KILL $$") << 1 << QStringList{};
    }

    void make_scan()
    {
        QFETCH(QString, output);
        QFETCH(QByteArray, ending);
        QFETCH(int, status);
        QFETCH(QStringList, serials);

        const QString listing_file = dir.filePath("listing.txt");
        const QString args_file = dir.filePath("args.txt");
        // The script appends with >>, so arguments left by an earlier row would come before those
        // of this one.
        QFile::remove(args_file);
        QVERIFY(write_file(listing_file, output.toUtf8()));
        // Writes each argument on a line of its own, then prints the listing, and runs `ending`
        // last so that it decides how the process ends.
        runner.commands[DFU::list].program = write_fake_program(
            dir, "dfu-util",
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args_file.toUtf8() +
                "'; done\n"
                "cat '" +
                listing_file.toUtf8() + "'\n" + ending);

        const DFU::ScanResult scan = DFU::make_scan(runner);
        QCOMPARE(scan.status, status);
        QStringList scanned;
        for (const DFU::DeviceItem &item : scan.devices)
            scanned << item.serial;
        QCOMPARE(scanned, serials);
        // Exact comparison: a listing covers all units, so no serial option may follow the three
        // arguments.
        QCOMPARE(QString::fromUtf8(read_file(args_file)), QString("-d\n0483\n-l\n"));
    }

    // One warning per change of the listing: a user who sees it every second
    // learns nothing more, and one whose unit comes back unopened must see it again.
    void warning_for_unopenable_unit()
    {
        const QString unknown = QStringLiteral(
            "Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path=\"1-1\", alt=%1, "
            "name=\"UNKNOWN\", serial=\"UNKNOWN\"\n");
        QString unopened = banner();
        // Gives four lines, alternate settings 3 down to 0, the same for each poll, so repeated
        // polls print identical text.
        for (int alt = 3; alt >= 0; --alt)
            unopened += unknown.arg(alt);
        // Only the port differs. This counts as a change of the listing and must warn again, even
        // with no empty listing in between.
        const QString other_port = QString(unopened).replace("path=\"1-1\"", "path=\"1-2\"");

        const QString listing_file = dir.filePath("listing.txt");
        runner.commands[DFU::list].program =
            write_fake_program(dir, "dfu-util", "cat '" + listing_file.toUtf8() + "'\nexit 0");

        // Indexes 1, 5 and 6 must warn: the first sight, the return after an empty listing at 4,
        // and the move to another port. Indexes 2, 3 and 7 repeat the listing before them and stay
        // silent.
        const QStringList polls = {banner(), unopened,   unopened,   unopened,          banner(),
                                   unopened, other_port, other_port, banner() + unit(S)};
        QList<int> warned;
        for (int i = 0; i < polls.size(); ++i) {
            QVERIFY(write_file(listing_file, polls[i].toUtf8()));
            // Made anew for each poll, so that the text checked below belongs to this poll alone.
            LogCapture log;
            const DFU::ScanResult scan = DFU::make_scan(runner);
            // Works out to 1 for each poll but the last, which lists one proper unit and gives 0.
            QCOMPARE(scan.status, 1 - (i == polls.size() - 1 ? 1 : 0));
            const QString text = log.joined();
            if (text.contains("cannot be opened")) {
                QVERIFY(text.startsWith("warning: "));
                QVERIFY(text.contains("udev rule"));
                warned << i;
            }
        }
        QCOMPARE(warned, (QList<int>{1, 5, 6}));
        QVERIFY(!DFU::lists_unopenable_unit(banner() + unit(S)));
        QVERIFY(!DFU::lists_unopenable_unit(QString()));
    }

    // dfu-util 0.9 does not list a unit it may not open; only its standard error says so.
    void warning_for_unit_this_user_may_not_open()
    {
        const QString listing_file = dir.filePath("listing.txt");
        const QString error_file = dir.filePath("error.txt");
        // Both streams come from files and the exit code is 0, so nothing but standard error tells
        // a denied unit from an empty bus.
        runner.commands[DFU::list].program = write_fake_program(
            dir, "dfu-util",
            "cat '" + listing_file.toUtf8() + "'\ncat '" + error_file.toUtf8() + "' >&2\nexit 0");
        QVERIFY(write_file(listing_file, banner().toUtf8()));

        const QByteArray denied = "dfu-util: Cannot open DFU device 0483:df11\n";
        const QByteArray other = "dfu-util: Cannot open file F for writing: File exists\n";
        // Warnings are due at 1, the first denial, and at 6, after polls without one. The message
        // at 4 also begins with "Cannot open" but concerns a file, so it must neither warn nor
        // count as denied access.
        const QList<QByteArray> polls = {"", denied, denied, denied, other, "", denied};
        QList<int> warned;
        for (int i = 0; i < polls.size(); ++i) {
            QVERIFY(write_file(error_file, polls[i]));
            LogCapture log;
            const DFU::ScanResult scan = DFU::make_scan(runner);
            QCOMPARE(scan.status, 1);
            // The kept line has lost its newline, which is the form the verdict rows below use.
            QCOMPARE(scan.access_denied,
                     polls[i] == denied
                         ? QStringLiteral("dfu-util: Cannot open DFU device 0483:df11")
                         : QString());
            const QString text = log.joined();
            if (text.contains("may not open")) {
                QVERIFY(text.startsWith("warning: "));
                QVERIFY(text.contains("udev rule"));
                warned << i;
            }
        }
        QCOMPARE(warned, (QList<int>{1, 6}));
    }

    void program_that_cannot_start()
    {
        runner.commands[DFU::list].program = dir.filePath("no-such-dfu-util");
        const DFU::ScanResult scan = DFU::make_scan(runner);
        QCOMPARE(scan.status, 1);
        QVERIFY(scan.devices.empty());
        // The verdict tells a helper that does not run from an empty bus, although both give
        // status 1 and no devices.
        QCOMPARE(DFU::bus_verdict(scan, DFU::ScanResult()).bus, DFU::Bus::helper_cannot_run);
    }

    // The one reading of a listing that every front end takes: a row is a listing, with
    // what dfu-util said on standard error, the one before it, and what it means.
    void bus_verdict_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("denied");        // dfu-util's "Cannot open" line
        QTest::addColumn<QString>("denied_before"); // the same of the listing before
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<int>("bus");
        QTest::addColumn<QStringList>("units"); // the bootloader units listed
        QTest::addColumn<QString>("serial");    // the one unit to serve

        const QString cannot_open = QStringLiteral("dfu-util: Cannot open DFU device 0483:df11");
        const QString none;
        // The enum travels through the data table as an int, so the test converts the verdict the
        // same way before comparing.
        const int one = int(DFU::Bus::one_unit);
        QTest::newRow("nothing listed")
            << banner() << none << none << 0 << int(DFU::Bus::no_unit) << QStringList{} << none;
        QTest::newRow("one unit") << banner() + unit(S) << none << none << 0 << one
                                  << QStringList{S} << S;
        QTest::newRow("two units") << banner() + unit(B, 12, "1-2") + unit(S) << none << none << 0
                                   << int(DFU::Bus::several_units) << QStringList{B, S} << none;
        QTest::newRow("a device with three alternate settings")
            << banner() + unit(S, 9, "1-1", 3, 1) << none << none << 0
            << int(DFU::Bus::not_this_bootloader) << QStringList{} << none;
        // The second device makes the bus ambiguous, so no serial is offered, yet only B is named
        // as a bootloader unit.
        QTest::newRow("a unit beside a device that is not its bootloader")
            << banner() + unit(B, 12, "1-2") + unit(S, 9, "1-1", 3, 1) << none << none << 0
            << int(DFU::Bus::several_units) << QStringList{B} << none;
        // This row and the next have the same listing; only the denial in the one before turns
        // "unsettled" into "no access".
        QTest::newRow("cannot open once: a unit may have been pulled while listing")
            << banner() << cannot_open << none << 0 << int(DFU::Bus::unsettled) << QStringList{}
            << none;
        QTest::newRow("cannot open twice in a row: no access")
            << banner() << cannot_open << cannot_open << 0 << int(DFU::Bus::no_access)
            << QStringList{} << none;
        // A unit that can be served outweighs a denial, even one seen twice in a row.
        QTest::newRow("one unit listed while another cannot be opened")
            << banner() + unit(S) << cannot_open << cannot_open << 0 << one << QStringList{S} << S;
        QTest::newRow("the listing did not run")
            << banner() + unit(S) << none << none << 74 << int(DFU::Bus::helper_cannot_run)
            << QStringList{} << none;
    }

    void bus_verdict()
    {
        QFETCH(QString, output);
        QFETCH(QString, denied);
        QFETCH(QString, denied_before);
        QFETCH(int, exit_code);
        QFETCH(QStringList, units);

        // Mirrors make_scan, which does not parse a failed run: the output of the row with exit
        // code 74 is dropped although it names a unit.
        DFU::ScanResult listing =
            exit_code == 0 ? DFU::scan_for_devices(output) : DFU::ScanResult();
        listing.exit_code = exit_code;
        listing.access_denied = denied;
        DFU::ScanResult before;
        before.access_denied = denied_before;

        const DFU::BusVerdict verdict = DFU::bus_verdict(listing, before);
        // QTEST fetches the expected value from the named column itself, which is why "bus" and
        // "serial" are not fetched above.
        QTEST(int(verdict.bus), "bus");
        QTEST(verdict.serial(), "serial");
        QStringList listed;
        // Counts a device only if lists() accepts its serial, since the verdict may hold devices
        // that are not bootloader units.
        for (const DFU::DeviceItem &item : verdict.units)
            if (verdict.lists(item.serial))
                listed << item.serial;
        QCOMPARE(listed, units);
    }

    void hung_or_cancelled_listing()
    {
        DFU::ScanResult hung;
        hung.exit_code = DFU::hung_exit_code;
        hung.hung = true;
        // The hung flag must win over the non-zero exit code, which alone would read as a helper
        // that cannot run.
        QCOMPARE(DFU::bus_verdict(hung, DFU::ScanResult()).bus, DFU::Bus::run_hung);
        // At shutdown every run is made to fail: that is no problem of the bus.
        DFU::ScanResult cancelled;
        // The same exit code as that of a program that cannot start; the `cancelled` flag makes
        // the difference in the verdict.
        cancelled.exit_code = DFU::start_failed_exit_code;
        cancelled.cancelled = true;
        QCOMPARE(DFU::bus_verdict(cancelled, DFU::ScanResult()).bus, DFU::Bus::no_unit);
    }
};

QTEST_GUILESS_MAIN(TestDeviceScan)
#include "tst_device_scan.moc"
