#pragma once

#include <QApplication>

#include <functional>

class QWidget;

namespace bench
{

// An application that notes when the first frame of a window is on screen: the
// end of the first event whose handling painted it, so that everything painted
// in that pass, the children too, is in. The tool and the minimal program it is
// held against are measured by this same rule.
class FirstFrameApplication : public QApplication
{
  public:
    FirstFrameApplication(int &argc, char **argv);

    // Which top-level windows count; all when unset.
    std::function<bool(const QWidget *window)> counts;
    // Called from the event loop once the first frame is in.
    std::function<void()> on_first_frame;
    double first_frame_ms = 0; // monotonic clock; 0 until painted
    // CPU from exec to the first frame, the process and the children it waited
    // for; unlike the clock it hardly moves with the machine's load.
    double first_frame_cpu_ms = 0;

    bool notify(QObject *receiver, QEvent *event) override;

  private:
    int depth_ = 0;
    bool painted_ = false;
};

} // namespace bench
