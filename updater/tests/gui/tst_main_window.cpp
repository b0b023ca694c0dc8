/*
 * Builds the updater's main window from the shipped layout or from small inline JSON layouts, then
 * checks its geometry, labels, button state, key handling, signals and painting. Most cases go
 * through make_window(), which runs the real factory; some then change the window's scale and lay
 * it out again, as the factory's scale follows the screen. The settings are handed over by
 * address, so they are declared ahead of the window and outlive it. main() has a second role:
 * started with --child-factory it builds a window from a broken layout, so that the expected abort
 * ends a child process and not the test run.
 */
#include <QApplication>
#include <QDesktopWidget>
#include <QImage>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <cstring>
#include <memory>

#include "app/support_misc.h"
#include "gui/circle.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "settings/settings.h"

namespace
{

// Loads the layout from the compiled-in resource and sets the device type and revision by hand.
// The revision shows up on screen: shippedLabels() expects label "4" to end with "D3".
Settings::Settings shipped_settings()
{
    Settings::Settings s;
    s.gui = Settings::make_GUI(":resources/settings_GUI.json");
    s.desired_type = Device::SKRD;
    s.desired_revision = "D3";
    return s;
}

// Sets the layout alone; the device type and revision keep whatever a default Settings has. Use it
// where a test needs full control over which labels exist.
Settings::Settings settings_of(const QString &json)
{
    Settings::Settings s;
    s.gui = Settings::GUI(json);
    return s;
}

// Relies on the naming rule that a label's object name is "label_" plus its layout id. The search
// stops at direct children, so a label nested in another widget gives null, as does an id that was
// not made.
QLabel *label_of(const MainWindow &window, const QString &id)
{
    return window.findChild<QLabel *>("label_" + id, Qt::FindDirectChildrenOnly);
}

// Lists the ids in the order of the window's child list, so a comparison with a fixed list checks
// which labels exist and the order they were added in.
QStringList label_ids(const MainWindow &window)
{
    QStringList ids;
    // The first six characters are cut off without a look at them, so this holds as long as each
    // direct QLabel child follows the "label_" naming.
    for (const QLabel *l : window.findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
        ids << l->objectName().mid(int(std::strlen("label_")));
    return ids;
}

// Label heights are tested as multiples of this, since the pixel height of a line depends on the
// font the machine supplies.
int line_height(const QLabel *label)
{
    return QFontMetrics(label->font()).height();
}

// The factory returns a raw pointer and gets no parent here, so the unique_ptr is the owner and
// deletes the window with its children. The settings must outlive the result, as their address is
// passed on.
std::unique_ptr<MainWindow> make_window(const Settings::Settings &s, bool simulator)
{
    return std::unique_ptr<MainWindow>(MainWindow_factory(&s, nullptr, simulator));
}

// The status label is always part of this layout because the factory aborts without its text.
// Further labels go in at %1, and several can be inserted at once when separated by commas.
const QString status_layout = R"({"labels": [
    {"id": "status_noDev", "text": "No unit", "position": {"x": 32, "y": 473}}, %1]})";

