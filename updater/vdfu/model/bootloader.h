// The STM32F4 system bootloader in DFU mode, as seen from the USB host.
#pragma once

#include "model/unit_store.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vdfu
{

constexpr uint16_t vendor_id = 0x0483;
constexpr uint16_t product_id = 0xdf11;
constexpr uint16_t device_release = 0x2200;
constexpr uint16_t transfer_size = 2048;

constexpr uint32_t flash_base = 0x08000000;
constexpr uint32_t flash_size = 1024 * 1024;
constexpr uint32_t otp_base = 0x1FFF7800;
constexpr uint32_t otp_data_size = 512;
constexpr uint32_t otp_lock_size = 16;
constexpr uint32_t otp_size = otp_data_size + otp_lock_size;
constexpr uint32_t option_base = 0x1FFFC000;
constexpr uint32_t option_size = 16;
constexpr uint32_t feature_base = 0xFFFF0000;
constexpr uint32_t feature_size = 4;

// Alternate settings of the ROM; a unit may list fewer (Unit::alternates).
constexpr int alt_count = 4;

enum DfuState {
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};

enum DfuStatus {
    OK = 0x00,
    errTARGET = 0x01,
    errWRITE = 0x03,
    errERASE = 0x04,
    errPROG = 0x06,
    errVERIFY = 0x07,
    errADDRESS = 0x08,
    errVENDOR = 0x0b,
    errUNKNOWN = 0x0e,
    errSTALLEDPKT = 0x0f,
};

// Status names as dfu-util prints them; -1 for an unknown name.
int status_from_name(const std::string &name);

struct Sector {
    uint32_t address;
    uint32_t size;
};
const std::vector<Sector> &flash_sectors();
// Typical erase time of a sector of this size.
int erase_time_ms(uint32_t sector_size);

// String descriptors by index: 1 maker, 2 product, 3 serial, 4 to 7 the alternate settings.
std::string string_descriptor(const Unit &unit, int index, bool *found);
std::string interface_name(int alt);

std::vector<uint8_t> device_descriptor_bytes();
std::vector<uint8_t> functional_descriptor_bytes();
std::vector<uint8_t> config_descriptor_bytes(const Unit &unit);

// libusb error codes a transfer can end with.
constexpr int usb_error_io = -1;
constexpr int usb_error_no_device = -4;
constexpr int usb_error_pipe = -9;

struct Setup {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// What a control transfer did besides its data.
struct Effect {
    bool departed = false;    // the unit left the bus (leave or vanish)
    int extra_latency_ms = 0; // bus time of a realistic transfer
    bool hung = false;        // not answered: nothing changed, ask again later
    int64_t wait_until = 0;   // busy until then: not answered yet, nothing changed
};

// Whether a hang fault holds the operation at this range; an op of "list" is the
// opening of the unit while dfu-util probes the bus, and only a hang naming it holds it.
bool hangs(const Unit &unit, const std::string &op, uint32_t address, uint32_t length);

// Read protection level 1, as the RDP option byte sets it: flash and OTP area can be
// neither read nor written; a read-unprotect command erases the flash and lifts it.
bool read_protected(const Unit &unit);
void set_read_protection(Unit *unit, bool level_1);

// Lets the erase or block the unit is busy with run on until `now`: what it has done by
// then is in the memories; once it has run its time it ends; set to vanish, the unit
// leaves halfway through it.
void advance(Unit *unit, int64_t now);

// Handles one control transfer on a unit whose state the caller has loaded
// under the unit lock. Returns the byte count moved or a libusb error code.
int handle_control(Unit *unit, const Setup &setup, uint8_t *data, Effect *effect);

// Takes the unit off the bus and schedules its return after the reconnect delay.
void depart(Unit *unit);
// Puts a unit on the bus in a fresh bootloader state.
void reset_bootloader(Unit *unit);
// The cable pulled: an operation under way is left as far as it has come.
void power_off(Unit *unit, int64_t now);

} // namespace vdfu
