#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include "settings/settings.h"

using Settings::CircleData;
using Settings::GUI;
using Settings::LabelData;

// QTest::addColumn and QFETCH carry values in a QVariant, which needs these two structs registered
// as metatypes.
Q_DECLARE_METATYPE(LabelData)
Q_DECLARE_METATYPE(CircleData)

namespace
{

// The leading colon makes this a Qt resource path, so the layout is read from the binary and not
// from the working directory.
const QString shipped_layout = ":resources/settings_GUI.json";

// Text that does not parse gives a null document and so an empty object. A typo in a row's JSON
// would therefore show up as defaults in the result, not as a parse error.
QJsonObject object_of(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Takes every field as an argument, so an expected record leans on none of LabelData's own
// defaults and a changed default makes a row fail.
LabelData label(QString id, QPoint position, qint32 size, QString font, QString text, bool create,
                bool white)
{
    LabelData l;
    l.id = id;
    l.position = position;
    l.size = size;
    l.font = font;
    l.text = text;
    l.create = create;
    l.white = white;
    return l;
}

CircleData circle(QString name, QPoint center, qint32 radius, qint32 pen_width, QColor color)
{
    CircleData c;
    c.name = name;
    c.center = center;
    c.radius = radius;
    c.pen_width = pen_width;
    c.color = color;
    return c;
}

// Goes field by field so that a failure names the field that differs. A failed QCOMPARE returns
// from this helper only, not from the test that called it; labelKeys calls it last, so nothing
// runs on after a failure.
void compare_labels(const LabelData &actual, const LabelData &expected)
{
    QCOMPARE(actual.id, expected.id);
    QCOMPARE(actual.position, expected.position);
    QCOMPARE(actual.size, expected.size);
    QCOMPARE(actual.font, expected.font);
    QCOMPARE(actual.text, expected.text);
    QCOMPARE(actual.create, expected.create);
    QCOMPARE(actual.white, expected.white);
}

// Hands the callback a stream that writes into a string, so the exact output, with the quotes and
// spaces QDebug adds, can be compared.
QString debug_text(const std::function<void(QDebug)> &write)
{
    QString out;
    // The stream is a temporary that ends with this statement, so nothing can still be pending for
    // the string when it is returned.
    write(QDebug(&out));
    return out;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data only fills the
// table for the test of the same name. Renaming one of such a pair without the other leaves the
// test without its rows.
class TestSettings : public QObject
{
    Q_OBJECT

  private slots:
    void shippedLayout();
    void shippedTexts_data();
    void shippedTexts();
    void lookUpMissingId();
    void newerTextsBuiltIn();
    void duplicateIds();
    void labelKeys_data();
    void labelKeys();
    void circleKeys_data();
    void circleKeys();
    void topLevel_data();
    void topLevel();
    void rawLineBreaksKept();
    void labelTextForm_data();
    void labelTextForm();
    void circleTextForm_data();
    void circleTextForm();
    void layoutTextForm();
    void debugStreams();
    void unreadableFile();
};

void TestSettings::shippedLayout()
{
    const GUI gui = Settings::make_GUI(shipped_layout);
    QVERIFY(gui.valid);
    QVERIFY(gui.circles.empty());

    struct Expected {
        const char *id;
        QPoint position;
        bool create;
        int line_breaks;
    };
    const std::vector<Expected> expected = {
        {"2", {32, 28}, true, 4},
        {"4", {400, 28}, true, 3},
        {"5", {32, 270}, true, 1},
        {"7a", {32, 320}, true, 0},
        {"7b", {32, 350}, true, 0},
        {"9", {32, 380}, true, 0},
        {"8b2", {-1, -1}, false, 0},
        {"status_noDev", {32, 473}, true, 2},
        {"status_devConn", {-1, -1}, false, 1},
        {"status_devRev", {-1, -1}, false, 1},
        {"status_devRevUnknown", {-1, -1}, false, 1},
        {"8b2_unavailable", {-1, -1}, false, 0},
        {"status_noAccess", {-1, -1}, false, 1},
        {"status_severalUnits", {-1, -1}, false, 1},
        {"status_unreadable", {-1, -1}, false, 1},
        {"status_readProtected", {-1, -1}, false, 1},
        {"status_notThisBootloader", {-1, -1}, false, 1},
        {"status_helperCannotRun", {-1, -1}, false, 1},
        {"status_runHung", {-1, -1}, false, 1},
        {"status_otherProduct", {-1, -1}, false, 1},
        {"status_unknownProduct", {-1, -1}, false, 1},
        {"status_blankRecord", {-1, -1}, false, 1},
        {"status_written", {-1, -1}, false, 1},
        {"bar_written", {-1, -1}, false, 0},
        {"status_downloadFailed", {-1, -1}, false, 1},
        {"status_downloadFailedAway", {-1, -1}, false, 1},
        {"status_fwDiffers", {-1, -1}, false, 1},
        {"status_checkFailed", {-1, -1}, false, 1},
        {"status_checkFailedFaulty", {-1, -1}, false, 1},
        {"status_mayBeFaulty", {-1, -1}, false, 1},
        {"status_stopped", {-1, -1}, false, 1},
        {"status_writing", {-1, -1}, false, 1},
        {"status_stoppingAfterWrite", {-1, -1}, false, 1},
        {"status_stoppedWritten", {-1, -1}, false, 1},
        {"status_stoppedWriteFailed", {-1, -1}, false, 1},
        {"status_earlierWrite", {-1, -1}, false, 1},
        {"status_earlierWriteEnded", {-1, -1}, false, 1},
        {"status_otherProgram", {-1, -1}, false, 1},
        {"bar_writtenNotChecked", {-1, -1}, false, 0},
        {"bar_progress", {-1, -1}, false, 0},
        {"bar_progressTimeLeft", {-1, -1}, false, 0},
        {"app_name", {480, 387}, false, 0},
        {"sim_mode", {480, 407}, false, 0},
        {"debug_mode", {480, 427}, false, 0},
    };
    QCOMPARE(gui.labels.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const LabelData &l = gui.labels[i];
        QCOMPARE(l.id, QString(expected[i].id));
        QCOMPARE(l.position, expected[i].position);
        QCOMPARE(l.create, expected[i].create);
        QCOMPARE(l.text.count('\n'), expected[i].line_breaks);
        // No label of the shipped file sets these.
        QCOMPARE(l.size, -1);
        QCOMPARE(l.font, QString());
        QCOMPARE(l.white, true);
    }
}

// Compares whole texts, where shippedLayout only counts their breaks. The markup and the %1 and %2
// placeholders must come back untouched, as look-up does not fill them in.
void TestSettings::shippedTexts_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("text");

    QTest::newRow("heading, raw and escaped breaks")
        << "2"
        << "<span style=\"font-size:18pt\">\n<span style=\"color:#FFFFFF; "
           "font-weight:bold;\">Firmware upgrade</span>\n<br>\n<span "
           "style=\"font-weight:bold\">%1</span>\n</span>";
    QTest::newRow("version")
        << "4"
        << "<span style=\"font-size:16pt\">\nFirmware version:\n<br>\n%1</span>";
    QTest::newRow("instruction") << "5"
                                 << "Follow the steps below\nto upgrade your product.";
    QTest::newRow("install button") << "8b2"
                                    << "Click here to start upgrade.";
    QTest::newRow("no device")
        << "status_noDev"
        << "<span style=\"color:#000000; font-size:9pt\">\nNote: If there is no connection, press "
           "and hold left knob while\nconnecting cable.</span>";
    QTest::newRow("connected") << "status_devConn"
                               << "<span style=\"color:#000000; font-size:9pt\">\nConnected to "
                                  "%1.</span>";
    QTest::newRow("with revision")
        << "status_devRev"
        << "<span style=\"color:#000000; font-size:9pt\">\nConnected to %1 with firmware version "
           "%2</span>";
    QTest::newRow("unknown revision")
        << "status_devRevUnknown"
        << "<span style=\"color:#000000; font-size:9pt\">\nConnected to %1 with unknown firmware "
           "version.</span>";
    // A label that exists with an empty text, which is not the same as a missing label although
    // text() gives an empty string for both.
    QTest::newRow("empty app name") << "app_name"
                                    << "";
    QTest::newRow("simulator") << "sim_mode"
                               << "Simulator mode";
}

void TestSettings::shippedTexts()
{
    QFETCH(QString, id);
    QFETCH(QString, text);
    const GUI gui = Settings::make_GUI(shipped_layout);
    // Tells an empty text from a missing id. Without it the app_name row would also pass if that
    // label were gone.
    QVERIFY(gui.label(id) != nullptr);
    QCOMPARE(gui.text(id), text);
}

// Ids are matched by case: the shipped layout has status_noDev, yet Status_noDev is not found.
// ignoreMessage must precede the call that warns, and it also fails the test if that exact warning
// never comes.
void TestSettings::lookUpMissingId()
{
    const GUI gui = Settings::make_GUI(shipped_layout);
    QTest::ignoreMessage(QtWarningMsg, "No matching label with id \"Status_noDev\" found");
    QCOMPARE(gui.text("Status_noDev"), QString());
    QTest::ignoreMessage(QtWarningMsg, "No matching label with id \"\" found");
    QVERIFY(gui.label(QString()) == nullptr);

    // A record never filled from a file has no labels, and look-up still just warns.
    QTest::ignoreMessage(QtWarningMsg, "No matching label with id \"2\" found");
    QCOMPARE(GUI().text("2"), QString());
}

void TestSettings::newerTextsBuiltIn()
{
    // A layout written before these texts existed still words every state, with the
    // shipped words, and without a warning for each look-up.
    const GUI shipped = Settings::make_GUI(shipped_layout);
    // Stands for the older layout with just two labels: one whose id should have no built-in text,
    // and one that rewords a text that does have one.
    const GUI older(R"({"labels": [{"id": "status_noDev", "text": "none"},
                                   {"id": "status_stopped", "text": "Stopped."}]})");
    int newer = 0;
    for (const LabelData &l : shipped.labels) {
        // An empty built-in text means the id has none. This also guards status_noDev: if it
        // gained a built-in text, the loop would reach it and fail, because the older layout words
        // it "none".
        if (Settings::builtin_text(l.id).isEmpty())
            continue;
        ++newer;
        QCOMPARE(Settings::builtin_text(l.id), l.text);
        if (l.id != "status_stopped")
            QCOMPARE(older.text(l.id), l.text);
    }
    // If builtin_text gave nothing for every id, the loop would skip all labels and check nothing,
    // so at least one must have been compared.
    QVERIFY(newer > 0);
    // A layout's own wording wins.
    QCOMPARE(older.text("status_stopped"), QString("Stopped."));
    // The texts the first layouts had are never made up.
    QTest::ignoreMessage(QtWarningMsg, "No matching label with id \"status_devConn\" found");
    QCOMPARE(older.text("status_devConn"), QString());
}

