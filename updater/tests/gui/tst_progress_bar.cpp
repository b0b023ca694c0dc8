/*
 * Tests a progress bar that fills by the clock or shows progress reported to it.
 * startAutoProgress() sets the duration, resets the value and starts a timer; each tick calls
 * increase(), which derives the value from the elapsed share, and the tick at the end stops the
 * timer and emits finished() once. show_progress() stops that timer and sets value and text
 * directly. The running timer is the state both ways share: a tick that arrives while it is
 * stopped must change nothing. The last test paints the bar and measures how readable its text is.
 */
#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <map>

#include "gui/progress_bar.h"

// The tests read the timer, the clock and the duration directly, so most can check a run without
// waiting for it to end.
class TestProgressBar : public QObject
{
    Q_OBJECT

  private slots:
    void initialState();
    void start_data();
    void start();
    void runFillsAndFinishesOnce();
    void valueFollowsElapsedShare();
    void restartWhileRunning();
    void newTextKeepsDuration();
    void staleTickAfterStop();
    void accessibleText();
    void reportedProgressStopsTheClock();
    void textContrast_data();
    void textContrast();
};

// The values a bar has before its first start. The timer is a child of the bar and is destroyed
// with it. The style sheet names both text and background colours, which keeps them independent of
// the desktop's palette.
void TestProgressBar::initialState()
{
    ProgressBar bar(nullptr);
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), 100);
    QCOMPARE(bar.duration_ms, 10000);
    QCOMPARE(bar.minimum_interval_ms, 50);
    QVERIFY(bar.timer);
    QCOMPARE(bar.timer->parent(), &bar);
    QVERIFY(!bar.timer->isActive());
    QCOMPARE(bar.styleSheet(), QString("\n"
                                       "QProgressBar {\n"
                                       "    border: 2px solid grey;\n"
                                       "    border-radius: 5px;\n"
                                       "    text-align: center;\n"
                                       "    color: black;\n"
                                       "    background-color: white;\n"
                                       "}\n"
                                       "\n"
                                       "QProgressBar::chunk {\n"
                                       "    background-color: rgba(160,240,140,100%);\n"
                                       "    width: 5px;\n"
                                       "}\n"));
}

// The duration is turned into whole milliseconds, and the interval is a hundredth of that but at
// least 50. So 5.1 s gives 5100 and 51, while 0.5 s gives 500 and a computed 5 that is raised to
// 50. A negative duration leaves the stored one in place, here the default of a new bar.
void TestProgressBar::start_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("duration_ms");
    QTest::addColumn<int>("interval");

    QTest::newRow("download, 100 s: a tick per per cent") << 100.0 << 100000 << 1000;
    QTest::newRow("verify, 0.5 s: lower bound") << 0.5 << 500 << 50;
    // Zero is raised to one millisecond, which keeps the division by the duration valid.
    QTest::newRow("zero: one millisecond") << 0.0 << 1 << 50;
    QTest::newRow("fraction of a millisecond is cut") << 2.0009 << 2000 << 50;
    QTest::newRow("just above the bound") << 5.1 << 5100 << 51;
    QTest::newRow("negative keeps the default 10 s") << -1.0 << 10000 << 100;
    // 1e12 seconds does not fit an int of milliseconds, so the largest 32-bit value is used
    // instead.
    QTest::newRow("absurd duration is clamped")
        << 1e12 << std::numeric_limits<qint32>::max() << std::numeric_limits<qint32>::max() / 100;
}

void TestProgressBar::start()
{
    QFETCH(double, duration);
    QFETCH(int, duration_ms);
    QFETCH(int, interval);

    // Declared before the bar, so the bar is destroyed first and its parent does not try to delete
    // an object on the stack.
    QWidget parent;
    ProgressBar bar(&parent);
    // Hidden and set to 40 on purpose, so that the checks below prove that a start shows the bar
    // and takes it back to 0.
    bar.hide();
    bar.setValue(40);
    bar.startAutoProgress("Uploading & verifying", duration);
    QCOMPARE(bar.duration_ms, duration_ms);
    QCOMPARE(bar.timer->interval(), interval);
    QVERIFY(bar.timer->isActive());
    QCOMPARE(bar.steps, 100);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QString("Uploading & verifying"));
    // isVisible() would be false here whatever the bar does, as the parent is never shown.
    QVERIFY(!bar.isHidden());
}

