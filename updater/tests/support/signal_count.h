#pragma once

#include <QObject>

// Counts a signal that another thread emits, in the test's own thread. A QSignalSpy is
// called in the emitting thread: its list races the test's reads, and a worker that emits
// once the spy has gone writes into freed memory.
class SignalCount
{
  public:
    template <typename Sender, typename Signal> SignalCount(const Sender *sender, Signal signal)
    {
        QObject::connect(
            sender, signal, &receiver_, [this] { ++count_; }, Qt::QueuedConnection);
    }
    SignalCount(const SignalCount &) = delete;
    SignalCount &operator=(const SignalCount &) = delete;

    int count() const { return count_; }

  private:
    QObject receiver_; // in the test's thread; what is queued for it goes with it
    int count_ = 0;
};
