// Persistent state of the virtual bootloader units: one directory per unit
// below the bus directory, shared by every process that uses the bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vdfu
{

// Wall-clock milliseconds: deadlines are compared across processes.
int64_t now_ms();
void sleep_ms(int64_t ms);

// fast: nothing waits (tests); demo: a tenth of the ROM's pauses, so progress shows
// at a pace good for a demonstration; realistic: the ROM's pauses (benchmarks).
enum class Timing { fast, demo, realistic };
const char *timing_name(Timing timing);
std::optional<Timing> timing_from_name(const std::string &name);

struct Fault {
    std::string kind;  // see fault_kinds()
    int64_t at = -1;   // address that triggers it, -1: the first chance
    int times = 1;     // triggers left, 0: never used up
    std::string value; // kind-specific (status name, string length)
    std::string op;    // only this operation triggers it, empty: any
};

// Operations a fault can be limited to; "list" (the probe every dfu-util run starts
// with) only for hang.
const std::vector<std::string> &operation_names();

// Kinds a fault can have, with a one-line description each.
const std::vector<std::pair<std::string, std::string>> &fault_kinds();
bool is_fault_kind(const std::string &kind);
// Conditions hold until cleared; the other kinds are events, used up as they trigger.
bool is_condition_kind(const std::string &kind);

struct Unit {
    std::string name;
    std::string dir;

    // Identity and bus presence.
    std::string serial;
    int port = 1;
    bool plugged = true;
    int devnum = 0;
    int64_t plug_seq = 0;      // order of enumeration on the bus
    int64_t generation = 0;    // changes whenever the unit leaves the bus
    int64_t return_at = 0;     // when a departed unit comes back, 0: not scheduled
    int64_t reconnect_ms = -1; // delay before it comes back after leaving, -1: never
    Timing timing = Timing::fast;
    int alternates = 4; // alternate settings listed, from 0 up

    // Bootloader state, kept between processes as on a real unit.
    int dfu_state = 2;
    int dfu_status = 0;
    int alt = 0;
    int configuration = 1; // 0: unconfigured, after SET_CONFIGURATION 0
    uint32_t address = 0x08000000;
    std::string op; // operation started by the last DNLOAD
    uint32_t op_address = 0;
    uint32_t op_length = 0;
    int op_result = 0;      // status the operation ends with
    int op_poll_ms = 0;     // poll time-out reported when it starts
    int op_busy_ms = 0;     // how long it keeps the unit busy
    int64_t op_started = 0; // when the status request that started it was answered
    int64_t busy_until = 0;
    uint32_t op_done = 0;   // bytes of an erase or a block that have landed so far
    bool op_vanish = false; // the unit leaves halfway through the operation

    std::vector<uint8_t> option_bytes;
    std::vector<uint8_t> feature_bytes;
    std::vector<Fault> faults;

    // Counters for tests and benchmarks.
    int64_t bytes_programmed = 0;
    int64_t sectors_erased = 0;
    int64_t bytes_uploaded = 0;
    int64_t leaves = 0;
    int64_t poll_ms_requested = 0; // poll time-outs reported: the pauses asked of the host
};

std::string format_unit(const Unit &unit);
bool parse_unit(const std::string &text, Unit *unit, std::string *error);

bool valid_unit_name(const std::string &name);
bool valid_serial(const std::string &serial);

class Lock
{
  public:
    explicit Lock(const std::string &path);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Claims the interface of the unit's plug `generation` for the open file returned (an
// open-file lock: released with the file, so also when its process dies); -1 with *busy
// when another open file holds it, -1 alone when the file cannot be used.
int take_claim(const std::string &path, int64_t generation, bool *busy);
// Releases a claim; -1 does nothing.
void drop_claim(int fd);

// The bus directory. All functions return false with a message in *error on failure.
class Store
{
  public:
    explicit Store(std::string dir) : dir_(std::move(dir)) {}
    // From the environment variable; empty when it is not set.
    static std::string dir_from_environment();
    static const char *environment_variable() { return "VDFU_STATE_DIR"; }

    const std::string &dir() const { return dir_; }
    std::string unit_dir(const std::string &name) const { return dir_ + "/" + name; }
    std::string bus_lock_path() const { return dir_ + "/bus.lock"; }
    std::string unit_lock_path(const std::string &name) const { return unit_dir(name) + "/lock"; }
    // Claims of the unit's interface: one byte per bus generation, locked while claimed.
    std::string claim_path(const std::string &name) const { return unit_dir(name) + "/claim"; }

    std::vector<std::string> unit_names() const;
    bool exists(const std::string &name) const;

    // The caller holds the unit lock for load and save.
    bool load(const std::string &name, Unit *unit, std::string *error) const;
    bool save(const Unit &unit, std::string *error) const;

    // Under the bus lock: gives a plugged unit its bus address and order.
    void enumerate(Unit *unit);

    bool create(Unit unit, const std::vector<uint8_t> &flash, const std::vector<uint8_t> &otp,
                std::string *error);
    bool remove(const std::string &name, std::string *error);

    // Brings back units whose reconnect delay has run out; call under the bus lock.
    void settle_returns();

  private:
    int64_t next_plug_seq();
    std::string dir_;
};

// Flash is stored as its written range only: everything past the end of the
// file reads as erased.
class FlashFile
{
  public:
    FlashFile(std::string path, uint32_t size) : path_(std::move(path)), size_(size) {}
    bool read(uint32_t offset, uint32_t length, std::vector<uint8_t> *out) const;
    // Programming can only clear bits.
    bool program(uint32_t offset, const uint8_t *data, uint32_t length);
    bool erase(uint32_t offset, uint32_t length);
    bool replace(const std::vector<uint8_t> &content);
    uint32_t size() const { return size_; }
    int64_t stored_length() const;

  private:
    std::string path_;
    uint32_t size_;
};

std::string flash_path(const Unit &unit);
std::string otp_path(const Unit &unit);
// The data block of a DNLOAD, kept until its operation has run.
std::string pending_path(const Unit &unit);

bool read_file(const std::string &path, std::vector<uint8_t> *out);
bool write_file(const std::string &path, const std::vector<uint8_t> &data);

std::string to_hex(const std::vector<uint8_t> &bytes);
std::optional<std::vector<uint8_t>> from_hex(const std::string &text);
std::optional<int64_t> parse_number(const std::string &text);

} // namespace vdfu