// Runs in the child process of fatalWithoutStatusText(). The last line is written to stderr to
// prove the factory returned; the parent process demands that it is absent.
int child_factory(const char *layout)
{
    Settings::Settings s;
    // The three layouts fail in different ways: labels without the status one, a status label with
    // an empty text, and input that does not parse. Any name other than the first two selects the
    // last.
    if (std::strcmp(layout, "missing") == 0)
        s.gui = Settings::GUI(R"({"labels": [{"id": "2", "text": "Heading"}]})");
    else if (std::strcmp(layout, "empty") == 0)
        s.gui = Settings::GUI(R"({"labels": [{"id": "status_noDev", "text": ""}]})");
    else
        s.gui = Settings::GUI("this is no JSON");
    MainWindow_factory(&s, nullptr, false);
    std::fputs("window made\n", stderr);
    return 0;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot whose name ends in
// _data is no test itself: it fills the table from which the slot of the same name is run once per
// row.
class TestMainWindow : public QObject
{
    Q_OBJECT

  private slots:
    void windowAtScaleOne();
    void factoryFollowsScreenDpi();
    void scaleFitsTheScreen_data();
    void scaleFitsTheScreen();
    void geometryAtScale_data();
    void geometryAtScale();
    void shippedLabels();
    void labelsBySimulatorMode_data();
    void labelsBySimulatorMode();
    void labelPlacementAndStyle_data();
    void labelPlacementAndStyle();
    void labelsScaled();
    void labelFontSize();
    void fontSizesScaled_data();
    void fontSizesScaled();
    void missingOptionalLabels();
    void fatalWithoutStatusText_data();
    void fatalWithoutStatusText();
    void keys_data();
    void keys();
    void keys_press_the_focused_button_data();
    void keys_press_the_focused_button();
    void ctrl_q_closes_as_the_close_button_data();
    void ctrl_q_closes_as_the_close_button();
    void downloadSlots();
    void toggleTwiceLogsTwice();
    void accessibleStatus();
    void circlesFromLayout();
    void backgroundPainted();
};

// Needs a screen on which the factory settles on scale 1.0, which is the 96 dpi row of
// factoryFollowsScreenDpi(). Equal minimum and maximum sizes mean the user cannot resize the
// window.
void TestMainWindow::windowAtScaleOne()
{
    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    QCOMPARE(window->scale, 1.0);
    QCOMPARE(window->size(), QSize(665, 517));
    QCOMPARE(window->minimumSize(), QSize(665, 517));
    QCOMPARE(window->maximumSize(), QSize(665, 517));

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(window->geometry().top(), screen.top() + 50);
    // Compares the sums of left and right edges, which is twice the distance between the centres
    // and avoids halves. A 665 pixel window cannot sit exactly in the middle of an 800 pixel
    // screen: with left at 67 the sums are 798 and 799, so a difference of 1 is accepted.
    const int off_centre =
        (window->geometry().left() + window->geometry().right()) - (screen.left() + screen.right());
    QVERIFY2(qAbs(off_centre) <= 1, qPrintable(QString::number(off_centre)));

    QVERIFY(window->install_button);
    QVERIFY(window->progress_bar);
    QCOMPARE(window->install_button->parent(), window.get());
    // The button and the progress bar share one rectangle, so the bar has to start hidden or it
    // would cover the button.
    QCOMPARE(window->install_button->geometry(), QRect(207, 417, 250, 40));
    QCOMPARE(window->progress_bar->geometry(), QRect(207, 417, 250, 40));
    QVERIFY(window->progress_bar->isHidden());
    QVERIFY(!window->install_button->isEnabled());
    QVERIFY(!window->download_mode);
    // Greyed, it does not invite a click.
    QCOMPARE(window->install_button->text(), QString("Upgrade not available"));
    QCOMPARE(window->install_button->objectName(), QString("GUI_8"));
    QCOMPARE(window->install_button->minimumHeight(), 30);
    QVERIFY(!window->install_button->isFlat());
    QVERIFY(window->centralWidget() == window->central_widget);
    QCOMPARE(window->styleSheet(),
             QString("QMainWindow { border-image:url(\"://resources/background.jpg\") 0 0 0 0 "
                     "stretch stretch; }"));
}

// Tests the scale the factory picks by itself, whereas the tests further down set it by hand. One
// run covers one row, the one that matches the screen's DPI.
void TestMainWindow::factoryFollowsScreenDpi()
{
    // Window, button and bar sizes are cut to whole pixels, label and circle positions are
    // rounded. At 600 / 567, about 1.058, the width 665 becomes 703.7 and is cut to 703, while the
    // heading's x of 32 becomes 33.9 and is rounded to 34.
    struct Expected {
        int dpi;
        double scale;
        QSize size;
        QRect bottom;
        QPoint heading;
        int version_width;
        QRect circle;
        int pen_width;
    };
    // 144 dpi asks for 1.5, but 997 x 775 (and 75 above it) does not fit the offscreen
    // platform's 800 x 600 screen: the scale is cut to 600 / 567, proportions kept.
    const Expected rows[] = {
        {96, 1.0, {665, 517}, {207, 417, 250, 40}, {32, 28}, 228, {80, 100, 40, 40}, 4},
        {144, 600.0 / 567, {703, 547}, {219, 441, 264, 42}, {34, 30}, 241, {85, 106, 42, 42}, 4},
    };
    // The DPI is fixed when the application starts, so it can't be varied from within the test;
    // the environment decides which row applies.
    const int dpi = QApplication::desktop()->logicalDpiX();
    const Expected *e = nullptr;
    for (const Expected &row : rows)
        e = row.dpi == dpi ? &row : e;
    // QFAIL returns from the test, so e is not null below.
    if (!e)
        QFAIL(qPrintable(QString("logical DPI %1: run with QT_FONT_DPI 96 or 144").arg(dpi)));

    // The circle is added to the shipped layout by hand because that layout has none, as
    // circlesFromLayout() checks.
    Settings::Settings s = shipped_settings();
    s.gui.circles.push_back(Settings::CircleData_factory(
        QJsonDocument::fromJson(R"({"center": {"x": 100, "y": 120}, "radius": 20,
                                    "pen_width": 4, "color": "red"})")
            .object()));
    auto window = make_window(s, false);
    QCOMPARE(window->scale, e->scale);
    QCOMPARE(window->size(), e->size);
    // The position counts as well as the size: the top offset of 50 is scaled too, to 53, and 53 +
    // 547 fills the 600 pixels exactly.
    QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(window->geometry()));
    QCOMPARE(window->install_button->geometry(), e->bottom);
    QCOMPARE(window->progress_bar->geometry(), e->bottom);
    QCOMPARE(label_of(*window, "2")->pos(), e->heading);
    QCOMPARE(label_of(*window, "4")->width(), e->version_width);
    const QList<Circle *> circles = window->findChildren<Circle *>();
    QCOMPARE(circles.size(), 1);
    QCOMPARE(circles[0]->geometry(), e->circle);
    QCOMPARE(circles[0]->data.pen_width, e->pen_width);
}