// Repeated ids are neither merged nor rejected. All three entries stay in the list, and look-up
// takes the first match, so "second" can be reached only by index.
void TestSettings::duplicateIds()
{
    const GUI gui(R"({"labels": [{"id": "a", "text": "first"}, {"id": "b", "text": "other"},
                                 {"id": "a", "text": "second"}]})");
    QCOMPARE(gui.labels.size(), size_t(3));
    QCOMPARE(gui.text("a"), QString("first"));
    QCOMPARE(gui.labels[2].text, QString("second"));
    // Compares addresses, not contents: label() returns a pointer to the element inside
    // gui.labels. Such a pointer is good only while that GUI lives and its list is unchanged.
    QCOMPARE(gui.label("a"), &gui.labels[0]);
}

// The rows pin one rule: a default of -1 or true applies only when the key is absent. A key that
// is present with the wrong type gives 0, false or an empty string instead. A position that is not
// an object is the exception and counts as absent.
void TestSettings::labelKeys_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<LabelData>("expected");

    const QPoint unset(-1, -1);
    QTest::newRow("empty object: defaults")
        << QByteArray("{}") << label("", unset, -1, "", "", true, true);
    QTest::newRow("every key")
        << QByteArray(R"({"id": "x", "position": {"x": 5, "y": 6}, "size": 14, "font": "Serif",
                          "create": false, "white": false, "text": "hi", "other": 1})")
        << label("x", {5, 6}, 14, "Serif", "hi", false, false);
    // Each coordinate is looked up by itself, so x becomes 40 while y stays -1.
    QTest::newRow("position with x only keeps y unset")
        << QByteArray(R"({"position": {"x": 40}})") << label("", {40, -1}, -1, "", "", true, true);
    // Both keys are present but neither is a number, so both become 0 and not the unset -1. The
    // digits in the string "40" are not converted.
    QTest::newRow("position coordinate not a number gives 0")
        << QByteArray(R"({"position": {"x": "40", "y": null}})")
        << label("", {0, 0}, -1, "", "", true, true);
    QTest::newRow("position not an object keeps both unset")
        << QByteArray(R"({"position": [1, 2]})") << label("", unset, -1, "", "", true, true);
    QTest::newRow("size as string gives 0")
        << QByteArray(R"({"size": "12"})") << label("", unset, 0, "", "", true, true);
    // Cut towards zero, not rounded down: -2.5 becomes -2 and not -3, and 11.5 becomes 11.
    QTest::newRow("fractional numbers are cut")
        << QByteArray(R"({"position": {"x": 32.9, "y": -2.5}, "size": 11.5})")
        << label("", {32, -2}, 11, "", "", true, true);
    // 1e12 lies beyond the 32-bit limit of 2147483647, so it ends at that limit instead of
    // wrapping round to an unrelated number.
    QTest::newRow("out of range numbers are clamped")
        << QByteArray(R"({"size": 1e12, "position": {"x": -1e12, "y": 1}})")
        << label("", {std::numeric_limits<qint32>::min(), 1}, std::numeric_limits<qint32>::max(),
                 "", "", true, true);
    // The flags default to true, yet "yes" and 1 give false, because only a JSON boolean can make
    // them true once the key is there.
    QTest::newRow("wrong types of strings and flags")
        << QByteArray(R"({"id": 7, "text": ["a"], "font": true, "create": "yes", "white": 1})")
        << label("", unset, -1, "", "", false, false);
    // A null size gives 0 where a missing one gives -1, and null flags turn false where missing
    // ones stay true.
    QTest::newRow("null values count as present")
        << QByteArray(R"({"id": null, "create": null, "white": null, "size": null})")
        << label("", unset, 0, "", "", false, false);
}

