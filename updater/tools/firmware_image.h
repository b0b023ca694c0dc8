// The one writer of firmware images with an information block: the image pair the
// program carries, its variants for tests, and the flash of simulated units.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace firmware_image
{

using Bytes = std::vector<uint8_t>;

struct Recipe {
    long size = 627548;
    long type = 0x8C;
    uint8_t spare[3] = {0xFF, 0xFF, 0xFF};
    std::string name = "R6";
    std::string revision = "D3";
    std::vector<std::pair<std::string, std::string>> details = {
        {"Build date", "2026-03-14T09:26:53+01:00"},
        {"Git commit", "5e1d7a3c"},
        {"Build number", std::string(1, '\x01')},
        {"Compiler version", "10.3.1"},
    };
    bool block = true;
    long block_offset = 428;
    long second_markers = 400000;      // -1: none
    bool second_markers_fixed = false; // otherwise left out when the image is too small
    uint32_t seed = 0x4B454C56;
    long vendor = 0x0483;
    long product = 0xdf11;
};

// Checks the recipe and settles what it leaves open; an empty text when it can be made.
std::string check(Recipe *recipe);

// The raw image; every call with the same recipe gives the same bytes.
Bytes make_image(const Recipe &recipe);

// The image as a DfuSe file with DFU suffix.
Bytes make_dfuse(const Recipe &recipe, const Bytes &image);

} // namespace firmware_image