// The limit is the smaller of width / 665 and height / 567, where 567 is the window's 517 plus the
// 50 above it. For 1920 x 1040 that is 1040 / 567 = 1.834, giving 1219 x 948; for 1000 x 2000 it
// is 1000 / 665 = 1.504, giving 1000 x 777.
void TestMainWindow::scaleFitsTheScreen_data()
{
    QTest::addColumn<double>("wanted");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("size");

    QTest::newRow("fits: as wanted") << 1.5 << QRect(0, 0, 1920, 1200) << QSize(997, 775);
    QTest::newRow("200 % on 1920 x 1080 with a panel: cut by the height")
        << 2.0 << QRect(0, 40, 1920, 1040) << QSize(1219, 948);
    QTest::newRow("narrow screen: cut by the width")
        << 2.0 << QRect(0, 0, 1000, 2000) << QSize(1000, 777);
    // An empty rectangle sets no limit. Taken as a real size it would force the scale down to
    // zero.
    QTest::newRow("no screen: as wanted") << 1.25 << QRect() << QSize(831, 646);
}

void TestMainWindow::scaleFitsTheScreen()
{
    QFETCH(double, wanted);
    QFETCH(QRect, available);
    QFETCH(QSize, size);

    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    // The scale has to be set first, because setupGeometry() works from the stored value.
    window->scale = fitting_scale(wanted, available);
    window->setupGeometry();
    QCOMPARE(window->size(), size);
    // The offset above the window is rounded while the height is cut, so the sum is checked as
    // well: 92 + 948 = 1040 in the second row. The row without a screen has no height to compare
    // with.
    if (!available.isEmpty())
        QVERIFY(qRound(50 * window->scale) + window->height() <= available.height());
}

// The values are chosen to tell cutting from rounding. At 1.5 the width 997.5 must give 997 and
// the button's x of 310.5 must give 310; at 1.25 the top offset of 62.5 must give 63, so that one
// is rounded.
void TestMainWindow::geometryAtScale_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("bottom");
    QTest::addColumn<int>("top_offset");

    QTest::newRow("1.0") << 1.0 << QSize(665, 517) << QRect(207, 417, 250, 40) << 50;
    QTest::newRow("1.5 cuts halves") << 1.5 << QSize(997, 775) << QRect(310, 625, 375, 60) << 75;
    QTest::newRow("1.25") << 1.25 << QSize(831, 646) << QRect(258, 521, 312, 50) << 63;
}