void TestSettings::labelKeys()
{
    QFETCH(QByteArray, json);
    QFETCH(LabelData, expected);
    compare_labels(Settings::LabelData_factory(object_of(json)), expected);
}

// Circle numbers fall back to 0, unlike a label's -1, so a missing number and one of the wrong
// type look the same here.
void TestSettings::circleKeys_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<CircleData>("expected");

    QTest::newRow("empty object: fallbacks")
        << QByteArray("{}") << circle("", {0, 0}, 0, 0, QColor());
    // Eight hex digits put alpha first: 80 is the alpha and ff0000 the red, which matches the
    // argument order inside fromRgba.
    QTest::newRow("every key")
        << QByteArray(R"({"name": "ring", "center": {"x": 100, "y": 120}, "radius": 20,
                          "pen_width": 4, "color": "#80ff0000"})")
        << circle("ring", {100, 120}, 20, 4, QColor::fromRgba(0x80ff0000));
    QTest::newRow("svg colour name")
        << QByteArray(R"({"color": "teal"})") << circle("", {0, 0}, 0, 0, QColor(0, 128, 128));
    // An unknown name gives an invalid colour, not black; the next row expects the same for a
    // number.
    QTest::newRow("not a colour name")
        << QByteArray(R"({"color": "no-such-colour"})") << circle("", {0, 0}, 0, 0, QColor());
    QTest::newRow("colour not a string")
        << QByteArray(R"({"color": 255})") << circle("", {0, 0}, 0, 0, QColor());
    QTest::newRow("center with y only")
        << QByteArray(R"({"center": {"y": 9}})") << circle("", {0, 9}, 0, 0, QColor());
    QTest::newRow("wrong types")
        << QByteArray(R"({"name": 1, "center": "middle", "radius": "5", "pen_width": [2]})")
        << circle("", {0, 0}, 0, 0, QColor());
}

