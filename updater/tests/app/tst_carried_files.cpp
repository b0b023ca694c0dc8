/*
 * Reads back the files built into the program as Qt resources and checks that each is the one
 * expected and usable. The checks go from leading bytes, through the font faces and the brightness
 * of the background picture, to the labels of the layout JSON. Where a test has a partner ending
 * in _data, Qt Test runs that first and then calls the test once per row, handing it the columns
 * by name. The tests share no state, so they can run alone or in any order.
 */
#include "file_io.h"

#include <QFontDatabase>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRawFont>
#include <QtTest>

// What the three resource sets carry, as the program reads it.

namespace
{

// Mean luminance (0..255) of a band of rows.
double luminance(const QImage &image, int top, int bottom)
{
    // Samples every second row and every fourth pixel, which is enough for a mean. The band runs
    // from top up to but not including bottom, and must lie inside the image, because pixel() is
    // only valid for existing coordinates.
    double sum = 0;
    int n = 0;
    for (int y = top; y < bottom; y += 2)
        for (int x = 0; x < image.width(); x += 4, ++n)
            sum += qGray(image.pixel(x, y));
    // The sum is a double, so this division keeps fractions and an empty band gives NaN. Any < or
    // > comparison with NaN is false, so such a band fails the caller's check instead of passing
    // it.
    return sum / n;
}

} // namespace

class TestCarriedFiles : public QObject
{
    Q_OBJECT

  private slots:
    void every_file_under_both_path_forms_data()
    {
        // Each row gives a file name below resources/ and the bytes its content must begin with.
        // Only the signature is fixed here, so a file can be replaced by another of the same kind
        // without touching the table.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("starts_with");
        QTest::newRow("regular face") << "KelvoraSans-Regular.otf" << QByteArray("OTTO");
        QTest::newRow("bold face") << "KelvoraSans-Bold.otf" << QByteArray("OTTO");
        // The literal is split after \x7f because a hex escape takes in all hex digits that follow
        // it: written in one piece, the E of ELF would become part of the number.
        QTest::newRow("dfu-util") << "dfu-util"
                                  << QByteArray("\x7f"
                                                "ELF");
        QTest::newRow("libusb") << "libusb-1.0.so.0"
                                << QByteArray("\x7f"
                                              "ELF");
        QTest::newRow("firmware.dfu") << "firmware.dfu" << QByteArray("DfuSe");
        // Given in hex because the bytes include zeros. A plain C string would end at the first
        // zero, leaving an empty prefix that every file matches.
        QTest::newRow("firmware.bin") << "firmware.bin" << QByteArray::fromHex("00000220");
        QTest::newRow("background") << "background.jpg" << QByteArray::fromHex("ffd8ff");
        QTest::newRow("layout") << "settings_GUI.json" << QByteArray("{");
    }

