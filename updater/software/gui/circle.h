#pragma once

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <vector>

#include "settings/settings.h"

// A circle outline on a transparent widget sized to its bounding square.
class Circle : public QWidget
{
    Q_OBJECT

  public:
    struct Data {
        QPoint center; // in the parent's coordinates
        qint32 radius = 0;
        qint32 pen_width = 0;
        QColor color;
    };

    Circle(Data data, QWidget *parent);

    void setup();
    void setCenter(QPoint center);

    // Where the outline's centre line runs: inset by half the pen so the
    // stroke stays inside the widget.
    static QRect ellipse_rect(const Data &data);

    Data data;

  protected:
    void paintEvent(QPaintEvent *event) override;
};

void add_circles(const std::vector<Settings::CircleData> &circles, QWidget *parent);
void add_circles(const std::vector<Circle::Data> &circles, QWidget *parent);
