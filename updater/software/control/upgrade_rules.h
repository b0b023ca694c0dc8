#pragma once

#include "device/product.h"
#include "dfu/device_info.h"

#include <QString>

// The judgement of a unit against the carried image: one set of rules for the
// window's state machine and the command-line front end.
namespace Upgrade
{

enum Verdict {
    no_verdict = 0,   // the record was not read well enough to judge
    blank_record,     // the product record is empty: a standard build must not write it
    other_product,    // a product the carried image is not for (also an unknown one)
    other_revision,   // the right product with another firmware revision: install offered
    desired_revision, // already the carried revision: verify without writing
};

// The verdict for `info`, tried in the order of the state machine's guards.
Verdict judge(const DFU::DeviceInfo &info, Device::Type desired_type,
              const QString &desired_revision);

} // namespace Upgrade
