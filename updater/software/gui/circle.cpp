/*
 * Draws circle outlines as small child widgets, one widget per circle. A caller passes a list to
 * add_circles, which creates each Circle under the parent; the constructor then sizes and places
 * the widget from its Data, and paintEvent strokes the outline from that same Data. Positions are
 * in the parent's coordinates, while painting uses the widget's own.
 */
#include "gui/circle.h"

#include <QPainter>
#include <QPen>

Circle::Circle(Data data, QWidget *parent) : QWidget(parent), data(data)
{
    setup();
}

void Circle::setup()
{
    // Base is never filled, so the window's picture shows through.
    setBackgroundRole(QPalette::Base);
    QSizePolicy policy;
    policy.setControlType(QSizePolicy::DefaultType);
    setSizePolicy(policy);
    setFixedSize(2 * data.radius, 2 * data.radius);
    move(data.center.x() - data.radius, data.center.y() - data.radius);
}

void Circle::setCenter(QPoint center)
{
    data.center = center;
    move(center.x() - data.radius, center.y() - data.radius);
}

QRect Circle::ellipse_rect(const Data &data)
{
    // With radius 50 and pen width 4, h is 2 and inner 48, giving the rectangle (2, 2, 96, 96);
    // the stroke then spans 0 to 100, the widget's full width.
    const int h = data.pen_width / 2;
    const int inner = data.radius - h;
    return QRect(h, h, 2 * inner, 2 * inner);
}

void Circle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QBrush(data.color), qreal(data.pen_width), Qt::SolidLine, Qt::SquareCap,
                        Qt::BevelJoin));
    painter.drawEllipse(ellipse_rect(data));
}

void add_circles(const std::vector<Circle::Data> &circles, QWidget *parent)
{
    // The parent owns the new widgets. A child added to a window already on screen stays hidden
    // until it is shown itself.
    for (const Circle::Data &data : circles)
        (new Circle(data, parent))->show();
}

void add_circles(const std::vector<Settings::CircleData> &circles, QWidget *parent)
{
    std::vector<Circle::Data> data;
    data.reserve(circles.size());
    for (const Settings::CircleData &c : circles)
        data.push_back({c.center, c.radius, c.pen_width, c.color});
    add_circles(data, parent);
}
