#include "app/entry.h"

bool have_service_build()
{
    return false;
}
