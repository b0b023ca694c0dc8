// The first frame is the end of the pass that first painted the window, its
// children included, and only a window that counts ends the wait.
#include "bench_frame.h"
#include "bench_measure.h"

#include <QPainter>
#include <QVBoxLayout>
#include <QtTest>

namespace
{

// Notes when its own painting ended.
class Stamped : public QWidget
{
  public:
    using QWidget::QWidget;
    double painted_ms = 0;

  protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Qt::darkCyan);
        if (painted_ms == 0)
            painted_ms = bench::monotonic_ms();
    }
};

} // namespace

class TestBenchFrame : public QObject
{
    Q_OBJECT

  private slots:
    void counted_window_with_children();
};

void TestBenchFrame::counted_window_with_children()
{
    auto *app = static_cast<bench::FirstFrameApplication *>(qApp);
    QWidget other;
    other.resize(100, 60);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *first = new Stamped;
    auto *last = new Stamped;
    layout->addWidget(first);
    layout->addWidget(last);
    window.resize(200, 120);
    app->counts = [&](const QWidget *w) { return w == &window; };
    int calls = 0;
    app->on_first_frame = [&] { ++calls; };

    // A window that does not count is painted first and must not end the wait.
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QCoreApplication::processEvents();
    QCOMPARE(app->first_frame_ms, 0.0);

    const double shown_ms = bench::monotonic_ms();
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(calls == 1, 10000);
    QVERIFY(app->first_frame_ms > shown_ms);
    QVERIFY(first->painted_ms > 0 && last->painted_ms > 0);
    QVERIFY2(app->first_frame_ms >= last->painted_ms,
             "the frame was taken before the last child was painted");
    QVERIFY(app->first_frame_cpu_ms > 0);

    // Later frames change nothing.
    const double frame_ms = app->first_frame_ms;
    window.update();
    window.repaint();
    QCoreApplication::processEvents();
    QCOMPARE(app->first_frame_ms, frame_ms);
    QCOMPARE(calls, 1);
}

int main(int argc, char *argv[])
{
    bench::FirstFrameApplication app(argc, argv);
    TestBenchFrame test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_bench_frame.moc"