void TestSettings::circleKeys()
{
    QFETCH(QByteArray, json);
    QFETCH(CircleData, expected);
    const CircleData actual = Settings::CircleData_factory(object_of(json));
    QCOMPARE(actual.name, expected.name);
    QCOMPARE(actual.center, expected.center);
    QCOMPARE(actual.radius, expected.radius);
    QCOMPARE(actual.pen_width, expected.pen_width);
    // Validity is compared by itself because an invalid QColor reports the same rgba as opaque
    // black, ff000000. Comparing rgba alone would let one pass for the other.
    QCOMPARE(actual.color.isValid(), expected.color.isValid());
    if (expected.color.isValid())
        QCOMPARE(actual.color.rgba(), expected.color.rgba());
}

// Each row lists the ids and names expected in order, so it checks the number of records as well.
// Input without usable lists gives empty ones, never an error.
void TestSettings::topLevel_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QStringList>("label_ids");
    QTest::addColumn<QStringList>("circle_names");

    QTest::newRow("not JSON") << "labels: none" << QStringList() << QStringList();
    QTest::newRow("empty text") << "" << QStringList() << QStringList();
    QTest::newRow("top level array")
        << R"([{"labels": [{"id": "a"}]}])" << QStringList() << QStringList();
    QTest::newRow("empty arrays") << R"({"labels": [], "circles": []})" << QStringList()
                                  << QStringList();
    QTest::newRow("lists not arrays")
        << R"({"labels": {"id": "a"}, "circles": "c"})" << QStringList() << QStringList();
    // An element that is not an object is kept as a default record, not dropped: 3 and "x" each
    // yield a label with an empty id, so three elements give three labels.
    QTest::newRow("non-object elements give defaults")
        << R"({"labels": [3, {"id": "b"}, "x"], "circles": [null, {"name": "c"}]})"
        << QStringList{"", "b", ""} << QStringList{"", "c"};
    // Only the top-level lists count, so the labels nested under "extra" are not picked up.
    // Neither list is sorted: z stays before a, and c2 before c1.
    QTest::newRow("file order kept")
        << R"({"circles": [{"name": "c2"}, {"name": "c1"}], "labels": [{"id": "z"}, {"id": "a"}],
               "extra": {"labels": [{"id": "ignored"}]}})"
        << QStringList{"z", "a"} << QStringList{"c2", "c1"};
}

