/*
 * Simulates the USB side of an STM32 ROM bootloader that speaks the DfuSe variant of DFU.
 * handle_control takes a control request, first brings the unit up to the present with advance,
 * then answers by DFU state. A DNLOAD only records an operation in the Unit, the GETSTATUS after
 * it starts the clock, and later calls to advance land its bytes in step with the elapsed time
 * until finish sets the resulting status. Flash, OTP and the waiting block live in files, the rest
 * in the Unit. Entries in the unit's fault list can delay, fail or cut short these steps.
 */
#include "model/bootloader.h"

#include "device/flash_timing.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace vdfu
{

namespace
{

enum class Area { flash, option, otp, feature };

struct Memory {
    Area area;
    uint32_t base;
    uint32_t size;
};

const Memory memories[] = {
    {Area::flash, flash_base, flash_size},
    {Area::option, option_base, option_size},
    {Area::otp, otp_base, otp_size},
    {Area::feature, feature_base, feature_size},
};

const Memory *find_memory(uint32_t address)
{
    // The end is exclusive and computed in 64 bits, so an area that reached the top of the address
    // space would not wrap round to a small end.
    for (const Memory &m : memories)
        if (address >= m.base && uint64_t(address) < uint64_t(m.base) + m.size)
            return &m;
    return nullptr;
}

// An empty option_bytes in a Unit stands for these. Byte 1 is rdp_level_0, so a unit with nothing
// stored counts as unprotected.
const std::vector<uint8_t> default_option_bytes = {0xEF, 0xAA, 0x10, 0x55, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0x0F, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF};
const std::vector<uint8_t> default_feature_bytes = {0x00, 0x00, 0x00, 0x00};

// The RDP byte, the second of the option bytes: 0xAA level 0, 0xCC level 2, else level 1.
constexpr size_t rdp_offset = 1;
constexpr uint8_t rdp_level_0 = 0xAA;
constexpr uint8_t rdp_level_2 = 0xCC;

// Booted into the ROM with level 1, the chip gives no access to its flash, OTP area included;
// the option bytes stay readable and writable.
bool refused_by_protection(const Unit &u, const Memory &m)
{
    return read_protected(u) && (m.area == Area::flash || m.area == Area::otp);
}

bool covers(int64_t at, uint32_t address, uint32_t length)
{
    // A length of 0 is treated as 1, so an empty range still covers its own start. With address
    // 0x100 and length 4, 0x103 is covered and 0x104 is not.
    return at >= int64_t(address) && at < int64_t(address) + std::max<uint32_t>(length, 1);
}

// Uses up one trigger of a fault of this kind that the range reaches.
bool take_fault(Unit *u, const char *kind, const std::string &op, uint32_t address, uint32_t length,
                std::string *value = nullptr)
{
    // The first match in list order wins. A negative `at` matches any address and an empty `op`
    // any operation.
    for (auto it = u->faults.begin(); it != u->faults.end(); ++it) {
        if (it->kind != kind || (it->at >= 0 && !covers(it->at, address, length)) ||
            (!it->op.empty() && it->op != op))
            continue;
        // Copied before the erase below, which may destroy the entry.
        if (value)
            *value = it->value;
        // A count of 1 drops to 0 and removes the entry. A count that starts at 0 or less is never
        // lowered, so such a fault stays for good. The iterator is invalid after the erase, hence
        // the immediate return.
        if (it->times > 0 && --it->times == 0)
            u->faults.erase(it);
        return true;
    }
    return false;
}

// Ignores the operation and address of the fault, for events such as a departure that have no
// range to compare.
bool take_any_fault(Unit *u, const char *kind)
{
    for (auto it = u->faults.begin(); it != u->faults.end(); ++it) {
        if (it->kind != kind)
            continue;
        if (it->times > 0 && --it->times == 0)
            u->faults.erase(it);
        return true;
    }
    return false;
}

// Passes over faults tied to an operation or address, so they keep their triggers for a request
// that really matches.
bool take_unaddressed_fault(Unit *u, const char *kind)
{
    for (auto it = u->faults.begin(); it != u->faults.end(); ++it) {
        if (it->kind != kind || it->at >= 0 || !it->op.empty())
            continue;
        if (it->times > 0 && --it->times == 0)
            u->faults.erase(it);
        return true;
    }
    return false;
}

// A condition without an operation or an address: it holds for every request.
bool condition_everywhere(const Unit &u, const char *kind)
{
    for (const Fault &f : u.faults)
        if (f.kind == kind && f.op.empty() && f.at < 0)
            return true;
    return false;
}

// Only looks and uses up no trigger. The pointer leads into u.faults and is valid only until that
// list changes.
const Fault *condition(const Unit &u, const char *kind)
{
    for (const Fault &f : u.faults)
        if (f.kind == kind)
            return &f;
    return nullptr;
}

// The request is left unanswered; the caller waits until the hang is gone or its time-out.
bool hold(const Unit &u, const char *op, uint32_t address, uint32_t length, Effect *effect)
{
    // hangs uses up no trigger either, so a repeated request hangs again for as long as the fault
    // is listed.
    effect->hung = hangs(u, op, address, length);
    return effect->hung;
}

// The pause a unit held busy by a fault asks for between its status replies.
constexpr int held_poll_ms = 20;

// Clears what marks an operation as present but leaves dfu_state to the caller. The address,
// length and result fields keep old values, which mean nothing while op is empty.
void drop_operation(Unit *u)
{
    u->op.clear();
    u->op_started = 0;
    u->busy_until = 0;
    u->op_done = 0;
    u->op_vanish = false;
    // Only a program operation has this file; for the others the unlink fails and the result is
    // ignored.
    unlink(pending_path(*u).c_str());
}

// Leaves the unit in dfuERROR, where further DNLOAD and UPLOAD requests stall too until request 4
// clears the status. A caller that wants a more exact status must set it after this call.
int stall(Unit *u)
{
    u->dfu_state = dfuERROR;
    u->dfu_status = errSTALLEDPKT;
    drop_operation(u);
    return usb_error_pipe;
}

// The share of the ROM's pauses a unit takes, in tenths.
int pause_tenths(const Unit &u)
{
    // A pause of 8000 ms stays 8000 for realistic, becomes 800 for demo and 0 for fast.
    switch (u.timing) {
    case Timing::realistic:
        return 10;
    case Timing::demo:
        return 1;
    case Timing::fast:
        break;
    }
    return 0;
}

// The caller must have clipped the range to the area, as upload does; the offsets are not checked
// here.
bool read_memory(const Unit &u, const Memory &m, uint32_t address, uint32_t length,
                 std::vector<uint8_t> *out)
{
    uint32_t offset = address - m.base;
    switch (m.area) {
    case Area::flash:
        return FlashFile(flash_path(u), flash_size).read(offset, length, out);
    case Area::otp: {
        std::vector<uint8_t> otp;
        if (!read_file(otp_path(u), &otp))
            return false;
        // Pads a short file with 0xFF, the erased value, so that the iterators below stay inside
        // the vector.
        otp.resize(otp_size, 0xFF);
        out->assign(otp.begin() + offset, otp.begin() + offset + length);
        return true;
    }
    case Area::option:
    case Area::feature: {
        const std::vector<uint8_t> &bytes =
            m.area == Area::option
                ? (u.option_bytes.empty() ? default_option_bytes : u.option_bytes)
                : (u.feature_bytes.empty() ? default_feature_bytes : u.feature_bytes);
        // Bytes past the stored ones read as 0xFF.
        out->assign(length, 0xFF);
        for (uint32_t i = 0; i < length && offset + i < bytes.size(); ++i)
            (*out)[i] = bytes[offset + i];
        return true;
    }
    }
    return false;
}

// Returns the status the write ends with.
int write_memory(Unit *u, const Memory &m, uint32_t address, const uint8_t *data, uint32_t length)
{
    uint32_t offset = address - m.base;
    switch (m.area) {
    case Area::flash:
        return FlashFile(flash_path(*u), flash_size).program(offset, data, length) ? OK : errPROG;
    case Area::otp: {
        std::vector<uint8_t> otp;
        if (!read_file(otp_path(*u), &otp))
            return errPROG;
        otp.resize(otp_size, 0xFF);
        // Byte 70 of the data area lies in block 70 / 32 = 2, so otp[otp_data_size + 2] is its
        // lock byte.
        for (uint32_t i = 0; i < length; ++i) {
            uint32_t at = offset + i;
            // A lock byte of 0x00 freezes its 32-byte block of the data area.
            if (at < otp_data_size && otp[otp_data_size + at / 32] == 0x00) {
                // A frozen block tolerates data that would clear no further bit. Otherwise the
                // whole write fails, and because the file is written only after the loop, none of
                // the earlier bytes are kept.
                if ((otp[at] & data[i]) != otp[at])
                    return errWRITE;
                continue;
            }
            // Programming can only clear bits: 0xF0 programmed with 0x3C leaves 0x30.
            otp[at] &= data[i];
        }
        return write_file(otp_path(*u), otp) ? OK : errPROG;
    }
    case Area::option:
    case Area::feature: {
        std::vector<uint8_t> &bytes = m.area == Area::option ? u->option_bytes : u->feature_bytes;
        // The defaults are filled in before the first write, so bytes outside the written range
        // keep their default values.
        if (bytes.empty())
            bytes = m.area == Area::option ? default_option_bytes : default_feature_bytes;
        for (uint32_t i = 0; i < length; ++i)
            bytes[offset + i] = data[i];
        return OK;
    }
    }
    return errUNKNOWN;
}

// Recorded at its DNLOAD; it starts only when the status request after it is answered.
void start_operation(Unit *u, const char *op, uint32_t address, uint32_t length, int result,
                     int poll_ms, int busy_ms)
{
    // A result other than OK is already decided here but stays hidden: land then touches nothing,
    // and finish reports it once the busy time is over.
    u->op = op;
    u->op_address = address;
    u->op_length = length;
    u->op_result = result;
    // The division rounds down, so the 8 ms of a block become 0 in demo timing and the block is
    // done at the next advance.
    u->op_poll_ms = poll_ms * pause_tenths(*u) / 10;
    u->op_busy_ms = busy_ms * pause_tenths(*u) / 10;
    u->op_started = 0;
    u->busy_until = 0;
    u->op_done = 0;
    u->op_vanish = false;
    u->dfu_state = dfuDNLOAD_SYNC;
}

// These operations can be caught half done, so only they can use up a "vanish" fault in
// begin_running.
bool lands_gradually(const std::string &op)
{
    return op == "erase" || op == "mass-erase" || op == "program";
}

// The vanish fault is taken once here and remembered in op_vanish, so one operation costs one
// trigger however many requests arrive while it runs.
void begin_running(Unit *u, int64_t now)
{
    u->dfu_state = dfuDNBUSY;
    u->op_started = now;
    u->busy_until = now + u->op_busy_ms;
    u->op_done = 0;
    u->op_vanish =
        lands_gradually(u->op) && take_fault(u, "vanish", u->op, u->op_address, u->op_length);
}

// Uses up no trigger: the unit stays busy until the fault leaves the list.
bool held(const Unit &u)
{
    for (const Fault &f : u.faults)
        if (f.kind == "busy" && (f.op.empty() || f.op == u.op) &&
            (f.at < 0 || covers(f.at, u.op_address, u.op_length)))
            return true;
    return false;
}

// Lands the bytes of the running operation up to `target`: an erase from the start of its
// range, a block word by word into the flash, any other write at once when it ends.
void land(Unit *u, uint32_t target)
{
    // op_done marks how far the operation has landed. A target at or below it does nothing, so
    // repeated calls neither redo work nor count it twice.
    if (u->op_result != OK || target <= u->op_done)
        return;
    const uint32_t from = u->op_done;
    u->op_done = target;
    if (u->op == "erase" || u->op == "mass-erase") {
        // Counted with the first bytes that land, so an erase cut short still counts.
        if (from == 0)
            u->sectors_erased += u->op == "erase" ? 1 : int64_t(flash_sectors().size());
        if (!FlashFile(flash_path(*u), flash_size)
                 .erase(u->op_address - flash_base + from, target - from))
            u->op_result = errERASE;
        return;
    }
    // A set-address has no bytes to land; finish applies it.
    if (u->op != "program")
        return;
    // The block is read from its file on each call, because the Unit itself does not hold the
    // data.
    std::vector<uint8_t> data;
    if (!read_file(pending_path(*u), &data) || data.size() < u->op_length) {
        u->op_result = errPROG;
        return;
    }
    // Not null here: dnload gives a block the result OK only if find_memory knows its address.
    const Memory *m = find_memory(u->op_address);
    if (m->area != Area::flash) {
        // write_memory takes the block as a whole, so it waits until the full length is due.
        if (target == u->op_length)
            u->op_result = write_memory(u, *m, u->op_address, data.data(), u->op_length);
        if (u->op_result == OK)
            u->bytes_programmed += target;
        return;
    }
    if (!FlashFile(flash_path(*u), flash_size)
             .program(u->op_address - flash_base + from, data.data() + from, target - from))
        u->op_result = errPROG;
    else
        u->bytes_programmed += target - from;
}

// Landing comes first because it can still turn op_result into an error. drop_operation comes last
// because it clears op and removes the file that land reads.
void finish(Unit *u)
{
    land(u, u->op_length);
    if (u->op == "set-address" && u->op_result == OK)
        u->address = u->op_address;
    u->dfu_status = u->op_result;
    u->dfu_state = u->op_result == OK ? dfuDNLOAD_IDLE : dfuERROR;
    drop_operation(u);
}

// Bytes of the operation done after this much of its busy time, in whole words.
uint32_t done_after(const Unit &u, int64_t elapsed_ms)
{
    // Also keeps a busy time of 0 away from the division below.
    if (u.op_busy_ms <= 0 || elapsed_ms >= u.op_busy_ms)
        return u.op_length;
    // With 1000 bytes, 8 ms busy and 3 ms elapsed this gives 375, which the mask lowers to 372. An
    // elapsed time below 0 counts as 0.
    const uint64_t part =
        uint64_t(u.op_length) * uint64_t(std::max<int64_t>(elapsed_ms, 0)) / uint64_t(u.op_busy_ms);
    return uint32_t(part & ~uint64_t(3));
}

// When the running operation next changes the unit by itself.
int64_t next_change(const Unit &u)
{
    // A vanishing unit goes at half time: an erase of 800 ms ends after 400.
    return u.op_vanish ? u.op_started + u.op_busy_ms / 2 : u.busy_until;
}

int injected_status(Unit *u, const char *op, uint32_t address, uint32_t length)
{
    std::string name;
    if (!take_fault(u, "status-error", op, address, length, &name))
        return OK;
    int status = status_from_name(name);
    // An unknown name gives errUNKNOWN, and so does "OK", whose code 0 is not above 0; a triggered
    // fault thus always ends in an error.
    return status > 0 ? status : errUNKNOWN;
}

// Handles block 0, where the first byte selects the command and the length tells variants apart:
// 0x41 with an address erases a sector, alone the whole flash. Needs at least one byte, which
// dnload ensures by treating length 0 as a leave. Returns the length taken, or 0 with effect->hung
// set.
int dnload_command(Unit *u, const uint8_t *data, uint16_t length, Effect *effect)
{
    uint32_t address = 0;
    if (length == 5)
        memcpy(&address, data + 1, 4); // little-endian on both sides
    if (data[0] == 0x21 && length == 5) {
        if (hold(*u, "set-address", address, 1, effect))
            return 0;
        int result = injected_status(u, "set-address", address, 1);
        // A bad address is no stall: the transfer succeeds and the error shows in a later status
        // reply.
        if (result == OK && !find_memory(address))
            result = errTARGET;
        start_operation(u, "set-address", address, 1, result,
                        Device::flash_timing::set_address_poll_ms, 0);
        return length;
    }
    if (data[0] == 0x41 && length == 5) {
        // Any address inside a sector selects all of it; from here on the sector's start and size
        // are used, also for matching faults.
        const Sector *sector = nullptr;
        for (const Sector &s : flash_sectors())
            if (address >= s.address && address < s.address + s.size)
                sector = &s;
        if (!sector) {
            start_operation(u, "erase", address, 1, errTARGET, 100, 0);
            return length;
        }
        if (hold(*u, "erase", sector->address, sector->size, effect))
            return 0;
        // Protection is tested first, so a refused erase uses up no status-error trigger.
        int result = read_protected(*u)
                         ? int(errVENDOR)
                         : injected_status(u, "erase", sector->address, sector->size);
        start_operation(u, "erase", sector->address, sector->size, result,
                        Device::flash_timing::erase_poll_ms, erase_time_ms(sector->size));
        return length;
    }
    if (data[0] == 0x41 && length == 1) {
        if (hold(*u, "mass-erase", flash_base, flash_size, effect))
            return 0;
        int result = read_protected(*u) ? int(errVENDOR)
                                        : injected_status(u, "mass-erase", flash_base, flash_size);
        // The ROM asks for 100 ms although the erase takes seconds; 0.9 knows that reply
        // and waits 35 s more.
        start_operation(u, "mass-erase", flash_base, flash_size, result, 100, 8000);
        return length;
    }
    if (data[0] == 0x92 && length == 1) {
        // Carried out as a whole in get_status and never run through advance.
        start_operation(u, "read-unprotect", flash_base, flash_size, OK, 8000, 8000);
        return length;
    }
    return stall(u);
}

int dnload(Unit *u, const Setup &s, const uint8_t *data, Effect *effect)
{
    // After each block the host must ask for the status until the unit is back in dfuDNLOAD_IDLE;
    // a block sent earlier stalls.
    if (u->dfu_state != dfuIDLE && u->dfu_state != dfuDNLOAD_IDLE)
        return stall(u);
    if (s.length == 0) {
        if (u->dfu_state != dfuDNLOAD_IDLE)
            return stall(u);
        // Recorded only so that get_status can match faults against it. advance ignores it because
        // the state is not dfuDNBUSY.
        u->op = "leave";
        u->op_address = u->address;
        u->dfu_state = dfuMANIFEST_SYNC;
        return 0;
    }
    if (s.length > transfer_size)
        return stall(u);
    if (s.value == 0)
        return dnload_command(u, data, s.length, effect);
    if (s.value == 1)
        return stall(u);
    // Data blocks count from 2: value 2 goes to the address pointer itself, value 5 to 3 *
    // transfer_size above it.
    uint32_t address = uint32_t(s.value - 2) * transfer_size + u->address;
    if (hold(*u, "program", address, s.length, effect))
        return 0;
    // Returns before anything is recorded, so the state is unchanged and the same block can be
    // sent again.
    if (take_fault(u, "transfer-error", "program", address, s.length))
        return usb_error_io;
    const Memory *m = find_memory(address);
    // The first reason found wins. The fault is asked for, and the block stored, only when nothing
    // has failed before.
    int result = OK;
    if (!m)
        result = errTARGET;
    else if (uint64_t(address) + s.length > uint64_t(m->base) + m->size)
        result = errADDRESS;
    else if (refused_by_protection(*u, *m))
        result = errVENDOR;
    if (result == OK)
        result = injected_status(u, "program", address, s.length);
    if (result == OK && !write_file(pending_path(*u), std::vector<uint8_t>(data, data + s.length)))
        result = errPROG;
    // 512 words at 16 us; the ROM asks for a longer pause.
    start_operation(u, "program", address, s.length, result, Device::flash_timing::program_poll_ms,
                    8);
    return s.length;
}

int upload(Unit *u, const Setup &s, uint8_t *data, Effect *effect)
{
    // After an upload the state is dfuUPLOAD_IDLE, which dnload refuses, so a host must abort
    // before it downloads again.
    if (u->dfu_state != dfuIDLE && u->dfu_state != dfuUPLOAD_IDLE)
        return stall(u);
    if (s.length > transfer_size)
        return stall(u);
    if (s.value == 0) {
        // Block 0 reads back the command bytes, the last three being those dnload_command accepts.
        static const uint8_t commands[] = {0x00, 0x21, 0x41, 0x92};
        uint16_t n = std::min<uint16_t>(s.length, sizeof commands);
        memcpy(data, commands, n);
        u->dfu_state = dfuUPLOAD_IDLE;
        return n;
    }
    if (s.value == 1)
        return stall(u);
    uint32_t address = uint32_t(s.value - 2) * transfer_size + u->address;
    if (hold(*u, "upload", address, s.length, effect))
        return 0;
    if (take_fault(u, "vanish", "upload", address, s.length)) {
        depart(u);
        effect->departed = true;
        return usb_error_no_device;
    }
    if (take_fault(u, "transfer-error", "upload", address, s.length))
        return usb_error_io;
    const Memory *m = find_memory(address);
    if (!m) {
        // stall sets errSTALLEDPKT, so the more exact status has to be written after it.
        stall(u);
        u->dfu_status = errTARGET;
        return usb_error_pipe;
    }
    if (refused_by_protection(*u, *m)) {
        stall(u);
        u->dfu_status = errVENDOR;
        return usb_error_pipe;
    }
    // Clipped at the end of the area: with 100 bytes left, a larger request returns 100.
    uint32_t n = std::min<uint32_t>(s.length, m->base + m->size - address);
    // A short block ends dfu-util's upload as if the memory ended there, with success.
    if (take_fault(u, "short-upload", "upload", address, s.length))
        n /= 2;
    std::vector<uint8_t> bytes;
    if (!read_memory(*u, *m, address, n, &bytes))
        return usb_error_io;
    memcpy(data, bytes.data(), n);
    u->bytes_uploaded += n;
    u->dfu_state = dfuUPLOAD_IDLE;
    return int(n);
}

int reply_status(Unit *u, uint8_t *data, uint16_t length, int status, int poll_ms, int state)
{
    u->poll_ms_requested += poll_ms;
    // The pause is sent as three bytes, lowest first: 8000 is 0x1F40 and goes out as 40 1F 00.
    uint8_t reply[6] = {uint8_t(status),        uint8_t(poll_ms), uint8_t(poll_ms >> 8),
                        uint8_t(poll_ms >> 16), uint8_t(state),   0};
    uint16_t n = std::min<uint16_t>(length, 6);
    memcpy(data, reply, n);
    return n;
}

int get_status(Unit *u, const Setup &s, uint8_t *data, Effect *effect)
{
    // Without an address the fault hits the next status request of any kind.
    bool fault_here = u->dfu_state == dfuDNLOAD_SYNC || u->dfu_state == dfuMANIFEST_SYNC
                          ? take_fault(u, "getstatus-error", u->op, u->op_address, u->op_length)
                          : take_unaddressed_fault(u, "getstatus-error");
    if (fault_here)
        return stall(u);

    switch (u->dfu_state) {
    case dfuDNLOAD_SYNC:
        if (u->op == "read-unprotect") {
            // The ROM erases the flash and resets the chip once the protection is gone.
            int n = reply_status(u, data, s.length, OK, u->op_poll_ms, dfuDNBUSY);
            // All of it happens within this one request. begin_running is not called, so the pause
            // is only asked for, and the unit is gone once the reply is made.
            FlashFile(flash_path(*u), flash_size).replace({});
            set_read_protection(u, false);
            depart(u);
            effect->departed = true;
            return n;
        }
        // The reply shows dfuDNBUSY with status OK even if the operation is bound to fail; the
        // error appears after the busy time.
        begin_running(u, now_ms());
        return reply_status(u, data, s.length, OK, u->op_poll_ms, dfuDNBUSY);
    case dfuMANIFEST_SYNC: {
        // Tested before the counter, so a leave that hangs is not counted, while one that vanishes
        // below is.
        if (hold(*u, "leave", u->op_address, 1, effect))
            return 0;
        ++u->leaves;
        if (take_any_fault(u, "vanish-on-leave")) {
            depart(u);
            effect->departed = true;
            return usb_error_no_device;
        }
        int n = reply_status(u, data, s.length, OK, 0, dfuMANIFEST);
        depart(u);
        effect->departed = true;
        return n;
    }
    default:
        // Asking does not clear an error; the same status is reported until request 4.
        return reply_status(u, data, s.length, u->dfu_status, 0, u->dfu_state);
    }
}

std::vector<uint8_t> utf16_string(const std::string &text)
{
    // The first byte is the total length, so "AB" gives 6, 3, 0x41, 0, 0x42, 0. It holds at most
    // 126 characters, and only those below 0x80 come out as the matching UTF-16 unit.
    std::vector<uint8_t> d = {uint8_t(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

// Chapter 9 of USB 2.0 as a full-speed device with one configuration and one interface
// without endpoints answers it; anything else stalls.
int standard_request(Unit *u, const Setup &s, uint8_t *data)
{
    enum { get_status = 0, clear_feature = 1, set_feature = 3, get_descriptor = 6 };
    enum { get_configuration = 8, set_configuration = 9, get_interface = 10, set_interface = 11 };
    // Interface requests need the unit configured, and only interface 0 exists.
    const bool interface_ok = u->configuration == 1 && s.index == 0;
    std::vector<uint8_t> reply;
    if (s.request_type == 0x80 && s.request == get_descriptor) {
        int type = s.value >> 8, index = s.value & 0xff;
        if (type == 1)
            reply = device_descriptor_bytes();
        else if (type == 2 && index == 0)
            reply = config_descriptor_bytes(*u);
        else if (type == 0x21)
            reply = functional_descriptor_bytes();
        else if (type == 3 && index == 0)
            reply = {4, 3, 0x09, 0x04};
        else if (type == 3) {
            bool found = false;
            std::string text = string_descriptor(*u, index, &found);
            if (!found || condition(*u, "string-error"))
                return usb_error_pipe;
            reply = utf16_string(text);
        } else
            return usb_error_pipe;
    } else if (s.request_type == 0x80 && s.request == get_status) {
        // Self-powered, as the configuration says; no remote wake-up.
        reply = {config_descriptor_bytes(*u)[7] & 0x40 ? uint8_t(1) : uint8_t(0), 0};
    } else if (s.request_type == 0x81 && s.request == get_status && interface_ok) {
        reply = {0, 0};
    } else if (s.request_type == 0x82 && s.request == get_status && (s.index & 0x7f) == 0) {
        reply = {0, 0};
    } else if (s.request_type == 0x02 && (s.request == clear_feature || s.request == set_feature) &&
               s.value == 0 && (s.index & 0x7f) == 0) {
        return 0; // the halt of endpoint 0 clears itself
    } else if (s.request_type == 0x80 && s.request == get_configuration) {
        reply = {uint8_t(u->configuration)};
    } else if (s.request_type == 0x00 && s.request == set_configuration && s.value <= 1) {
        // Choosing a configuration puts the alternate setting back to 0. Value 0 unconfigures the
        // unit, after which handle_control refuses class requests.
        u->configuration = s.value;
        u->alt = 0;
        return 0;
    } else if (s.request_type == 0x81 && s.request == get_interface && interface_ok) {
        reply = {uint8_t(u->alt)};
    } else if (s.request_type == 0x01 && s.request == set_interface && interface_ok &&
               s.value < u->alternates) {
        // Only remembered for get_interface: the DFU requests choose the memory by address,
        // whatever alternate is set.
        u->alt = s.value;
        return 0;
    } else {
        // Unlike stall(), this leaves the DFU state and a recorded operation alone.
        return usb_error_pipe;
    }
    // A host may ask for fewer bytes than there are, such as the first 9 of the configuration to
    // learn its total length.
    uint16_t n = std::min<uint16_t>(s.length, uint16_t(reply.size()));
    memcpy(data, reply.data(), n);
    return n;
}

} // namespace

bool hangs(const Unit &unit, const std::string &op, uint32_t address, uint32_t length)
{
    // The listing's hang is one of the device node, not of the unit: only when named.
    for (const Fault &f : unit.faults)
        if (f.kind == "hang" && (f.op == op || (f.op.empty() && op != "list")) &&
            (f.at < 0 || covers(f.at, address, length)))
            return true;
    return false;
}

// True for level 1 only: level 2 gives false just as level 0 does, and any other value, 0x55 or
// 0xFF, gives true.
bool read_protected(const Unit &unit)
{
    const std::vector<uint8_t> &bytes =
        unit.option_bytes.empty() ? default_option_bytes : unit.option_bytes;
    return bytes.size() > rdp_offset && bytes[rdp_offset] != rdp_level_0 &&
           bytes[rdp_offset] != rdp_level_2;
}

void set_read_protection(Unit *unit, bool level_1)
{
    // Starts from the defaults so that only the protection byte differs from them. A list already
    // stored must hold at least two bytes.
    if (unit->option_bytes.empty())
        unit->option_bytes = default_option_bytes;
    unit->option_bytes[rdp_offset] = level_1 ? 0x55 : rdp_level_0;
}

// Must run before dfu_state or the memories are looked at, since time passes only through this
// call. A held operation makes no progress, but its clock is not stopped: once the fault is gone,
// the time spent held counts and it may finish at once.
void advance(Unit *unit, int64_t now)
{
    if (unit->dfu_state != dfuDNBUSY || unit->op.empty() || held(*unit))
        return;
    if (unit->op_vanish && now >= next_change(*unit)) {
        // Half the length in whole words: 1002 gives 501, then 500. It lands before depart, which
        // drops the operation and its data.
        land(unit, unit->op_length / 2 & ~3u);
        depart(unit);
        return;
    }
    if (now >= unit->busy_until)
        finish(unit);
    else
        land(unit, done_after(*unit, now - unit->op_started));
}

int status_from_name(const std::string &name)
{
    // The position in the table is the DFU status code, so the order must not change.
    static const char *names[] = {"OK",         "errTARGET",       "errFILE",     "errWRITE",
                                  "errERASE",   "errCHECK_ERASED", "errPROG",     "errVERIFY",
                                  "errADDRESS", "errNOTDONE",      "errFIRMWARE", "errVENDOR",
                                  "errUSBR",    "errPOR",          "errUNKNOWN",  "errSTALLEDPKT"};
    for (int i = 0; i < int(sizeof names / sizeof *names); ++i)
        if (name == names[i])
            return i;
    return -1;
}

const std::vector<Sector> &flash_sectors()
{
    static const std::vector<Sector> sectors = [] {
        std::vector<Sector> s;
        uint32_t a = flash_base;
        // The sizes in KB add up to 1024, and each sector starts where the one before ends. They
        // must agree with the layout in interface_name, from which a host plans its erases.
        for (uint32_t size : {16u, 16u, 16u, 16u, 64u, 128u, 128u, 128u, 128u, 128u, 128u, 128u}) {
            s.push_back({a, size * 1024});
            a += size * 1024;
        }
        return s;
    }();
    return sectors;
}

int erase_time_ms(uint32_t sector_size)
{
    return Device::flash_timing::erase_ms(sector_size);
}

std::string interface_name(int alt)
{
    // Indexed by the alternate setting. The flash entry spells out its sectors: 4 of 16 KB, 1 of
    // 64 KB and 7 of 128 KB.
    static const char *names[alt_count] = {
        "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
        "@Option Bytes  /0x1FFFC000/01*016 e",
        "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
        "@Device Feature/0xFFFF0000/01*004 e",
    };
    return alt >= 0 && alt < alt_count ? names[alt] : std::string();
}

// Indexes from 4 up name the alternate settings, matching the 4 + alt in the configuration
// descriptor. For a setting the unit lacks, a name may still be returned with *found false, so
// callers must check it.
std::string string_descriptor(const Unit &unit, int index, bool *found)
{
    *found = index < 4 || index - 4 < unit.alternates;
    switch (index) {
    case 1:
        return "STMicroelectronics";
    case 2:
        return "STM32  BOOTLOADER";
    case 3:
        return unit.serial;
    case 4:
    case 5:
    case 6:
    case 7: {
        std::string name = interface_name(index - 4);
        // A value that yields no number cuts the name to nothing.
        if (const Fault *f = condition(unit, "truncated-name"))
            name = name.substr(0, size_t(parse_number(f->value).value_or(0)));
        return name;
    }
    default:
        *found = false;
        return std::string();
    }
}

std::vector<uint8_t> device_descriptor_bytes()
{
    // Two-byte fields go lowest byte first. The 1, 2, 3 before the last byte are the indexes
    // string_descriptor answers with maker, product and serial.
    return {18,
            1,
            0x00,
            0x01,
            0,
            0,
            0,
            64,
            uint8_t(vendor_id),
            uint8_t(vendor_id >> 8),
            uint8_t(product_id),
            uint8_t(product_id >> 8),
            uint8_t(device_release),
            uint8_t(device_release >> 8),
            1,
            2,
            3,
            1};
}

std::vector<uint8_t> functional_descriptor_bytes()
{
    // Will detach, can upload and download, manifestation intolerant; DfuSe version 1.1a.
    return {9,    0x21, 0x0B, 0xFF, 0x00, uint8_t(transfer_size), uint8_t(transfer_size >> 8),
            0x1A, 0x01};
}

std::vector<uint8_t> config_descriptor_bytes(const Unit &unit)
{
    // Bytes 2 and 3 hold the total length, filled in at the end because it depends on the number
    // of alternates: four give 9 + 4 * 9 + 9 = 54.
    std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0xC0, 0x32};
    for (int alt = 0; alt < unit.alternates; ++alt) {
        std::vector<uint8_t> intf = {9, 4, 0, uint8_t(alt), 0, 0xFE, 0x01, 0x02, uint8_t(4 + alt)};
        d.insert(d.end(), intf.begin(), intf.end());
    }
    std::vector<uint8_t> f = functional_descriptor_bytes();
    d.insert(d.end(), f.begin(), f.end());
    d[2] = uint8_t(d.size());
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

// Resets only what the running bootloader holds. Option bytes, memory files, counters and faults
// stay as they are.
void reset_bootloader(Unit *unit)
{
    unit->dfu_state = dfuIDLE;
    unit->dfu_status = OK;
    unit->alt = 0;
    unit->address = flash_base;
    // The kernel sets the only configuration when it enumerates the unit.
    unit->configuration = 1;
    drop_operation(unit);
}

void power_off(Unit *unit, int64_t now)
{
    // Lands what was done up to this moment, so an interrupted erase or block stays partly done.
    // The unit may depart by itself in this call, hence the test after it.
    advance(unit, now);
    if (!unit->plugged)
        return;
    unit->plugged = false;
    ++unit->generation;
    reset_bootloader(unit);
}

void depart(Unit *unit)
{
    unit->plugged = false;
    ++unit->generation;
    reset_bootloader(unit);
    // The fault is asked for first, so it is used up even when a negative reconnect_ms alone would
    // keep the unit away.
    if (take_any_fault(unit, "no-return") || unit->reconnect_ms < 0)
        unit->return_at = 0;
    else
        unit->return_at = now_ms() + std::max<int64_t>(unit->reconnect_ms, 1);
}

// Returns the number of bytes transferred or a USB error. A 0 can also mean that no answer was
// given, so the caller must look at effect->hung and effect->wait_until too.
int handle_control(Unit *unit, const Setup &setup, uint8_t *data, Effect *effect)
{
    const int64_t now = now_ms();
    advance(unit, now);
    // Tested after advance, which may have made the unit vanish just now.
    if (!unit->plugged) {
        effect->departed = true;
        return usb_error_no_device;
    }
    const bool in = setup.request_type & 0x80;
    const bool dfu_request = (setup.request_type & 0x7f) == 0x21 && setup.index == 0;
    if (unit->dfu_state == dfuDNBUSY) {
        // The ROM answers nothing while it erases or programs. Held by a fault, the unit
        // answers as one that runs the operation beside its USB requests: busy, with
        // another pause, and its descriptors; any other DFU request waits.
        const bool standard = (setup.request_type & 0x60) == 0x00;
        if (held(*unit) && standard)
            return standard_request(unit, setup, data);
        if (held(*unit) && dfu_request && in && setup.request == 3)
            return reply_status(unit, data, setup.length, OK, held_poll_ms, dfuDNBUSY);
        if (held(*unit) && dfu_request && in && setup.request == 5 && setup.length >= 1) {
            data[0] = uint8_t(dfuDNBUSY);
            return 1;
        }
        // No answer yet: the time is that of the unit's next own change, or a short pause when a
        // fault holds it and no end is known.
        effect->wait_until = held(*unit) ? now + held_poll_ms : next_change(*unit);
        return 0;
    }
    if (condition_everywhere(*unit, "hang")) {
        effect->hung = true;
        return 0;
    }
    // A transfer of 2048 bytes costs 1 + 2 = 3 ms; fast timing adds nothing.
    if (pause_tenths(*unit) > 0)
        effect->extra_latency_ms = 1 + setup.length / 1024;
    // Standard requests come before the configuration test, or a host could never configure the
    // unit.
    if ((setup.request_type & 0x60) == 0x00)
        return standard_request(unit, setup, data);
    // Unconfigured, the unit has no interface to take class requests.
    if (!dfu_request || unit->configuration != 1)
        return usb_error_pipe;
    switch (setup.request) {
    case 1:
        return in ? usb_error_pipe : dnload(unit, setup, data, effect);
    case 2:
        return in ? upload(unit, setup, data, effect) : usb_error_pipe;
    case 3:
        return in ? get_status(unit, setup, data, effect) : usb_error_pipe;
    // Clearing the status is valid only in dfuERROR; in another state it stalls and so causes an
    // error itself.
    case 4:
        if (in || unit->dfu_state != dfuERROR)
            return in ? usb_error_pipe : stall(unit);
        unit->dfu_state = dfuIDLE;
        unit->dfu_status = OK;
        return 0;
    case 5:
        if (!in || setup.length < 1)
            return usb_error_pipe;
        // Unlike request 3, reading the state does not start a recorded operation.
        data[0] = uint8_t(unit->dfu_state);
        return 1;
    case 6:
        if (in)
            return usb_error_pipe;
        switch (unit->dfu_state) {
        // Abort discards an operation that has been recorded but not started, while the address
        // pointer keeps its value. From dfuERROR it stalls, so the status has to be cleared first.
        case dfuIDLE:
        case dfuDNLOAD_SYNC:
        case dfuDNLOAD_IDLE:
        case dfuMANIFEST_SYNC:
        case dfuUPLOAD_IDLE:
            unit->dfu_state = dfuIDLE;
            unit->dfu_status = OK;
            drop_operation(unit);
            return 0;
        default:
            return stall(unit);
        }
    default:
        return stall(unit);
    }
}

} // namespace vdfu
