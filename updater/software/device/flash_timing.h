#pragma once

#include <cstdint>

// How long the units' bootloader takes for what dfu-util asks of it: the virtual bootloader
// keeps this pace, and the session's estimate of the time left counts on it. Free of Qt, so
// that the virtual bootloader can use it.
namespace Device::flash_timing
{

// The poll time-outs the ROM reports after a set-address and after a block, which dfu-util
// 0.9 sleeps for each 2048-byte chunk it writes; and after an erase.
constexpr int set_address_poll_ms = 104;
constexpr int program_poll_ms = 100;
constexpr int erase_poll_ms = 100;

// The typical erase time of a flash sector of `sector_size` bytes (x32 parallelism).
constexpr int erase_ms(std::uint32_t sector_size)
{
    if (sector_size <= 16 * 1024)
        return 250;
    if (sector_size <= 64 * 1024)
        return 550;
    return 1000;
}

} // namespace Device::flash_timing
