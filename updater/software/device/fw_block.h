#pragma once

#include <array>
#include <cstdint>

// The layout of the firmware information block near the start of an image: the decoder
// reads it, the image writer of the build and of the virtual units writes it. Offsets count
// from the first byte of the begin marker. Free of Qt, so that the build's tools can use it.
namespace Device::fw_block
{

constexpr int marker_size = 4;
// The 32-bit values 0x01234712 and 0x01234713, little-endian.
constexpr std::array<std::uint8_t, marker_size> begin_marker = {0x12, 0x47, 0x23, 0x01};
constexpr std::array<std::uint8_t, marker_size> end_marker = {0x13, 0x47, 0x23, 0x01};

// A text of at most 31 bytes, UTF-8, ended by a NUL.
constexpr int field_size = 32;

constexpr int product_at = 4; // the product word: type byte and three spare bytes
constexpr int name_at = 8;
constexpr int revision_at = 40;
constexpr int details_at = 72; // key and value fields, one pair after another
constexpr int pair_size = 2 * field_size;

// Both markers lie at most this far into the data: the block sits in the first 2048 bytes
// read back from a unit.
constexpr int marker_offset_limit = 1948;

// From the begin marker to the end of the end marker, with `pairs` detail pairs.
constexpr int size(int pairs)
{
    return details_at + pair_size * pairs + marker_size;
}

} // namespace Device::fw_block
