#include "control/upgrade_rules.h"

namespace Upgrade
{

Verdict judge(const DFU::DeviceInfo &info, Device::Type desired_type,
              const QString &desired_revision)
{
    if (info.OTP_info.blank)
        return blank_record;
    if (!info.valid)
        return no_verdict;
    if (info.device_type != desired_type)
        return other_product;
    return info.FW_revision == desired_revision ? Verdict::desired_revision
                                                : Verdict::other_revision;
}

} // namespace Upgrade