void TestMainWindow::geometryAtScale()
{
    QFETCH(double, scale);
    QFETCH(QSize, size);
    QFETCH(QRect, bottom);
    QFETCH(int, top_offset);

    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    // Shown on purpose, so that the hidden state checked below can come from setupGeometry()
    // alone.
    window->progress_bar->show();
    window->scale = scale;
    window->setupGeometry();
    QCOMPARE(window->size(), size);
    QCOMPARE(window->install_button->geometry(), bottom);
    QCOMPARE(window->progress_bar->geometry(), bottom);
    QVERIFY(window->progress_bar->isHidden());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(window->geometry().top(), screen.top() + top_offset);
}

// Fixes the look of the shipped layout at scale 1.0: which labels exist, their places, sizes and
// filled-in texts. A change to the layout resource is likely to need a change here.
void TestMainWindow::shippedLabels()
{
    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);

    // A label that appears in simulator mode, or a text meant for the button or a later status,
    // must not turn up in this list.
    QCOMPARE(label_ids(*window), QStringList({"2", "4", "5", "7a", "7b", "9", "status_noDev"}));

    QLabel *heading = label_of(*window, "2");
    QVERIFY(heading->text().contains(
        "<span style=\"font-weight:bold\">Kelvora R6X & R6 series</span>"));
    // A leftover %1 would mean the placeholder in the heading was not filled in.
    QVERIFY(!heading->text().contains("%1"));
    QCOMPARE(heading->alignment(), Qt::AlignLeft | Qt::AlignTop);
    QCOMPARE(heading->pos(), QPoint(32, 28));
    QCOMPARE(heading->height(), 5 * line_height(heading));
    // Measured by its source, but never beyond the window's right edge.
    QVERIFY(QFontMetrics(heading->font()).horizontalAdvance(heading->text()) > 665 - 32);
    QCOMPARE(heading->width(), 665 - 32);

    QLabel *version = label_of(*window, "4");
    QVERIFY(version->text().endsWith("\nD3</span>"));
    QCOMPARE(version->alignment(), Qt::AlignRight | Qt::AlignTop);
    QCOMPARE(version->pos(), QPoint(400, 28));
    QCOMPARE(version->width(), 228);
    QCOMPARE(version->height(), 4 * line_height(version));

    QLabel *steps = label_of(*window, "5");
    QCOMPARE(steps->text(), QString("Follow the steps below\nto upgrade your product."));
    QCOMPARE(steps->height(), 2 * line_height(steps));
    QCOMPARE(label_of(*window, "7a")->pos(), QPoint(32, 320));
    QCOMPARE(label_of(*window, "7b")->pos(), QPoint(32, 350));
    QCOMPARE(label_of(*window, "9")->pos(), QPoint(32, 380));
    QCOMPARE(label_of(*window, "9")->height(), line_height(label_of(*window, "9")));

    QVERIFY(window->status_label);
    // status_label must be the very widget found by its id, not a second label placed over it.
    QCOMPARE(static_cast<QLabel *>(window->status_label), label_of(*window, "status_noDev"));
    QCOMPARE(window->status_label->text(), s.gui.text("status_noDev"));
    // To the bottom edge, with the left margin on the right too; its words wrap.
    QCOMPARE(window->status_label->geometry(), QRect(32, 473, 665 - 2 * 32, 517 - 473));
    QVERIFY(window->status_label->wordWrap());
    for (const QString &id : label_ids(*window)) {
        QCOMPARE(label_of(*window, id)->styleSheet(),
                 QString("QLabel { background-color : rgba(0,0,0,0%); color : "
                         "rgba(175,175,175,100%); }"));
        // isVisible() is true only when the window itself is shown, so this also checks that the
        // factory shows it.
        QVERIFY(label_of(*window, id)->isVisible());
    }
}

void TestMainWindow::labelsBySimulatorMode_data()
{
    QTest::addColumn<bool>("simulator");
    QTest::addColumn<bool>("sim_label");
    QTest::newRow("real device") << false << false;
    QTest::newRow("simulator") << true << true;
}

