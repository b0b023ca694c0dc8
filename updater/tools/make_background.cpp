// make_background OUTPUT.jpg: draws the window's background picture (1024 x 796).
// Dark behind the heading, the steps and the button, whose texts are white or light grey;
// a light strip at the bottom behind the black status line.

#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

namespace
{

const int width = 1024;
const int height = 796;
// Where the heading area ends (the first body text sits at window y = 270, image y = 416).
const int fade_top = 210;
const int fade_bottom = 262;
// The status line sits at window y = 473 (image y = 728), the button ends at 457 (image 704).
const int strip_top = 708;
const int strip_bottom = 722;

void paint(QPainter &p)
{
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0.0, QColor("#14222f"));
    sky.setColorAt(double(fade_top) / height, QColor("#223a4f"));
    sky.setColorAt(double(strip_top) / height, QColor("#1b2f41"));
    sky.setColorAt(double(strip_bottom) / height, QColor("#e4e9ee"));
    sky.setColorAt(1.0, QColor("#f4f6f8"));
    p.fillRect(0, 0, width, height, sky);

    // A soft glow behind the heading on the left.
    QRadialGradient glow(QPointF(180, 40), 420);
    glow.setColorAt(0.0, QColor(120, 170, 210, 70));
    glow.setColorAt(1.0, QColor(120, 170, 210, 0));
    p.fillRect(0, 0, width, fade_bottom, glow);

    // A few wide, faint arcs sweeping through the dark area, fading out towards the body.
    QImage arcs(width, fade_bottom, QImage::Format_ARGB32_Premultiplied);
    arcs.fill(Qt::transparent);
    {
        QPainter a(&arcs);
        a.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 5; ++i) {
            QPainterPath arc;
            const double y0 = 60 + 38 * i;
            arc.moveTo(420, y0 + 120);
            arc.cubicTo(600, y0 - 40, 820, y0 + 60, width + 20, y0 - 30);
            a.setPen(QPen(QColor(255, 255, 255, 16 + 6 * i), 2 + i));
            a.drawPath(arc);
        }
        QLinearGradient fade(0, 0, 0, fade_bottom);
        fade.setColorAt(0.0, Qt::black);
        fade.setColorAt(double(fade_top - 60) / fade_bottom, Qt::black);
        fade.setColorAt(double(fade_top) / fade_bottom, Qt::transparent);
        a.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        a.fillRect(arcs.rect(), fade);
    }
    p.drawImage(0, 0, arcs);

    // The thin accent line where the body begins.
    QLinearGradient accent(0, 0, width, 0);
    accent.setColorAt(0.0, QColor(62, 140, 196, 200));
    accent.setColorAt(0.6, QColor(62, 140, 196, 80));
    accent.setColorAt(1.0, QColor(62, 140, 196, 0));
    p.fillRect(QRect(0, fade_bottom - 2, width, 2), accent);

    // A faint dotted texture in the lower right, away from the text on the left.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int y = 420; y < strip_top - 10; y += 18)
        for (int x = 620 + (y / 18 % 2) * 9; x < width; x += 18) {
            const int alpha = qBound(0, (x - 620) / 16 + (y - 420) / 20, 24);
            p.setBrush(QColor(255, 255, 255, alpha));
            p.drawEllipse(QPointF(x, y), 1.6, 1.6);
        }
}

} // namespace

int main(int argc, char *argv[])
{
    // Only for the image-format plugins; nothing here needs a display.
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_background OUTPUT.jpg\n");
        return 2;
    }
    QImage image(width, height, QImage::Format_RGB32);
    {
        QPainter p(&image);
        paint(p);
    }
    QImageWriter writer(QString::fromLocal8Bit(argv[1]), "jpg");
    writer.setQuality(92);
    if (!writer.write(image)) {
        std::fprintf(stderr, "make_background: %s\n", qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
