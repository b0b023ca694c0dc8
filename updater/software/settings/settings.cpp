/*
 * Turns the layout's JSON text into plain structs for the window's circles and labels, and looks
 * up wording by id. make_GUI() loads the text, the GUI constructor walks the two arrays, and the
 * factories fill one struct per element through converters that put a fixed value in place of a
 * wrong JSON type instead of failing. Label texts are translated while they are parsed, so a
 * translator must be installed before the layout is read to affect them; built-in wording is
 * translated at each lookup. GUI::text() joins the two sources, the layout first. The string
 * conversions and debug operators produce a readable dump.
 */
#include "settings/settings.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>
#include <map>

#include "app/log.h"
#include "app/support_misc.h"

namespace Settings
{

namespace
{

// Layout numbers are whole pixels; a fractional value is cut, not rejected.
qint32 to_int(const QJsonValue &value)
{
    // A missing key arrives here as an undefined value and gives 0 too, as does a number written
    // as a string, such as "12".
    if (!value.isDouble())
        return 0;
    // Cuts toward zero on both sides: 12.9 gives 12 and -3.7 gives -3.
    const double d = std::trunc(value.toDouble());
    // The range is checked before the cast because converting a double that does not fit a qint32
    // is undefined behaviour. Values outside are clamped: 3000000000 becomes 2147483647. The
    // negated comparison also catches a NaN, which compares false with everything.
    if (!(d > std::numeric_limits<qint32>::min()))
        return std::numeric_limits<qint32>::min();
    if (!(d < std::numeric_limits<qint32>::max()))
        return std::numeric_limits<qint32>::max();
    return static_cast<qint32>(d);
}

// Numbers, booleans and null are not converted to text; they give an empty string, the same as a
// missing value.
QString to_string(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// Only a JSON true gives true; 1 or "true" counts as false. LabelData's flags default to true, so
// a key that is present with the wrong type switches its flag off, while an absent key leaves it
// on.
bool to_bool(const QJsonValue &value)
{
    return value.isBool() ? value.toBool() : false;
}

} // namespace

QString layout_text(const QString &text)
{
    // translate() takes a C string that it reads as UTF-8, hence the conversion. The temporary
    // byte array lives until the call has returned.
    return QCoreApplication::translate("settings_GUI", text.toUtf8().constData());
}

QString builtin_text(const QString &id)
{
    // Built once, on the first call, and holds the untranslated words. Markers such as %1 stay in
    // the returned text for the caller to fill in, so a changed entry must keep the same markers
    // with the same meaning.
    static const std::map<QString, QString> texts{
        {"8b2_unavailable", "Upgrade not available"},
        {"status_noAccess", "<span style=\"color:#000000; font-size:9pt\">\nA unit is connected, "
                            "but this user may not open it. Install the kelvora-updater package, "
                            "or<br>the udev rule 70-kelvora-updater.rules as man kelvora-updater "
                            "says, then replug the unit. A login without a local seat "
                            "(over SSH, for example) needs membership in the group "
                            "plugdev.</span>"},
        {"status_severalUnits", "<span style=\"color:#000000; font-size:9pt\">\nMore than one unit "
                                "is connected. Connect only one unit.</span>"},
        {"status_unreadable",
         "<span style=\"color:#000000; font-size:9pt\">\nA unit is connected, but it cannot be "
         "read. Reconnect it while holding the left knob.</span>"},
        {"status_readProtected",
         "<span style=\"color:#000000; font-size:9pt\">\nThe connected unit is read-protected "
         "and cannot be upgraded with this tool.<br>Please contact service.</span>"},
        {"status_notThisBootloader", "<span style=\"color:#000000; font-size:9pt\">\nThe connected "
                                     "USB device is not a unit this tool can upgrade.</span>"},
        {"status_helperCannotRun", "<span style=\"color:#000000; font-size:9pt\">\nThis tool "
                                   "cannot run its USB helper: %1</span>"},
        {"status_runHung",
         "<span style=\"color:#000000; font-size:9pt\">\nA USB operation did not finish and was "
         "stopped (%1).<br>Reconnect the unit while holding the left knob.</span>"},
        {"status_otherProduct", "<span style=\"color:#000000; font-size:9pt\">\nThis tool upgrades "
                                "%1 units; the connected unit is a %2.</span>"},
        {"status_unknownProduct",
         "<span style=\"color:#000000; font-size:9pt\">\nThis tool upgrades %1 units; the "
         "connected unit is of a product it does not know.</span>"},
        {"status_blankRecord",
         "<span style=\"color:#000000; font-size:9pt\">\nThe connected unit has an empty product "
         "record and cannot be upgraded with this tool.<br>Please contact service.</span>"},
        {"status_written",
         "<span style=\"color:#000000; font-size:9pt\">\nThe firmware is written. To check it, "
         "disconnect the unit and reconnect it<br>while holding the left knob.</span>"},
        {"bar_written", "Written: reconnect to check"},
        {"status_downloadFailed", "<span style=\"color:#000000; font-size:9pt\">\nThe upgrade of "
                                  "the %1 did not complete. Click the button to try again.</span>"},
        {"status_downloadFailedAway",
         "<span style=\"color:#000000; font-size:9pt\">\nThe upgrade of the %1 did not complete. "
         "Reconnect the unit while holding the left knob,<br>then try again.</span>"},
        {"status_fwDiffers", "<span style=\"color:#000000; font-size:9pt\">\nThe firmware in the "
                             "%1 does not match. Click the button to install it again.</span>"},
        {"status_checkFailed",
         "<span style=\"color:#000000; font-size:9pt\">\nThe firmware in the %1 could not be "
         "checked (%2).<br>Reconnect the unit while holding the left knob to check it "
         "again.</span>"},
        {"status_checkFailedFaulty",
         "<span style=\"color:#000000; font-size:9pt\">\nThe firmware in the %1 could not be "
         "read back %2 times in a row: the unit may be faulty.<br>Please contact "
         "service.</span>"},
        {"status_mayBeFaulty",
         "<span style=\"color:#000000; font-size:9pt\">\nThe firmware in the %1 did not match %2 "
         "times in a row: the unit may be faulty.<br>Installing again is still possible.</span>"},
        {"status_stopped", "<span style=\"color:#000000; font-size:9pt\">\nDevice handling has "
                           "stopped. You can close the window now (Ctrl+Q).<br>To serve a unit "
                           "again, start the tool again.</span>"},
        {"status_writing", "<span style=\"color:#000000; font-size:9pt\">\nThe firmware is being "
                           "written to the %1.<br>Keep the unit connected until the write has "
                           "ended.</span>"},
        {"status_stoppingAfterWrite",
         "<span style=\"color:#000000; font-size:9pt\">\nThe firmware is still being written: "
         "device handling stops once the write has ended.<br>Keep the unit connected until "
         "then.</span>"},
        {"status_stoppedWritten",
         "<span style=\"color:#000000; font-size:9pt\">\nThe firmware is written, but not "
         "checked. Device handling has stopped.<br>You can close the window now.</span>"},
        {"status_stoppedWriteFailed",
         "<span style=\"color:#000000; font-size:9pt\">\nThe upgrade of the %1 did not complete. "
         "Device handling has stopped.<br>You can close the window now and upgrade the unit "
         "again at the next start.</span>"},
        {"status_earlierWrite",
         "<span style=\"color:#000000; font-size:9pt\">\nA write started earlier is still "
         "running on unit %1. Wait until it has ended;<br>do not disconnect the unit.</span>"},
        {"status_earlierWriteEnded",
         "<span style=\"color:#000000; font-size:9pt\">\nAn earlier program has written unit "
         "%1. To check it, disconnect the unit and reconnect it<br>while holding the left "
         "knob.</span>"},
        {"status_otherProgram",
         "<span style=\"color:#000000; font-size:9pt\">\nUnit %1 is being handled by another "
         "program.<br>This window leaves it alone until that program has let it go.</span>"},
        {"bar_writtenNotChecked", "Written, not checked"},
        {"bar_progress", "%1: %2 %"},
        {"bar_progressTimeLeft", "%1: %2 %, about %3 s left"},
    };
    const auto it = texts.find(id);
    // The empty result for an unknown id is what GUI::text() relies on to tell that there is no
    // built-in wording.
    return it == texts.end() ? QString() : layout_text(it->second);
}

// Each key is tested for presence first because LabelData's defaults differ from what the
// converters return for a missing value: an absent size must stay -1 and an absent "white" must
// stay true, not become 0 and false.
LabelData LabelData_factory(const QJsonObject &object)
{
    LabelData label;
    if (object.contains("id"))
        label.id = to_string(object.value("id"));
    // The coordinates are taken one by one: {"x": 10} alone gives (10,-1). A position that is not
    // an object reads as an empty one and leaves (-1,-1).
    if (object.contains("position")) {
        const QJsonObject position = object.value("position").toObject();
        if (position.contains("x"))
            label.position.setX(to_int(position.value("x")));
        if (position.contains("y"))
            label.position.setY(to_int(position.value("y")));
    }
    if (object.contains("size"))
        label.size = to_int(object.value("size"));
    if (object.contains("font"))
        label.font = to_string(object.value("font"));
    if (object.contains("create"))
        label.create = to_bool(object.value("create"));
    if (object.contains("white"))
        label.white = to_bool(object.value("white"));
    // Translated as the file gives it: the English words are the translation's source.
    if (object.contains("text"))
        label.text = layout_text(to_string(object.value("text")));
    return label;
}

// Needs no presence tests, unlike the label factory: a missing number becomes 0 and a missing name
// empty, which are CircleData's own defaults.
CircleData CircleData_factory(const QJsonObject &object)
{
    CircleData circle;
    circle.name = to_string(object.value("name"));
    const QJsonObject center = object.value("center").toObject();
    circle.center = QPoint(to_int(center.value("x")), to_int(center.value("y")));
    circle.radius = to_int(object.value("radius"));
    circle.pen_width = to_int(object.value("pen_width"));
    // A missing or unrecognised colour name leaves the colour invalid.
    circle.color.setNamedColor(to_string(object.value("color")));
    return circle;
}

GUI::GUI(const QString &json_text)
{
    // Unparsable text gives a null document, whose object is empty; the missing arrays then read
    // as empty and both loops do nothing.
    const QJsonObject top = QJsonDocument::fromJson(json_text.toUtf8()).object();
    for (const QJsonValue &element : top.value("circles").toArray())
        circles.push_back(CircleData_factory(element.toObject()));
    // The file's order is kept, which decides the match when two labels share an id. An element
    // that is not an object still adds a label, with default values and an empty id.
    for (const QJsonValue &element : top.value("labels").toArray())
        labels.push_back(LabelData_factory(element.toObject()));
    // Set whatever the text held, so false marks only a GUI that was default-constructed and never
    // given any text.
    valid = true;
}

// The pointer refers into the labels vector: it must not outlive this GUI or be kept across a
// change to that vector.
const LabelData *GUI::label(const QString &id) const
{
    for (const LabelData &l : labels) {
        if (l.id == id)
            return &l;
    }
    qCWarning(Log::settings) << "No matching label with id" << id << "found";
    return nullptr;
}

// Searches the labels itself instead of starting with label(), which would log a warning for each
// id that the built-in wording covers. A label that exists with an empty text wins over the
// built-in wording.
QString GUI::text(const QString &id) const
{
    for (const LabelData &l : labels) {
        if (l.id == id)
            return l.text;
    }
    // An older layout without the newer texts still says what goes on.
    const QString builtin = builtin_text(id);
    if (!builtin.isEmpty())
        return builtin;
    // Reached only when neither source knows the id; label() is called for its warning, and the
    // result is empty.
    const LabelData *l = label(id);
    return l ? l->text : QString();
}

// The braces list only departures from the defaults: nothing for a plain label, "not-white
// no-create" when both flags are off. The separating space is added only in that last case.
LabelData::operator QString() const
{
    // One multi-argument pass, so placeholders inside the values are left alone.
    return QString("Label '%1': (%2,%3) {%4%5%6} font='%7':%8: '%9'")
        .arg(id, QString::number(position.x()), QString::number(position.y()),
             white ? QString() : QString("not-white"),
             (!white && !create) ? QString(" ") : QString(),
             create ? QString() : QString("no-create"), font, QString::number(size), text);
}

CircleData::operator QString() const
{
    // HexArgb puts the alpha first, so opaque red reads #ffff0000.
    return QString("Circle '%1': (%2,%3), r=%4, w=%5, color=%6")
        .arg(name, QString::number(center.x()), QString::number(center.y()),
             QString::number(radius), QString::number(pen_width), color.name(QColor::HexArgb));
}

GUI::operator QString() const
{
    QString out = "GUI settings:\n";
    if (!valid)
        return out + "\tInvalid\n";
    for (const CircleData &c : circles)
        out += "\t" + QString(c) + "\n";
    for (const LabelData &l : labels)
        out += "\t" + QString(l) + "\n";
    return out;
}

QString load_settings_file(const QString &path)
{
    // What gets loaded is the path the inner call returns, which may differ from the one given.
    return support_misc::load_text_file(support_misc::maybe_use_file_instead_of_resource(path));
}

GUI make_GUI(const QString &path)
{
    // Nothing is caught here, so a loader's exception reaches the caller and no GUI is made.
    return GUI(load_settings_file(path));
}

QDebug operator<<(QDebug dbg, const LabelData &label)
{
    return dbg << QString(label);
}

QDebug operator<<(QDebug dbg, const CircleData &circle)
{
    return dbg << QString(circle);
}

QDebug operator<<(QDebug dbg, const GUI &gui)
{
    // Copies of a QDebug share one stream, so noquote() would also change the caller's later
    // output; the saver restores the settings on return. Without noquote() the dump's line breaks
    // and tabs would be printed as escapes, all on one line.
    QDebugStateSaver saver(dbg);
    dbg.noquote() << QString(gui);
    return dbg;
}

} // namespace Settings