void TestSettings::topLevel()
{
    QFETCH(QString, json);
    QFETCH(QStringList, label_ids);
    QFETCH(QStringList, circle_names);
    const GUI gui(json);
    // A GUI built from text is valid even if the text is not JSON at all. Only the content is then
    // empty, unlike a default-built GUI, which prints as Invalid.
    QVERIFY(gui.valid);
    QStringList ids, names;
    for (const LabelData &l : gui.labels)
        ids << l.id;
    for (const CircleData &c : gui.circles)
        names << c.name;
    QCOMPARE(ids, label_ids);
    QCOMPARE(names, circle_names);
    // With both lists empty the text form is the header alone, without the Invalid line.
    if (label_ids.isEmpty() && circle_names.isEmpty())
        QCOMPARE(QString(gui), QString("GUI settings:\n"));
}

void TestSettings::rawLineBreaksKept()
{
    // In this ordinary literal the C++ compiler turns the escapes into a real newline and tab
    // inside the JSON string. The raw literal below keeps the backslashes for the JSON parser to
    // resolve. Both must give the same text.
    const GUI raw("{\"labels\": [{\"id\": \"a\", \"text\": \"one\ntwo\tthree\"}]}");
    const GUI escaped(R"({"labels": [{"id": "a", "text": "one\ntwo\tthree"}]})");
    QCOMPARE(raw.text("a"), QString("one\ntwo\tthree"));
    QCOMPARE(raw.text("a"), escaped.text("a"));
}

void TestSettings::labelTextForm_data()
{
    QTest::addColumn<LabelData>("label");
    QTest::addColumn<QString>("text");

    // The braces name only flags that are false, so a label with both flags true prints an empty
    // pair.
    QTest::newRow("defaults: both flags true")
        << LabelData() << "Label '': (-1,-1) {} font='':-1: ''";
    QTest::newRow("white and create false")
        << label("status", {32, 473}, 12, "Serif", "Hi", false, false)
        << "Label 'status': (32,473) {not-white no-create} font='Serif':12: 'Hi'";
    QTest::newRow("create false alone") << label("8b2", {-1, -1}, -1, "", "Click", false, true)
                                        << "Label '8b2': (-1,-1) {no-create} font='':-1: 'Click'";
    QTest::newRow("white false alone") << label("5", {1, 2}, 0, "", "x", true, false)
                                       << "Label '5': (1,2) {not-white} font='':0: 'x'";
    // Field values may themselves hold %1 and %2, as the shipped texts do. Filling a template with
    // one arg() call after another would replace those too; here they must come out as they went
    // in.
    QTest::newRow("placeholders in values stay")
        << label("%2", {1, 2}, 3, "%1", "Connected to %1 with %2", true, true)
        << "Label '%2': (1,2) {} font='%1':3: 'Connected to %1 with %2'";
}