// Simulator mode adds one label and changes none of the absent ones. The test for null comes
// first, so the position and text are read only where the label exists.
void TestMainWindow::labelsBySimulatorMode()
{
    QFETCH(bool, simulator);
    QFETCH(bool, sim_label);
    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, simulator);
    QLabel *sim = label_of(*window, "sim_mode");
    QCOMPARE(sim != nullptr, sim_label);
    if (sim) {
        QCOMPARE(sim->pos(), QPoint(480, 407));
        QCOMPARE(sim->text(), QString("Simulator mode"));
    }
    // These ids name texts that are used elsewhere: "status_devConn", for one, is put into the
    // status label later. A label of their own would draw over the window, so none may exist in
    // either mode.
    for (const char *never : {"debug_mode", "app_name", "8b2", "status_devConn", "status_devRev",
                              "status_devRevUnknown"})
        QVERIFY2(!label_of(*window, never), never);
}

// A label is moved only when the layout gives both coordinates and x is above 0. With x = 0 and y
// = 100 it stays at (0, 0), so the y value is dropped as well.
void TestMainWindow::labelPlacementAndStyle_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QString>("style");

    const QString grey =
        "QLabel { background-color : rgba(0,0,0,0%); color : rgba(175,175,175,100%); }";
    const QString black = "QLabel { background-color : rgba(0,0,0,0%); color : black; }";
    QTest::newRow("placed") << R"({"id": "x", "text": "t", "position": {"x": 10, "y": 20}})"
                            << QPoint(10, 20) << grey;
    QTest::newRow("x at 0 stays in the corner")
        << R"({"id": "x", "text": "t", "position": {"x": 0, "y": 100}})" << QPoint(0, 0) << grey;
    QTest::newRow("no position") << R"({"id": "x", "text": "t"})" << QPoint(0, 0) << grey;
    QTest::newRow("only x") << R"({"id": "x", "text": "t", "position": {"x": 50}})" << QPoint(0, 0)
                            << grey;
    // "white" counts as true when it is left out, which gives the grey of the other rows; only an
    // explicit false gives black.
    QTest::newRow("black text") << R"({"id": "x", "text": "t", "white": false,
                                      "position": {"x": 1, "y": 1}})"
                                << QPoint(1, 1) << black;
}

void TestMainWindow::labelPlacementAndStyle()
{
    QFETCH(QString, label);
    QFETCH(QPoint, pos);
    QFETCH(QString, style);
    const Settings::Settings s = settings_of(status_layout.arg(label));
    auto window = make_window(s, false);
    QLabel *l = label_of(*window, "x");
    QVERIFY(l);
    QCOMPARE(l->pos(), pos);
    QCOMPARE(l->styleSheet(), style);
    // Compared with a fresh QLabel, since an id such as "x" must get no alignment of its own;
    // labelFontSize() has ids that do.
    QCOMPARE(l->alignment(), QLabel().alignment());
}

// Builds the window with its constructor and not with the factory, so that the scale can be set
// before add_labels() places anything. Expected values are plain products: 32 * 1.5 = 48, 380 *
// 1.5 = 570 and 228 * 1.5 = 342.
void TestMainWindow::labelsScaled()
{
    const Settings::Settings s = shipped_settings();
    MainWindow window(&s, nullptr);
    window.scale = 1.5;
    add_labels(&s, &window, false);
    QCOMPARE(label_of(window, "2")->pos(), QPoint(48, 42));
    QCOMPARE(label_of(window, "9")->pos(), QPoint(48, 570));
    QCOMPARE(label_of(window, "4")->width(), 342);
}

