#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Where a unit's product record lies in its OTP area and what it holds: the decoder reads
// this layout, the virtual units, the tests and the bench write it. Free of Qt, so that the
// virtual bootloader can use it too.
namespace Device::otp_record
{

constexpr int area_size = 512; // the OTP area a read gives
constexpr int size = 16;
// A record starts at a multiple of `size` below this offset.
constexpr int offset_limit = 498;

using Bytes = std::array<std::uint8_t, size>;

// The 32-bit value 0x01234711, little-endian.
constexpr int marker_at = 0;
constexpr std::array<std::uint8_t, 4> marker = {0x11, 0x47, 0x23, 0x01};
// The type byte and the three spare bytes make the product word.
constexpr int type_at = 4;
constexpr int spare_at = 5;
constexpr std::array<std::uint8_t, 3> spare = {0xFF, 0xFF, 0xFF}; // a normally labelled unit
// Eight bytes copied as stored, not interpreted.
constexpr int tail_at = 8;
constexpr int tail_size = 8;
using Tail = std::array<std::uint8_t, tail_size>;

// The tail of the records this system writes itself (virtual units, tests, the bench). Not
// all zero, which is what a read without a record gives: a copied tail shows.
constexpr Tail written_tail = {1, 2, 3, 4, 5, 6, 7, 8};

// The record of a normally labelled unit of product `type`.
constexpr Bytes make(std::uint8_t type, const Tail &tail = written_tail)
{
    Bytes record{};
    for (std::size_t i = 0; i < marker.size(); ++i)
        record[marker_at + i] = marker[i];
    record[type_at] = type;
    for (std::size_t i = 0; i < spare.size(); ++i)
        record[spare_at + i] = spare[i];
    for (std::size_t i = 0; i < tail.size(); ++i)
        record[tail_at + i] = tail[i];
    return record;
}

} // namespace Device::otp_record