void TestSettings::labelTextForm()
{
    // The fetched variable hides the helper function of the same name within this test, as circle
    // does in circleTextForm.
    QFETCH(LabelData, label);
    QFETCH(QString, text);
    QCOMPARE(QString(label), text);
}

void TestSettings::circleTextForm_data()
{
    QTest::addColumn<CircleData>("circle");
    QTest::addColumn<QString>("text");

    // Alpha is always printed, in lower case: #FF8000 has none of its own and comes out as
    // #ffff8000.
    QTest::newRow("opaque") << circle("ring", {100, 120}, 20, 4, QColor("#FF8000"))
                            << "Circle 'ring': (100,120), r=20, w=4, color=#ffff8000";
    QTest::newRow("translucent") << circle("", {-5, 0}, 0, 1, QColor::fromRgba(0x40abcdef))
                                 << "Circle '': (-5,0), r=0, w=1, color=#40abcdef";
}

void TestSettings::circleTextForm()
{
    QFETCH(CircleData, circle);
    QFETCH(QString, text);
    QCOMPARE(QString(circle), text);
}

void TestSettings::layoutTextForm()
{
    // The labels come first in this JSON, but the text form prints circles first, each record on
    // its own line behind a tab.
    const GUI gui(R"({"labels": [{"id": "a", "text": "A"}, {"id": "b", "create": false}],
                      "circles": [{"name": "c", "radius": 3, "color": "#000000"}]})");
    QCOMPARE(QString(gui), QString("GUI settings:\n"
                                   "\tCircle 'c': (0,0), r=3, w=0, color=#ff000000\n"
                                   "\tLabel 'a': (-1,-1) {} font='':-1: 'A'\n"
                                   "\tLabel 'b': (-1,-1) {no-create} font='':-1: ''\n"));

    // A GUI that was never filled is told apart from one with empty lists: it prints Invalid below
    // the header.
    QCOMPARE(QString(GUI()), QString("GUI settings:\n\tInvalid\n"));
}

void TestSettings::debugStreams()
{
    const GUI gui(R"({"labels": [{"id": "a", "text": "A"}]})");
    // A single record is streamed like a QString, so QDebug puts quotes around it and a space
    // after it.
    QCOMPARE(debug_text([&](QDebug d) { d << gui.labels[0]; }),
             QString("\"Label 'a': (-1,-1) {} font='':-1: 'A'\" "));
    // A default circle's colour prints as ff000000, the same as opaque black, so this output does
    // not show whether a colour was set.
    QCOMPARE(debug_text([&](QDebug d) { d << Settings::CircleData(); }),
             QString("\"Circle '': (0,0), r=0, w=0, color=#ff000000\" "));
    // The layout is written unquoted so its tabs and line breaks show as such,
    // and the stream's quoting is restored for what follows.
    QCOMPARE(debug_text([&](QDebug d) { d << gui << QString("next"); }),
             QString("GUI settings:\n\tLabel 'a': (-1,-1) {} font='':-1: 'A'\n \"next\" "));
}

// Goes through both outcomes on one path: first no file is there, then a readable one is.
void TestSettings::unreadableFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString missing = dir.filePath("settings_GUI.json");
    try {
        Settings::make_GUI(missing);
        // Reached only if make_GUI returns normally. The error is thrown as a plain QString, so a
        // handler for std::exception would not catch it.
        QFAIL("no error for a missing layout file");
    } catch (const QString &error) {
        QCOMPARE(error, QString("Couldn't open file: %1").arg(missing));
    }

    QFile file(missing);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"labels": [{"id": "a", "text": "from disk"}]})");
    // Closing flushes the buffered bytes to disk; make_GUI opens the file by itself and could
    // otherwise find it empty.
    file.close();
    QCOMPARE(Settings::make_GUI(missing).text("a"), QString("from disk"));
}

// Runs under QCoreApplication, so no display is needed; QColor and QPoint are plain values that
// work without a GUI application. The moc include below is needed because the Q_OBJECT class is
// defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
