#pragma once

#include <QSignalTransition>

#include <functional>

// A signal transition that is taken only when its guard holds. The guard is
// asked only for the awaited signal of the awaited sender.
class GuardedTransition : public QSignalTransition
{
  public:
    template <typename Func>
    GuardedTransition(const typename QtPrivate::FunctionPointer<Func>::Object *sender, Func signal,
                      std::function<bool()> guard, QState *source = nullptr)
        : QSignalTransition(sender, signal, source), guard(std::move(guard))
    {
    }

    std::function<bool()> guard;

  protected:
    bool eventTest(QEvent *event) override;
};