// Lets a short run go to its end in real time and checks that the value never falls, stays within
// 0 to 100 and that finished() comes once per start.
void TestProgressBar::runFillsAndFinishesOnce()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QList<int> values;
    connect(&bar, &QProgressBar::valueChanged, [&](int v) { values << v; });
    qint64 elapsed_at_finish = -1;
    QElapsedTimer since_start;
    // The time is taken inside the signal, since the waiting loop below notices the end only some
    // time later.
    connect(&bar, &ProgressBar::finished, [&] { elapsed_at_finish = since_start.elapsed(); });

    // Started ahead of the bar's own clock, so it can't show less than the bar's 300 ms at a
    // correct finish.
    since_start.start();
    bar.startAutoProgress("Upgrading firmware", 0.3);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);

    QVERIFY2(elapsed_at_finish >= 300, qPrintable(QString::number(elapsed_at_finish)));
    QCOMPARE(bar.value(), 100);
    QVERIFY(!bar.timer->isActive());
    QVERIFY(!values.isEmpty());
    for (int i = 1; i < values.size(); ++i)
        QVERIFY2(values[i] >= values[i - 1], "the bar went backwards");
    for (int v : values)
        QVERIFY(v >= 0 && v <= 100);
    QVERIFY(!bar.isHidden());

    // Another start runs again and ends once more.
    bar.startAutoProgress("Uploading & verifying", 0.0);
    // No events are handled between the start and this line, so no tick can have moved the bar
    // yet.
    QCOMPARE(bar.value(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
    QCOMPARE(bar.value(), 100);
}

// The bar reads its clock somewhere between the two readings taken here, so its value must lie
// between the shares they give. With 240 ms of 2000 gone, for example, the share is 12.
void TestProgressBar::valueFollowsElapsedShare()
{
    ProgressBar bar(nullptr);
    bar.startAutoProgress("x", 2.0);
    QTRY_VERIFY_WITH_TIMEOUT(bar.value() >= 5, 10000);
    QVERIFY(bar.timer->isActive());
    const qint64 before = bar.clock.elapsed();
    bar.increase();
    const qint64 after = bar.clock.elapsed();
    QVERIFY(bar.value() >= int(100.0 * before / 2000));
    if (after <= 2000)
        QVERIFY(bar.value() <= int(100.0 * after / 2000));
}

void TestProgressBar::restartWhileRunning()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    // Long enough that it cannot end before the test sees it move, however slow the machine.
    bar.startAutoProgress("first", 30.0);
    QTRY_VERIFY_WITH_TIMEOUT(bar.value() > 0, 10000);
    QCOMPARE(finished.count(), 0);

    // The first run would last 30 s, longer than the 10 s allowed below. The test can pass only if
    // the restart replaces the duration and the clock along with the text.
    bar.startAutoProgress("second", 0.3);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QString("second"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QVERIFY(!bar.timer->isActive());
}

// Leaving out the duration keeps the last one, and leaving out the text keeps that too. Each call
// still starts again from 0.
void TestProgressBar::newTextKeepsDuration()
{
    ProgressBar bar(nullptr);
    bar.startAutoProgress("Upgrading firmware", 100.0);
    QCOMPARE(bar.duration_ms, 100000);
    bar.startAutoProgress(QString("Again"));
    QCOMPARE(bar.duration_ms, 100000);
    QCOMPARE(bar.timer->interval(), 1000);
    QCOMPARE(bar.format(), QString("Again"));
    bar.startAutoProgress();
    QCOMPARE(bar.format(), QString("Again"));
    QCOMPARE(bar.value(), 0);
    QVERIFY(bar.timer->isActive());
}

void TestProgressBar::staleTickAfterStop()
{
    // The wiring stops the timer itself when a verification ends; a tick that
    // still arrives must not report a second end or move the bar.
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress("FW differs", 0.0);
    bar.timer->stop();
    bar.setValue(bar.minimum());
    // Waits until the one millisecond is over. From then on a tick that looked at the clock alone
    // would take the run as ended and emit finished().
    QTRY_VERIFY_WITH_TIMEOUT(bar.clock.elapsed() > bar.duration_ms, 1000);
    bar.increase();
    QCOMPARE(finished.count(), 0);
    QCOMPARE(bar.value(), 0);

    ProgressBar never_started(nullptr);
    never_started.increase();
    // A QProgressBar that was never given a value stands at one below its minimum, here -1. The
    // tick must not turn that into 0.
    QCOMPARE(never_started.value(), never_started.minimum() - 1);
}

// The name for a screen reader is the text as shown, with placeholders filled in: "%p%" at 42 is
// read as "42%". It must follow both setFormat() and setValue().
void TestProgressBar::accessibleText()
{
    ProgressBar bar(nullptr);
    bar.startAutoProgress("Upgrading firmware", 100.0);
    QCOMPARE(bar.accessibleName(), QString("Upgrading firmware"));
    QCOMPARE(bar.accessibleDescription(), QString("0 percent done"));

    bar.timer->stop();
    bar.setValue(bar.maximum());
    bar.setFormat("Done. Disconnect USB cable.");
    QCOMPARE(bar.accessibleName(), QString("Done. Disconnect USB cable."));
    QCOMPARE(bar.accessibleDescription(), QString("100 percent done"));

    bar.setFormat("%p%");
    bar.setValue(42);
    QCOMPARE(bar.accessibleName(), QString("42%"));
    QCOMPARE(bar.accessibleDescription(), QString("42 percent done"));
}

// Reported progress takes over from the estimate. The zero duration makes the clock run out almost
// at once, so a later tick that was not held back could end the run.
void TestProgressBar::reportedProgressStopsTheClock()
{
    ProgressBar bar(nullptr);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress("Upgrading firmware", 0.0);
    bar.show_progress(45, "Upgrading firmware: 45 %, about 40 s left");
    QVERIFY(!bar.timer->isActive());
    QCOMPARE(bar.value(), 45);
    QCOMPARE(bar.text(), QString("Upgrading firmware: 45 %, about 40 s left"));
    QCOMPARE(bar.accessibleName(), QString("Upgrading firmware: 45 %, about 40 s left"));
    QVERIFY(bar.isVisible());
    // A tick still queued from the clock's run changes nothing.
    bar.increase();
    QCOMPARE(bar.value(), 45);
    QCOMPARE(finished.count(), 0);

    // The value is limited before it is set. QProgressBar ignores a value outside its range, so
    // 140 passed on directly would leave the bar at 45.
    bar.show_progress(140, "over the top");
    QCOMPARE(bar.value(), bar.maximum());
}

namespace
{

// WCAG's relative luminance and contrast ratio.
double luminance(QRgb rgb)
{
    auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) +
           0.0722 * channel(qBlue(rgb));
}

// The order of the two colours does not matter. Black and white give 1.05 / 0.05 = 21, two equal
// colours give 1.
double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of the text on one part of the bar: the part's own colour is the one most
// of its pixels have, the text's the one farthest from it.
double text_contrast_in(const QImage &image, const QRect &part)
{
    std::map<QRgb, int> counts;
    // The alpha bits are set so that pixels of one colour are counted together.
    for (int y = part.top(); y <= part.bottom(); ++y)
        for (int x = part.left(); x <= part.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    const QRgb ground = std::max_element(counts.begin(), counts.end(), [](auto a, auto b) {
                            return a.second < b.second;
                        })->first;
    double most = 1.0;
    for (const auto &entry : counts)
        most = std::max(most, contrast(ground, entry.first));
    return most;
}

// Imitates a dark desktop: dark grey surfaces with white text. White text would be unreadable on
// the bar's white background if the palette's colour were used.
QPalette dark_palette()
{
    QPalette p;
    const QColor window(53, 53, 53), base(42, 42, 42);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::black);
    return p;
}

} // namespace

