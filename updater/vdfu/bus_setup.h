// Unit setups read from a text file: what a prepared configuration of simulator mode
// puts on the bus (`vdfu setup FILE`).
//
//   # comment
//   reconnect MS|never              for every unit (default 3000)
//   unit NAME serial=HEX [alternates=1..4] [protection=0|1]   (read protection level)
//   otp blank | otp product=0xNN
//   flash erased | flash carried [flip=OFFSET]
//   flash firmware product=0xNN name=TEXT revision=TEXT [size=N]
//   fault KIND [at=ADDR] [op=OP] [times=N] [status=errNAME] [length=N]
//
// otp, flash and fault lines describe the unit named last. "flash carried" is the image
// the program carries (flip=N: with the byte at N inverted).
#pragma once

#include "model/unit_store.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vdfu
{

struct UnitPlan {
    std::string name;
    std::string serial;
    int alternates = 4;
    bool read_protected = false;
    std::vector<uint8_t> otp;   // empty: blank
    std::vector<uint8_t> flash; // empty: erased
    bool carried = false;       // the flash is the carried image
    int64_t flip = -1;          // offset of the carried image's byte to invert, -1: none
    std::vector<Fault> faults;
};

struct BusPlan {
    int64_t reconnect_ms = 3000;
    std::vector<UnitPlan> units;
};

// False with "line N: why" in *error when the text is not a setup.
bool parse_setup(const std::string &text, BusPlan *plan, std::string *error);

// Creates the plan's units on a bus without units. A unit whose flash is the carried
// image gets it now when `carried` is given, else it is added to *waiting (name, flip).
using Waiting = std::vector<std::pair<std::string, int64_t>>;
bool apply_setup(Store &store, const BusPlan &plan, const std::vector<uint8_t> *carried,
                 Waiting *waiting, std::string *error);

// Puts the carried image into the flash of a unit that waits for it.
bool load_carried(Store &store, const std::string &name, int64_t flip,
                  const std::vector<uint8_t> &carried, std::string *error);

} // namespace vdfu
