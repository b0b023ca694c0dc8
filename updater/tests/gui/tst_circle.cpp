/*
 * Checks where a Circle widget places itself, what it paints and how add_circles makes circles
 * from two kinds of input. The expected rectangles follow from centre, radius and pen width: the
 * widget is the square around the circle, and the ellipse is inset so that the stroke fits inside
 * it. The widgets are never shown on screen; painting is checked by rendering one into an image.
 */
#include <QImage>
#include <QtTest>

#include "gui/circle.h"

Q_DECLARE_METATYPE(Circle::Data)

namespace
{

Circle::Data data(QPoint center, int radius, int pen_width, QColor color = Qt::red)
{
    return Circle::Data{center, radius, pen_width, color};
}

QList<Circle *> circles_of(const QWidget &parent)
{
    // Only direct children are wanted, in the order they were added, so the tests can match them
    // to the input by index.
    return parent.findChildren<Circle *>(QString(), Qt::FindDirectChildrenOnly);
}

} // namespace

class TestCircle : public QObject
{
    Q_OBJECT

  private slots:
    void geometry_data();
    void geometry();
    void setCenterKeepsSize();
    void strokeStaysInside();
    void addFromLayout();
    void addReadyData();
};

void TestCircle::geometry_data()
{
    QTest::addColumn<Circle::Data>("circle");
    QTest::addColumn<QRect>("widget");
    QTest::addColumn<QRect>("ellipse");

    // The widget starts at centre minus radius, 100 - 20 = 80, and is 40 wide. The ellipse is in
    // the widget's own coordinates, inset by half the pen: 4 / 2 = 2 on each side leaves 36.
    QTest::newRow("even pen") << data({100, 100}, 20, 4) << QRect(80, 80, 40, 40)
                              << QRect(2, 2, 36, 36);
    // 5 / 2 is 2 in whole numbers, so the ellipse is the same as with a pen of 4.
    QTest::newRow("odd pen rounds the inset down")
        << data({100, 100}, 20, 5) << QRect(80, 80, 40, 40) << QRect(2, 2, 36, 36);
    QTest::newRow("hairline") << data({30, 40}, 10, 1) << QRect(20, 30, 20, 20)
                              << QRect(0, 0, 20, 20);
    // 5 - 10 = -5: a circle may reach past its parent's edge and is not moved or shrunk.
    QTest::newRow("near the corner")
        << data({5, 5}, 10, 2) << QRect(-5, -5, 20, 20) << QRect(1, 1, 18, 18);
    QTest::newRow("radius 0 shows nothing")
        << data({50, 50}, 0, 0) << QRect(50, 50, 0, 0) << QRect(0, 0, 0, 0);
}

void TestCircle::geometry()
{
    QFETCH(Circle::Data, circle);
    QFETCH(QRect, widget);
    QFETCH(QRect, ellipse);

    QWidget parent;
    // Declared after its parent, so it is destroyed first and takes itself off the parent's child
    // list. In the other order the parent would delete an object on the stack.
    Circle c(circle, &parent);
    QCOMPARE(c.geometry(), widget);
    QCOMPARE(c.minimumSize(), widget.size());
    QCOMPARE(c.maximumSize(), widget.size());
    QCOMPARE(c.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(c.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(Circle::ellipse_rect(circle), ellipse);
}

void TestCircle::setCenterKeepsSize()
{
    QWidget parent;
    Circle c(data({100, 100}, 20, 4), &parent);
    c.setCenter({10, 300});
    QCOMPARE(c.data.center, QPoint(10, 300));
    // 10 - 20 = -10 and 300 - 20 = 280, with the size still twice the radius.
    QCOMPARE(c.geometry(), QRect(-10, 280, 40, 40));
}

void TestCircle::strokeStaysInside()
{
    QWidget parent;
    parent.resize(200, 200);
    Circle c(data({100, 100}, 20, 4, QColor(0, 0, 255)), &parent);
    QImage image(c.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it must be cleared before the alpha checks mean
    // anything.
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, which would otherwise fill the corners.
    c.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);

    // Top, bottom, left and right of the ring lie on the stroke, inside the square.
    for (QPoint p : {QPoint(20, 2), QPoint(20, 37), QPoint(2, 20), QPoint(37, 20)}) {
        const QColor colour = image.pixelColor(p);
        QVERIFY2(colour.alpha() > 128 && colour.blue() > 128,
                 qPrintable(QString("no stroke at %1,%2").arg(p.x()).arg(p.y())));
    }
    // Neither the inside nor the corners are painted: the picture behind shows.
    for (QPoint p : {QPoint(20, 20), QPoint(0, 0), QPoint(39, 39), QPoint(39, 0)})
        QCOMPARE(image.pixelColor(p).alpha(), 0);
}

void TestCircle::addFromLayout()
{
    Settings::CircleData ring;
    ring.name = "ring";
    ring.center = {60, 70};
    ring.radius = 15;
    ring.pen_width = 3;
    ring.color = QColor("#80112233");
    Settings::CircleData dot = ring;
    dot.center = {5, 6};
    dot.radius = 2;

    QWidget parent;
    add_circles(std::vector<Settings::CircleData>{ring, dot}, &parent);
    const QList<Circle *> made = circles_of(parent);
    QCOMPARE(made.size(), 2);
    QCOMPARE(made[0]->geometry(), QRect(45, 55, 30, 30));
    QCOMPARE(made[0]->data.pen_width, 3);
    // The colour text is alpha first, then red, green and blue. Comparing rgba() includes the
    // alpha of 0x80, which must not be lost.
    QCOMPARE(made[0]->data.color.rgba(), QColor("#80112233").rgba());
    // 5 - 2 = 3 and 6 - 2 = 4, with a side of 4.
    QCOMPARE(made[1]->geometry(), QRect(3, 4, 4, 4));
    // The parent is never shown, so isVisible() would be false. isHidden() tells whether the child
    // itself was shown, as a new child stays hidden until then.
    QVERIFY(!made[0]->isHidden());

    QWidget empty;
    add_circles(std::vector<Settings::CircleData>{}, &empty);
    QVERIFY(circles_of(empty).isEmpty());
}

void TestCircle::addReadyData()
{
    QWidget parent;
    add_circles(std::vector<Circle::Data>{data({100, 100}, 20, 4)}, &parent);
    const QList<Circle *> made = circles_of(parent);
    QCOMPARE(made.size(), 1);
    QCOMPARE(made[0]->geometry(), QRect(80, 80, 40, 40));
    QVERIFY(!made[0]->isHidden());
}

// Widgets need a full application object, so the variant without a GUI will not do here.
QTEST_MAIN(TestCircle)
#include "tst_circle.moc"
