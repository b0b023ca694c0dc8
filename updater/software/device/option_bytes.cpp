/*
 * Derives the read protection level from the second option byte alone.
 */
#include "device/option_bytes.h"

namespace Device::option_bytes
{

int read_protection_level(const QByteArray &bytes)
{
    if (bytes.size() < 2)
        return -1;
    // As a signed char 0xAA would be -86 and match no case, hence the cast.
    switch (quint8(bytes.at(1))) {
    case 0xAA:
        return 0;
    case 0xCC:
        return 2;
    default:
        return 1;
    }
}

} // namespace Device::option_bytes