// The bar's words must be readable on its fill and beside it, whatever the desktop's palette
// (a dark one gives light text): measured on a picture of the bar as it is painted.
void TestProgressBar::textContrast_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("text");
    for (const bool dark : {false, true}) {
        const QString palette = dark ? "dark palette" : "light palette";
        QTest::newRow(qPrintable(palette + ", half written"))
            << dark << 50 << "Upgrading firmware: 50 %, about 40 s left";
        QTest::newRow(qPrintable(palette + ", verifying"))
            << dark << 45 << "Uploading & verifying: 45 %";
        QTest::newRow(qPrintable(palette + ", done"))
            << dark << 100 << "Done. Disconnect USB cable.";
    }
}

void TestProgressBar::textContrast()
{
    QFETCH(bool, dark);
    QFETCH(int, percent);
    QFETCH(QString, text);
    // The palette belongs to the whole application. It is put back right after the picture is
    // taken and before any check, because a failing check returns from the test and would leave
    // the dark palette to others.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(dark ? dark_palette() : QPalette(Qt::white));
    QWidget window;
    window.resize(300, 80);
    ProgressBar bar(&window);
    bar.setGeometry(25, 20, 250, 40);
    // No timer is involved, so the bar stands still at the given value while it is painted.
    bar.show_progress(percent, text);
    window.show();
    const QImage image = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QApplication::setPalette(before);

    // Inside the border and its rounded corners; a few pixels off where the fill ends.
    const int inset = 6;
    // The 2 is the border's width, taken off on both sides. For a picture 250 wide and 50 percent
    // the fill ends at 2 + 246 * 50 / 100 = 125, so the filled part runs from 6 to 122 and the
    // rest from 128 to 243.
    const int fill_end = 2 + (image.width() - 4) * percent / 100;
    const QRect filled(QPoint(inset, inset), QPoint(fill_end - 3, image.height() - 1 - inset));
    const QRect rest(QPoint(fill_end + 3, inset),
                     QPoint(image.width() - 1 - inset, image.height() - 1 - inset));
    for (const QRect &part : {filled, rest}) {
        // At 100 percent nothing is left beside the fill: the rest would run from 251 to 243, a
        // negative width, and is passed over.
        if (part.width() < 20)
            continue;
        const double ratio = text_contrast_in(image, part);
        QVERIFY2(ratio >= 4.5, qPrintable(QString("contrast %1:1 in %2,%3 %4x%5")
                                              .arg(ratio, 0, 'f', 2)
                                              .arg(part.x())
                                              .arg(part.y())
                                              .arg(part.width())
                                              .arg(part.height())));
    }
}

// Supplies main() with the QApplication that widgets and palettes need. The moc output is included
// below because the test class is declared in a source file and not in a header.
QTEST_MAIN(TestProgressBar)
#include "tst_progress_bar.moc"