    void every_file_under_both_path_forms()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, starts_with);
        // Qt accepts resource paths with and without the slash after the colon, and both forms
        // must give the same content. Checking the prefix first matters: two empty reads would be
        // equal to each other, but an empty read cannot start with the expected bytes.
        const QByteArray data = read_file(":resources/" + name);
        QVERIFY2(data.startsWith(starts_with), qPrintable(name));
        QVERIFY(read_file(":/resources/" + name) == data);
    }

    void font_faces_are_one_family_in_two_weights()
    {
        const QByteArray regular = read_file(":resources/KelvoraSans-Regular.otf");
        const QByteArray bold = read_file(":resources/KelvoraSans-Bold.otf");
        // QRawFont loads straight from the bytes, so this looks at the carried faces themselves
        // and not at a similarly named font installed on the machine.
        const QRawFont r(regular, 12), b(bold, 12);
        QVERIFY(r.isValid());
        QVERIFY(b.isValid());
        // Checked before the comparison below, which two empty names would pass as well.
        QVERIFY(!r.familyName().isEmpty());
        QCOMPARE(b.familyName(), r.familyName());
        QCOMPARE(r.weight(), int(QFont::Normal));
        QCOMPARE(b.weight(), int(QFont::Bold));

        // Now the way through the font database: addApplicationFont() returns -1 when it cannot
        // load the file. The family it registers must carry the name found in the raw face, since
        // that is the name by which a QFont asks for it.
        const int id = QFontDatabase::addApplicationFont(":resources/KelvoraSans-Regular.otf");
        QVERIFY(id >= 0);
        QCOMPARE(QFontDatabase::applicationFontFamilies(id), QStringList{r.familyName()});
    }

    // White and light grey label text (heading, steps, button area) needs a dark ground;
    // the black status line at the bottom needs a light one. The picture is stretched
    // over the 665 x 517 window, so window row y is image row y * 796 / 517.
    void background_suits_the_labels()
    {
        QImageReader reader(":resources/background.jpg");
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        // The row numbers below are rows of an image of exactly this height. With another size
        // they would have to be worked out again from the window positions.
        QCOMPARE(image.size(), QSize(1024, 796));
        QVERIFY(luminance(image, 0, 200) < 90);    // heading at y 28
        // By the formula above, window row 270 is image row 415.7 and window row 457 is 703.6,
        // hence the band 416 to 704. In the same way 473 gives 728.3, the start of the status band
        // below.
        QVERIFY(luminance(image, 416, 704) < 90);  // steps from y 270 to the button's end at 457
        QVERIFY(luminance(image, 728, 796) > 200); // status line at y 473
        // Not one flat colour: a gradient with some structure.
        QVERIFY(luminance(image, 0, 20) < luminance(image, 150, 200) ||
                luminance(image, 0, 20) > luminance(image, 150, 200));
    }

    void layout_file_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("raw_breaks"); // line breaks written unescaped in the file
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<bool>("create");
        // Stands for a label without a position: layout_file() reads missing coordinates as -1, so
        // both sides meet at this value.
        const QPoint none(-1, -1);
        // The line break at the end of this shared opening is one of those written raw in the
        // file, and accounts for the 1 in the rows that use it.
        const QString black = "<span style=\"color:#000000; font-size:9pt\">\n";
        QTest::newRow("heading")
            << "2"
            << "<span style=\"font-size:18pt\">\n<span style=\"color:#FFFFFF; font-weight:bold;\">"
               "Firmware upgrade</span>\n<br>\n<span style=\"font-weight:bold\">%1</span>\n</span>"
            << 3 << QPoint(32, 28) << true;
        QTest::newRow("version")
            << "4"
            << "<span style=\"font-size:16pt\">\nFirmware version:\n<br>\n%1</span>" << 2
            << QPoint(400, 28) << true;
        // The text holds a line break, yet the raw count is 0: the file writes this one as the
        // escape \n. Both spellings decode to the same character, so only the count tells them
        // apart.
        QTest::newRow("instruction")
            << "5"
            << "Follow the steps below\nto upgrade your product." << 0 << QPoint(32, 270) << true;
        QTest::newRow("step 1") << "7a"
                                << "1. Turn off the device." << 0 << QPoint(32, 320) << true;
        QTest::newRow("step 2") << "7b"
                                << "2. Remove the battery." << 0 << QPoint(32, 350) << true;
        QTest::newRow("step 3") << "9"
                                << "3. Connect USB cable." << 0 << QPoint(32, 380) << true;
        QTest::newRow("install button") << "8b2"
                                        << "Click here to start upgrade." << 0 << none << false;
        QTest::newRow("status no device")
            << "status_noDev"
            << black + "Note: If there is no connection, press and hold left knob "
                       "while\nconnecting cable.</span>"
            << 1 << QPoint(32, 473) << true;
        QTest::newRow("status connected")
            << "status_devConn" << black + "Connected to %1.</span>" << 1 << none << false;
        QTest::newRow("status revision")
            << "status_devRev" << black + "Connected to %1 with firmware version %2</span>" << 1
            << none << false;
        QTest::newRow("status unknown revision")
            << "status_devRevUnknown"
            << black + "Connected to %1 with unknown firmware version.</span>" << 1 << none
            << false;
        // Having a position and being created are separate settings: this row and the two after it
        // have a place, 20 rows apart, but create is false.
        QTest::newRow("app name") << "app_name"
                                  << "" << 0 << QPoint(480, 387) << false;
        QTest::newRow("simulator mode") << "sim_mode"
                                        << "Simulator mode" << 0 << QPoint(480, 407) << false;
        QTest::newRow("debug mode") << "debug_mode"
                                    << "Debug mode" << 0 << QPoint(480, 427) << false;
    }

    // The file keeps raw line breaks inside strings; Qt's reader must still take all of it.
    void layout_file()
    {
        QFETCH(QString, id);
        QFETCH(QString, text);
        QFETCH(int, raw_breaks);
        QFETCH(QPoint, position);
        QFETCH(bool, create);
        const QByteArray raw = read_file(":resources/settings_GUI.json");
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(raw, &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        // A missing "circles" key would also give an empty array here, so this rules out entries,
        // not the absence of the key.
        QCOMPARE(doc.object().value("circles").toArray().size(), 0);
        const QJsonArray labels = doc.object().value("labels").toArray();
        QStringList ids;
        for (const auto &l : labels)
            ids << l.toObject().value("id").toString();
        // Compares the complete list in file order, so an added, removed, renamed, repeated or
        // moved label fails every row. A new label has to be entered here even when it gets no row
        // in the table above.
        QCOMPARE(ids, (QStringList{"2",
                                   "4",
                                   "5",
                                   "7a",
                                   "7b",
                                   "9",
                                   "8b2",
                                   "status_noDev",
                                   "status_devConn",
                                   "status_devRev",
                                   "status_devRevUnknown",
                                   "8b2_unavailable",
                                   "status_noAccess",
                                   "status_severalUnits",
                                   "status_unreadable",
                                   "status_readProtected",
                                   "status_notThisBootloader",
                                   "status_helperCannotRun",
                                   "status_runHung",
                                   "status_otherProduct",
                                   "status_unknownProduct",
                                   "status_blankRecord",
                                   "status_written",
                                   "bar_written",
                                   "status_downloadFailed",
                                   "status_downloadFailedAway",
                                   "status_fwDiffers",
                                   "status_checkFailed",
                                   "status_checkFailedFaulty",
                                   "status_mayBeFaulty",
                                   "status_stopped",
                                   "status_writing",
                                   "status_stoppingAfterWrite",
                                   "status_stoppedWritten",
                                   "status_stoppedWriteFailed",
                                   "status_earlierWrite",
                                   "status_earlierWriteEnded",
                                   "status_otherProgram",
                                   "bar_writtenNotChecked",
                                   "bar_progress",
                                   "bar_progressTimeLeft",
                                   "app_name",
                                   "sim_mode",
                                   "debug_mode"}));

        // The index found in ids is valid for labels too, because the loop above added one id per
        // label. The comparison before it has already ended the test if the list differs, so
        // indexOf() finds each id of the table.
        const QJsonObject label = labels.at(ids.indexOf(id)).toObject();
        QCOMPARE(label.value("text").toString(), text);
        // The defaults are part of the format as checked here: a label without "create" counts as
        // created, and one without a position comes out as (-1, -1).
        QCOMPARE(label.value("create").toBool(true), create);
        const QJsonObject pos = label.value("position").toObject();
        QCOMPARE(QPoint(pos.value("x").toInt(-1), pos.value("y").toInt(-1)), position);
        QVERIFY(!label.contains("size") && !label.contains("font") && !label.contains("white"));

        // The value as written in the file, up to its closing quote.
        const int key = raw.indexOf("\"id\": \"" + id.toUtf8() + "\"");
        // This search works on the bytes, not on parsed JSON, so it depends on the file's
        // spelling: one space after the colon, and within each label "id" before "text".
        QVERIFY(key >= 0);
        // The 9 is the length of the searched text itself, quotes, colon and space included, so at
        // ends on the first character of the value.
        int at = raw.indexOf("\"text\": \"", key) + 9;
        QByteArray written;
        for (; at < raw.size() && raw[at] != '"'; ++at) {
            // A backslash is copied and stepped over together with the character after it. In
            // color:\"#000000 the escaped quote therefore does not end the value, and an escaped
            // \n stays as two characters that the count below does not take for a line break.
            if (raw[at] == '\\')
                written += raw[at++];
            written += raw[at];
        }
        QCOMPARE(int(written.count('\n')), raw_breaks);
    }
};

// Creates the application object before the tests run, which the font classes need. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestCarriedFiles)
#include "tst_carried_files.moc"