// Covers the size and font entries of a label and the alignment that follows from its id: "3" is
// set to the left, "4_hdr" to the right with the fixed width of 228.
void TestMainWindow::labelFontSize()
{
    const Settings::Settings s = settings_of(status_layout.arg(
        R"({"id": "sized", "text": "a\nb", "size": 20, "font": "Sans"},
           {"id": "text_size", "text": "c", "size": "20"},
           {"id": "3", "text": "left"}, {"id": "4_hdr", "text": "right"})"));
    auto window = make_window(s, false);

    QLabel *sized = label_of(*window, "sized");
    // Sizes in the layout are meant for a screen of 110 dots per inch. On one with 96 the factor
    // is 0.873, so 20 becomes 17.45 and is cut to 17 pixels. The lower bound of 1 matters because
    // Qt accepts no pixel size of 0.
    const double factor = QGuiApplication::primaryScreen()->physicalDotsPerInch() / 110.0;
    QCOMPARE(sized->font().pixelSize(), std::max(1, int(20 * factor)));
    QCOMPARE(sized->font().family(), QFont("Sans").family());
    QCOMPARE(sized->height(), 2 * QFontMetrics(sized->font()).height());

    // A size given as text counts as 0: the label keeps the default point size.
    QCOMPARE(label_of(*window, "text_size")->font().pixelSize(), -1);
    QCOMPARE(label_of(*window, "3")->alignment(), Qt::AlignLeft | Qt::AlignTop);
    QCOMPARE(label_of(*window, "4_hdr")->alignment(), Qt::AlignRight | Qt::AlignTop);
    QCOMPARE(label_of(*window, "4_hdr")->width(), 228);
}

// Point sizes get two decimals, 9 * 0.9 = 8.10, and pixel sizes are rounded to whole numbers, 13 *
// 0.5 = 6.5 to 7. The property is found in upper case and with a space after the colon, and that
// spelling is kept.
void TestMainWindow::fontSizesScaled_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("factor");
    QTest::addColumn<QString>("scaled");

    QTest::newRow("points, in fractions")
        << "<span style=\"color:#000000; font-size:9pt\">a</span>" << 0.9
        << "<span style=\"color:#000000; font-size:8.10pt\">a</span>";
    QTest::newRow("each size, pixels whole")
        << "<span style=\"font-size: 18pt\">a<span style=\"FONT-SIZE:13px\">b</span></span>" << 0.5
        << "<span style=\"font-size: 9.00pt\">a<span style=\"FONT-SIZE:7px\">b</span></span>";
    // Factor 1 must return the text unchanged; a rewrite would turn 9pt into 9.00pt.
    QTest::newRow("at 1 as it stands") << "<span style=\"font-size:9pt\">a</span>" << 1.0
                                       << "<span style=\"font-size:9pt\">a</span>";
    QTest::newRow("plain text is no markup") << "font-size:9pt" << 0.5 << "font-size:9pt";
}

void TestMainWindow::fontSizesScaled()
{
    QFETCH(QString, text);
    QFETCH(double, factor);
    QFETCH(QString, scaled);
    QCOMPARE(scale_font_sizes(text, factor), scaled);
}

// An empty text counts as no label: "5" is in the layout and still not made. The simulator flag is
// on as well, yet without a "sim_mode" entry no such label appears and the factory does not abort.
void TestMainWindow::missingOptionalLabels()
{
    const Settings::Settings s = settings_of(status_layout.arg(R"({"id": "5", "text": ""})"));
    auto window = make_window(s, true);
    QCOMPARE(label_ids(*window), QStringList({"status_noDev"}));
    // Without an "8b2" text the enabled button is blank; greyed, it has the built-in words.
    QCOMPARE(window->install_button->text(), QString("Upgrade not available"));
    window->enableDownload();
    QCOMPARE(window->install_button->text(), QString());
}

void TestMainWindow::fatalWithoutStatusText_data()
{
    QTest::addColumn<QString>("layout");
    QTest::newRow("no status label") << "missing";
    QTest::newRow("empty status text") << "empty";
    QTest::newRow("layout not JSON") << "not-json";
}

// Starts this same program again, as the abort would otherwise end the whole test run. An abort is
// reported by QProcess as CrashExit, which tells it from a child that printed the message and then
// left normally.
void TestMainWindow::fatalWithoutStatusText()
{
    QFETCH(QString, layout);
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--child-factory", layout});
    // The wait has a limit, so a child that hangs fails the test after 20 seconds.
    QVERIFY(child.waitForFinished(20000));
    const QString err = child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QVERIFY2(err.contains("No message with id 'status_noDev' found, aborting"), qPrintable(err));
    // The message alone does not prove that the factory stopped there; the absence of this line
    // does.
    QVERIFY2(!err.contains("window made"), qPrintable(err));
}

