#pragma once

#include <QByteArray>

// The option bytes of the units' chip as its bootloader's alternate setting 1 reads them
// (16 bytes from 0x1FFFC000).
namespace Device::option_bytes
{

constexpr quint32 address = 0x1FFFC000;
constexpr int size = 16;

// The read protection level the RDP byte (the second) sets: 0 for 0xAA, 2 for 0xCC, 1 for
// any other value; -1 when the bytes are too short to hold it.
int read_protection_level(const QByteArray &bytes);

} // namespace Device::option_bytes
