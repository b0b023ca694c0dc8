/*
 * Feeds made-up dfu-util listings to DfuUtilParser and checks its status, the status as text, the
 * serials and the device count. The rows of listings_data build each text from a banner, whole
 * units and single altered lines. listings() runs a row through the parser and then through
 * DFU::scan_for_devices, so both are held to the same serials. Two further tests watch the log:
 * the line that stops the parser is recorded once, and a listing without such a line records
 * nothing.
 */
#include "dfu/device_scan.h"
#include "dfu/dfu_util_parser.h"

#include "dfu_test_support.h"

#include <QDebug>
#include <QtTest>

using listing::banner;
using listing::line;
using listing::unit;

namespace
{

const QString S = QStringLiteral("3276365C3433");
// Equal to S on purpose or not, the rows only need A and B to differ; S serves where a single unit
// is meant.
const QString A = QStringLiteral("3276365C3433");
const QString B = QStringLiteral("206A37715741");

// Takes a plain function pointer, so the lambdas passed in cannot capture; they can still use B
// because it has namespace scope. The alternate setting is stored before the change runs, so a
// change may overwrite it.
QString with(void (*change)(listing::Line &), int alt = 0)
{
    listing::Line l;
    l.alt = alt;
    change(l);
    return line(l);
}

// How the parser's debug record renders a line.
QString logged(const QString &text)
{
    QString rendered;
    // QDebug puts quotes around a QString, escapes the quotes inside it and adds a space after it.
    // The temporary is destroyed at the end of this statement, so the text is complete before it
    // is trimmed.
    QDebug(&rendered) << text;
    return "debug: " + rendered.trimmed();
}

} // namespace

class TestDfuUtilParser : public QObject
{
    Q_OBJECT

  private slots:
    void listings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("status_text");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<int>("device_count");

        // Held as int because the status column is an int, and QtTest wants each value to have its
        // column's type.
        const int none = DfuUtilParser::no_dfu_device;
        const int one = DfuUtilParser::one_dfu_device;
        const int invalid = DfuUtilParser::invalid_dfu_device;
        const int multiple = DfuUtilParser::multiple_dfu_devices;

        QTest::newRow("empty") << QString() << none << "no_dfu_device" << QStringList{} << 0;
        QTest::newRow("banner only") << banner() << none << "no_dfu_device" << QStringList{} << 0;
        QTest::newRow("one unit") << banner() + unit(S) << one << "one_dfu_device" << QStringList{S}
                                  << 1;
        QTest::newRow("one unit, no final newline")
            << banner() + unit(S).chopped(1) << one << "one_dfu_device" << QStringList{S} << 1;
        // Settings 3 to 1 give three lines, one fewer than a whole unit has. Too few or too many
        // lines of a single serial make the device invalid, yet it is still counted and its serial
        // kept.
        QTest::newRow("three alternate settings") << banner() + unit(S, 9, "1-1", 3, 1) << invalid
                                                  << "invalid_dfu_device" << QStringList{S} << 1;
        QTest::newRow("five lines of one serial")
            << banner() + unit(S) + unit(S, 9, "1-1", 0, 0) << invalid << "invalid_dfu_device"
            << QStringList{S} << 1;
        QTest::newRow("one unit listed twice") << banner() + unit(S) + unit(S) << invalid
                                               << "invalid_dfu_device" << QStringList{S} << 1;
        QTest::newRow("two units, later enumerated first")
            << banner() + unit(B, 12, "1-2") + unit(A, 9, "1-1") << multiple
            << "multiple_dfu_devices" << QStringList{B, A} << 2;
        // A second serial outweighs the missing lines: the result is multiple, not invalid.
        QTest::newRow("two units, one incomplete")
            << banner() + unit(A) + unit(B, 12, "1-2", 3, 2) << multiple << "multiple_dfu_devices"
            << QStringList{A, B} << 2;
        // Only neighbouring lines with the same serial are taken together. A returns after B and
        // is entered again, so two serials give three entries and a count of 3.
        QTest::newRow("A, B, A") << banner() + unit(A, 9, "1-1", 3, 2) + unit(B, 12, "1-2") +
                                        unit(A, 9, "1-1", 1, 0)
                                 << multiple << "multiple_dfu_devices" << QStringList{A, B, A} << 3;
        QTest::newRow("serials differing in case")
            << banner() + unit("3276365c3433", 9, "1-1", 3, 2) +
                   unit("3276365C3433", 9, "1-1", 1, 0)
            << multiple << "multiple_dfu_devices" << QStringList{"3276365c3433", "3276365C3433"}
            << 2;