// The expected result for A depends on the build and is asked for at run time, so the same table
// serves both kinds. Keys and modifiers are stored as int and converted back when the key is sent.
void TestMainWindow::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("toggles");
    QTest::addColumn<bool>("finishes");

    // Only a service build may force the button on.
    QTest::newRow("A") << int(Qt::Key_A) << int(Qt::NoModifier) << have_service_build() << false;
    QTest::newRow("Ctrl+A") << int(Qt::Key_A) << int(Qt::ControlModifier) << have_service_build()
                            << false;
    QTest::newRow("Q") << int(Qt::Key_Q) << int(Qt::ShiftModifier) << false << true;
    QTest::newRow("q") << int(Qt::Key_Q) << int(Qt::NoModifier) << false << true;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << false << true;
    QTest::newRow("other key") << int(Qt::Key_B) << int(Qt::NoModifier) << false << false;
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false << false;
}

void TestMainWindow::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, toggles);
    QFETCH(bool, finishes);

    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    // Both spies must be attached before the key is sent, as they count from their creation on.
    QSignalSpy finished(window.get(), &MainWindow::finished);
    QSignalSpy changed(window.get(), &MainWindow::downloadModeChanged);

    QTest::keyClick(window.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(window->download_mode, toggles);
    QCOMPARE(window->install_button->isEnabled(), toggles);
    QCOMPARE(changed.count(), toggles ? 1 : 0);
    QCOMPARE(finished.count(), finishes ? 1 : 0);
    // Q and Escape announce the end through finished() but leave the window open; closing belongs
    // to Ctrl+Q, tested further down.
    QVERIFY(window->isVisible());
}

// Return and Enter press the button that has the focus, as Space does; never a disabled one.
void TestMainWindow::keys_press_the_focused_button_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("clicks");
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true << 1;
    QTest::newRow("Enter on the keypad")
        << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true << 1;
    QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << true << 1;
    // A disabled button cannot hold the focus: the key reaches the window alone.
    QTest::newRow("Return, button disabled")
        << int(Qt::Key_Return) << int(Qt::NoModifier) << false << 0;
}

void TestMainWindow::keys_press_the_focused_button()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, enabled);
    QFETCH(int, clicks);

    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    window->activateWindow();
    // Enabling has to come before setFocus(), because Qt gives no focus to a disabled widget.
    if (enabled)
        window->enableDownload();
    window->install_button->setFocus(Qt::TabFocusReason);
    QCOMPARE(window->focusWidget() == window->install_button, enabled);
    QSignalSpy clicked(window->install_button, &QAbstractButton::clicked);
    QSignalSpy finished(window.get(), &MainWindow::finished);
    // keyClick() delivers to the widget it is given and does not look for the focus, so the test
    // must choose the receiver a real key press would reach.
    QWidget *target = enabled ? static_cast<QWidget *>(window->install_button) : window.get();
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(clicked.count(), clicks);
    // Pressing the button must not also be taken as a request to finish.
    QCOMPARE(finished.count(), 0);
}

// Ctrl+Q closes the window where no window manager gives a way: through the same question
// as its close button, which a write in progress may answer with "stay".
void TestMainWindow::ctrl_q_closes_as_the_close_button_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::newRow("no write: closes") << true;
    QTest::newRow("during a write, asked to stay: stays") << false;
}

void TestMainWindow::ctrl_q_closes_as_the_close_button()
{
    QFETCH(bool, allowed);
    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    int asked = 0;
    // Replaces the question with a fixed answer and counts the calls. Exactly one call is
    // expected: none would skip the guard of a running write, two would ask the user twice.
    window->close_allowed = [&asked, allowed] {
        ++asked;
        return allowed;
    };
    QSignalSpy finished(window.get(), &MainWindow::finished);
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(asked, 1);
    // The answer alone decides: true closes the window, false leaves it on screen.
    QCOMPARE(window->isVisible(), !allowed);
    // Ctrl+Q is no Q: device handling is not merely stopped.
    QCOMPARE(finished.count(), 0);
}

// The description for the greyed state is kept at the start, so the test can show that disabling
// brings back the same words without repeating them here.
void TestMainWindow::downloadSlots()
{
    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    const QString disabled_text = window->install_button->accessibleDescription();
    QVERIFY(!disabled_text.isEmpty());

    window->enableDownload();
    QVERIFY(window->download_mode);
    QVERIFY(window->install_button->isEnabled());
    const QString enabled_text = window->install_button->accessibleDescription();
    QVERIFY(enabled_text != disabled_text);
    QCOMPARE(window->install_button->accessibleName(), QString("Click here to start upgrade."));
    QCOMPARE(window->install_button->text(), QString("Click here to start upgrade."));

    // A second call must leave the button enabled; this is a setter, unlike toggleDownload().
    window->enableDownload();
    QVERIFY(window->install_button->isEnabled());
    window->disableDownload();
    QVERIFY(!window->install_button->isEnabled());
    QCOMPARE(window->install_button->accessibleDescription(), disabled_text);
    QCOMPARE(window->install_button->text(), QString("Upgrade not available"));
}

