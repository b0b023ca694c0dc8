/*
 * Times the first finished paint pass: notify() flags a counted window's paint event and, once the
 * outermost event has been handled, stores clock and CPU time and queues on_first_frame.
 */
#include "bench_frame.h"

#include "bench_measure.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace bench
{

FirstFrameApplication::FirstFrameApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool FirstFrameApplication::notify(QObject *receiver, QEvent *event)
{
    if (first_frame_ms == 0 && event->type() == QEvent::Paint && receiver->isWidgetType()) {
        const QWidget *window = static_cast<QWidget *>(receiver)->window();
        if (!counts || counts(window))
            painted_ = true;
    }
    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    if (depth_ == 0 && painted_ && first_frame_ms == 0) {
        first_frame_ms = monotonic_ms();
        first_frame_cpu_ms = cpu_self().total_ms() + cpu_children().total_ms();
        // Queued, so the callback runs after notify() has returned and may end the application.
        if (on_first_frame)
            QTimer::singleShot(0, this, on_first_frame);
    }
    return handled;
}

} // namespace bench
