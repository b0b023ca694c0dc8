/*
 * Asks the guard after Qt's own signal match; an empty guard passes.
 */
#include "control/guarded_transition.h"

bool GuardedTransition::eventTest(QEvent *event)
{
    if (!QSignalTransition::eventTest(event))
        return false;
    return guard ? guard() : true;
}
