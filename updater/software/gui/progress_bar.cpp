#include "gui/progress_bar.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <limits>

ProgressBar::ProgressBar(QWidget *parent) : QProgressBar(parent)
{
    minimum_interval_ms = 50;
    timer = new QTimer(this);
    duration_ms = 10000;
    setup_GUI();
    connect(timer, &QTimer::timeout, this, &ProgressBar::increase);
    connect(this, &QProgressBar::valueChanged, this, &ProgressBar::update_accessible_text);
    update_accessible_text();
}

void ProgressBar::setup_GUI()
{
    setRange(0, 100);
    // The text's colour and the unfilled part's go with the fill's, not with the desktop's
    // palette: a dark one's light text is unreadable on the light green.
    setStyleSheet("\n"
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
                  "}\n");
}

void ProgressBar::setFormat(const QString &format)
{
    QProgressBar::setFormat(format);
    update_accessible_text();
    fit_text();
}

void ProgressBar::resizeEvent(QResizeEvent *event)
{
    QProgressBar::resizeEvent(event);
    fit_text();
}

// A long text (the time left) must not be cut at the bar's ends: the font shrinks a
// little instead.
void ProgressBar::fit_text()
{
    QFont font = parentWidget() ? parentWidget()->font() : QFont();
    if (font.pointSizeF() <= 0)
        return;
    const int room = width() - 16;
    // In fractions of a point, and relative: the window's font follows its scale.
    const qreal smallest = std::max(font.pointSizeF() * 0.6, font.pointSizeF() - 4);
    while (font.pointSizeF() > smallest && QFontMetrics(font).horizontalAdvance(text()) > room)
        font.setPointSizeF(std::max(smallest, font.pointSizeF() - 1));
    setFont(font);
}

void ProgressBar::startAutoProgress(QString format, double duration)
{
    timer->stop();
    setValue(minimum());
    setFormat(format);
    if (duration >= 0) {
        // Clamped so an absurd duration cannot overflow the millisecond count.
        const double ms =
            std::min(std::trunc(duration * 1000.0), double(std::numeric_limits<qint32>::max()));
        duration_ms = std::max(1, qint32(ms));
    }
    startAutoProgress();
}

void ProgressBar::startAutoProgress(QString format)
{
    startAutoProgress(format, -1);
}

void ProgressBar::startAutoProgress()
{
    steps = std::max(1, maximum() - minimum());
    setValue(minimum());
    timer->setInterval(std::max(minimum_interval_ms, duration_ms / steps));
    timer->start();
    clock.start();
    show();
}

void ProgressBar::increase()
{
    // A tick left over from a stopped run must not end it a second time.
    if (!clock.isValid() || !timer->isActive())
        return;
    setValue(int(steps * (double(clock.elapsed()) / duration_ms)));
    if (clock.elapsed() > duration_ms) {
        timer->stop();
        setValue(maximum());
        emit finished();
    }
}

void ProgressBar::show_progress(int percent, const QString &text)
{
    timer->stop();
    setValue(std::clamp(percent, minimum(), maximum()));
    setFormat(text);
    show();
}

void ProgressBar::update_accessible_text()
{
    setAccessibleName(text());
    const int span = std::max(1, maximum() - minimum());
    const int percent = std::clamp((value() - minimum()) * 100 / span, 0, 100);
    setAccessibleDescription(tr("%1 percent done").arg(percent));
}