        // The foreign lines carry serial B, so counting one of them beside S would turn the
        // expected single device into multiple.
        const QString runtime = with([](listing::Line &l) {
            l.kind = "Runtime";
            l.serial = B;
        });
        const QString other_release = with([](listing::Line &l) {
            l.release = "0200";
            l.serial = B;
        });
        const QString other_product = with([](listing::Line &l) {
            l.id = "0483:df12";
            l.serial = B;
        });
        const QString other_vendor = with([](listing::Line &l) {
            l.id = "1d50:6017";
            l.serial = B;
        });
        QTest::newRow("run-time device ignored")
            << banner() + runtime + unit(S) << one << "one_dfu_device" << QStringList{S} << 1;
        QTest::newRow("other release ignored") << banner() + other_release + unit(S) + other_release
                                               << one << "one_dfu_device" << QStringList{S} << 1;
        // The foreign line splits the unit into settings 3, 2 and 1, 0; the two halves must still
        // add up to one whole unit.
        QTest::newRow("other product ignored")
            << banner() + unit(S, 9, "1-1", 3, 2) + other_product + unit(S, 9, "1-1", 1, 0) << one
            << "one_dfu_device" << QStringList{S} << 1;
        QTest::newRow("other vendor ignored")
            << banner() + other_vendor + unit(S) << one << "one_dfu_device" << QStringList{S} << 1;
        QTest::newRow("only foreign lines")
            << banner() + runtime + other_release + other_product + other_vendor << none
            << "no_dfu_device" << QStringList{} << 0;
        // The space moves only the first line away from the line start. If that line counted, the
        // unit would have five lines and be invalid.
        QTest::newRow("line not at the start ignored")
            << banner() + " " + unit(S, 9, "1-1", 3, 3) + unit(S) << one << "one_dfu_device"
            << QStringList{S} << 1;
        QTest::newRow("error lines ignored")
            << banner() + "dfu-util: Cannot open DFU device 0483:df11\n" + unit(S) << one
            << "one_dfu_device" << QStringList{S} << 1;

        // Each bad line has setting 1, so it can stand where a unit's own line for that setting
        // would be. It ends the parse: serials met before it stay in the list, but the status is
        // no_dfu_device and the count 0.
        const QString empty_serial = with([](listing::Line &l) { l.serial = ""; }, 1);
        const QString unknown_serial = with([](listing::Line &l) { l.serial = "UNKNOWN"; }, 1);
        const QString bad_digit = with([](listing::Line &l) { l.serial = "3276365C343G"; }, 1);
        QTest::newRow("empty serial stops")
            << banner() + unit(S, 9, "1-1", 3, 2) + empty_serial + unit(S, 9, "1-1", 0, 0) << none
            << "no_dfu_device" << QStringList{S} << 0;
        QTest::newRow("unreadable serial stops") << banner() + unit(B, 12, "1-2") + unknown_serial
                                                 << none << "no_dfu_device" << QStringList{B} << 0;
        QTest::newRow("non-hexadecimal serial stops")
            << banner() + unit(S, 9, "1-1", 3, 2) + bad_digit << none << "no_dfu_device"
            << QStringList{S} << 0;
        QTest::newRow("stop on the first line")
            << banner() + unknown_serial + unit(S) << none << "no_dfu_device" << QStringList{} << 0;
    }

    void listings()
    {
        QFETCH(QString, text);
        QFETCH(int, status);
        QFETCH(QString, status_text);
        QFETCH(QStringList, serials);
        QFETCH(int, device_count);

        const DfuUtilParser parser(text);
        QCOMPARE(int(parser.status), status);
        QCOMPARE(parser.status_as_string(), status_text);
        QCOMPARE(QStringList(parser.serials.begin(), parser.serials.end()), serials);
        QCOMPARE(parser.device_count, device_count);

        // The scan says "go on" for exactly one valid unit, and names every serial.
        const DFU::ScanResult scan = DFU::scan_for_devices(text);
        QCOMPARE(scan.status, status == DfuUtilParser::one_dfu_device ? 0 : 1);
        QStringList scanned;
        for (const DFU::DeviceItem &item : scan.devices)
            scanned << item.serial;
        QCOMPARE(scanned, serials);
    }

    void early_stop_is_logged()
    {
        const QString bad = with([](listing::Line &l) { l.serial = "UNKNOWN"; }, 1);
        LogCapture log;
        const DfuUtilParser parser(unit(S, 9, "1-1", 3, 2) + bad + unit(S, 9, "1-1", 0, 0));
        QCOMPARE(int(parser.status), int(DfuUtilParser::no_dfu_device));
        // Exactly one record is expected, for the bad line without its newline; the good line
        // after it is neither parsed nor logged.
        QCOMPARE(LogCapture::lines(), QStringList{logged(bad.chopped(1))});
    }

    void clean_listing_logs_nothing()
    {
        LogCapture log;
        const DfuUtilParser parser(banner() + unit(B, 12, "1-2") + unit(A));
        QCOMPARE(int(parser.status), int(DfuUtilParser::multiple_dfu_devices));
        QVERIFY2(LogCapture::lines().isEmpty(), qPrintable(LogCapture::joined()));
    }
};

QTEST_GUILESS_MAIN(TestDfuUtilParser)
#include "tst_dfu_util_parser.moc"