// Each toggle writes two messages. Qt Test fails the test when an announced message does not
// arrive, so all four are announced before the first toggle.
void TestMainWindow::toggleTwiceLogsTwice()
{
    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    QTest::ignoreMessage(QtInfoMsg, "MainWindow downloadMode: setEnabled true");
    QTest::ignoreMessage(QtInfoMsg, "Download enabled");
    QTest::ignoreMessage(QtInfoMsg, "MainWindow downloadMode: setEnabled false");
    QTest::ignoreMessage(QtInfoMsg, "Download disabled");
    window->toggleDownload();
    QVERIFY(window->install_button->isEnabled());
    window->toggleDownload();
    QVERIFY(!window->download_mode);
    QVERIFY(!window->install_button->isEnabled());
}

// A screen reader is given the accessible name, so it must follow each change of the text and hold
// plain words, while text() keeps the source string as it was set.
void TestMainWindow::accessibleStatus()
{
    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    StatusLabel *status = window->status_label;
    QCOMPARE(status->accessibleName(),
             QString("Note: If there is no connection, press and hold left knob while connecting "
                     "cable."));
    QVERIFY(!status->accessibleDescription().isEmpty());

    status->setText(s.gui.text("status_devConn").arg("R6 or R6X"));
    QCOMPARE(status->accessibleName(), QString("Connected to R6 or R6X."));
    QCOMPARE(status->text(), s.gui.text("status_devConn").arg("R6 or R6X"));
    status->setText("plain & simple");
    QCOMPARE(status->accessibleName(), QString("plain & simple"));
}

// The square around the circle is the centre less the radius, 100 - 20 = 80 and 120 - 20 = 100,
// with twice the radius as its side.
void TestMainWindow::circlesFromLayout()
{
    const Settings::Settings s = settings_of(
        R"({"labels": [{"id": "status_noDev", "text": "none"}],
            "circles": [{"name": "ring", "center": {"x": 100, "y": 120}, "radius": 20,
                         "pen_width": 4, "color": "#ff0000"}]})");
    auto window = make_window(s, false);
    const QList<Circle *> circles = window->findChildren<Circle *>();
    QCOMPARE(circles.size(), 1);
    QCOMPARE(circles[0]->geometry(), QRect(80, 100, 40, 40));
    QCOMPARE(circles[0]->data.pen_width, 4);
    QVERIFY(circles[0]->isVisible());

    // Settings and window are both temporaries here and last until the end of the statement, the
    // window being destroyed first.
    QVERIFY(make_window(shipped_settings(), false)->findChildren<Circle *>().isEmpty());
}

// Catches a background that fails to load: the style sheet would still read the same, but the
// window would be painted in few colours.
void TestMainWindow::backgroundPainted()
{
    const Settings::Settings s = shipped_settings();
    auto window = make_window(s, false);
    const QImage image = window->grab().toImage();
    // The grabbed picture is in device pixels, so the window's size is multiplied by the pixel
    // ratio.
    QCOMPARE(image.size(), QSize(665, 517) * window->devicePixelRatioF());
    // The picture, not a plain fill: pixels across the window differ.
    QSet<QRgb> colours;
    // Takes a coarse grid of 14 rows by 17 columns at a pixel ratio of 1, which is 238 samples.
    // More than 20 different colours among them are required.
    for (int y = 5; y < image.height(); y += 37)
        for (int x = 5; x < image.width(); x += 41)
            colours.insert(image.pixel(x, y));
    QVERIFY2(colours.size() > 20, qPrintable(QString::number(colours.size())));
}

// The application object comes first in both roles, since no widget can be made without it. The
// child's arguments are handled before qExec(), which would try to read them as test options.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--child-factory") == 0)
        return child_factory(argv[2]);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
