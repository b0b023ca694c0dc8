/*
 * Turns the text of a unit setup into a BusPlan, and the plan into units in a Store. parse_setup
 * feeds the text line by line to parse_line, which splits it with split_line, appends a UnitPlan
 * for a unit line and lets later otp, flash and fault lines change the last one, so the order of
 * lines matters. apply_setup then creates the units under the bus lock. Units that want the
 * carried image before it is at hand go on a waiting list, and load_carried fills their flash
 * later under the unit's own lock.
 */
#include "bus_setup.h"
#include "device/otp_record.h"

#include "model/bootloader.h"

#include "firmware_image.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace vdfu
{

namespace
{

// Leading words, then key=value settings.
struct Line {
    std::vector<std::string> words;
    std::map<std::string, std::string> values;
};

// Words are split at white space, so no value can hold a blank. The first '=' divides key from
// value: a=b=c sets a to b=c. A key given twice keeps its last value, and an empty value is passed
// on for the caller to judge.
bool split_line(const std::string &text, Line *line, std::string *error)
{
    std::istringstream in(text.substr(0, text.find('#')));
    std::string w;
    while (in >> w) {
        const size_t eq = w.find('=');
        // A bare word counts only ahead of the first setting; after one it falls through to the
        // error below.
        if (eq == std::string::npos && line->values.empty()) {
            line->words.push_back(w);
            continue;
        }
        if (eq == std::string::npos || eq == 0) {
            *error = "expected key=value, got '" + w + "'";
            return false;
        }
        line->values[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return true;
}

bool only_keys(const Line &line, std::initializer_list<const char *> keys, std::string *error)
{
    for (const auto &kv : line.values)
        if (std::none_of(keys.begin(), keys.end(), [&](const char *k) { return kv.first == k; })) {
            *error = "unknown setting '" + kv.first + "'";
            return false;
        }
    return true;
}

// An empty result means a malformed or out-of-range value. The fallback is returned without a
// range check, so callers can use one outside the range, such as -1 for flip, to mark a setting
// that was not given.
std::optional<int64_t> number(const Line &line, const char *key, int64_t fallback, int64_t low,
                              int64_t high)
{
    auto it = line.values.find(key);
    if (it == line.values.end())
        return fallback;
    auto n = parse_number(it->second);
    if (!n || *n < low || *n > high)
        return std::nullopt;
    return n;
}

// Gives no value both for a missing product and for one outside 0 to 0xFF, so callers treat the
// setting as required.
std::optional<uint8_t> type_byte(const Line &line)
{
    auto it = line.values.find("product");
    if (it == line.values.end())
        return std::nullopt;
    auto n = parse_number(it->second);
    if (!n || *n < 0 || *n > 0xFF)
        return std::nullopt;
    return uint8_t(*n);
}

std::vector<uint8_t> product_record(uint8_t type)
{
    const Device::otp_record::Bytes record = Device::otp_record::make(type);
    return std::vector<uint8_t>(record.begin(), record.end());
}

bool parse_flash(const Line &line, UnitPlan *unit, std::string *error)
{
    const std::string kind = line.words.size() > 1 ? line.words[1] : std::string();
    // Cleared first, so that a second flash line for the same unit replaces the first instead of
    // mixing with it.
    unit->flash.clear();
    unit->carried = false;
    unit->flip = -1;
    if (kind == "erased")
        return only_keys(line, {}, error);
    if (kind == "carried") {
        // The offset is checked against the whole flash, as the image's size is not known here;
        // flipped leaves a shorter image unchanged.
        auto flip = number(line, "flip", -1, 0, flash_size - 1);
        if (!only_keys(line, {"flip"}, error))
            return false;
        if (!flip) {
            *error = "flip takes an offset into the flash";
            return false;
        }
        unit->carried = true;
        unit->flip = *flip;
        return true;
    }
    if (kind == "firmware") {
        if (!only_keys(line, {"product", "name", "revision", "size"}, error))
            return false;
        firmware_image::Recipe recipe;
        auto type = type_byte(line);
        auto size = number(line, "size", 4096, 8, flash_size);
        if (!type || !size) {
            *error = "firmware takes product=0xNN and a size within the flash";
            return false;
        }
        recipe.type = *type;
        recipe.size = long(*size);
        if (line.values.count("name"))
            recipe.name = line.values.at("name");
        if (line.values.count("revision"))
            recipe.revision = line.values.at("revision");
        const std::string problem = firmware_image::check(&recipe);
        if (!problem.empty()) {
            *error = problem;
            return false;
        }
        unit->flash = firmware_image::make_image(recipe);
        return true;
    }
    *error = "flash is 'erased', 'carried [flip=N]' or 'firmware product=0xNN ...'";
    return false;
}

bool parse_fault(const Line &line, UnitPlan *unit, std::string *error)
{
    Fault f;
    f.kind = line.words.size() > 1 ? line.words[1] : std::string();
    if (!is_fault_kind(f.kind)) {
        *error = "unknown fault kind '" + f.kind + "'";
        return false;
    }
    if (!only_keys(line, {"at", "op", "times", "status", "length"}, error))
        return false;
    // A condition defaults to 0 times and other kinds to 1. A count-down such as the one in
    // libusb_open leaves 0 alone, so such a fault stays until something removes it.
    const bool condition = is_condition_kind(f.kind);
    auto at = number(line, "at", -1, 0, 0xFFFFFFFFll);
    auto times = number(line, "times", condition ? 0 : 1, 0, 1000000);
    auto length = number(line, "length", 20, 0, 255);
    if (!at || !times || !length) {
        *error = "at, times and length take numbers";
        return false;
    }
    f.at = *at;
    f.times = int(*times);
    if (line.values.count("op")) {
        f.op = line.values.at("op");
        const auto &ops = operation_names();
        if (std::find(ops.begin(), ops.end(), f.op) == ops.end()) {
            *error = "unknown operation '" + f.op + "'";
            return false;
        }
    }
    if (f.kind == "status-error") {
        f.value = line.values.count("status") ? line.values.at("status") : "errPROG";
        // Only results above 0 pass, so a name that stands for status 0 is refused like an unknown
        // one.
        if (status_from_name(f.value) <= 0) {
            *error = "unknown status '" + f.value + "'";
            return false;
        }
    }
    if (f.kind == "truncated-name")
        f.value = std::to_string(*length);
    unit->faults.push_back(f);
    return true;
}

bool parse_line(const std::string &text, BusPlan *plan, std::string *error)
{
    Line line;
    if (!split_line(text, &line, error))
        return false;
    if (line.words.empty()) {
        if (!line.values.empty())
            *error = "a line begins with a keyword";
        return line.values.empty();
    }
    const std::string keyword = line.words[0];
    if (line.words.size() > 2) {
        *error = "one word too many: '" + line.words[2] + "'";
        return false;
    }
    if (keyword == "reconnect") {
        const std::string value = line.words.size() > 1 ? line.words[1] : std::string();
        auto ms = parse_number(value);
        if (value == "never" && line.values.empty())
            plan->reconnect_ms = -1;
        else if (ms && *ms >= 0 && line.values.empty())
            plan->reconnect_ms = *ms;
        else {
            *error = "reconnect takes a delay in milliseconds or never";
            return false;
        }
        return true;
    }
    if (keyword == "unit") {
        // Built apart and appended only once every setting has passed, so a bad line adds no unit.
        UnitPlan u;
        u.name = line.words.size() > 1 ? line.words[1] : std::string();
        if (!valid_unit_name(u.name)) {
            *error = "a unit needs a name (letters, digits, - _ .)";
            return false;
        }
        for (const UnitPlan &other : plan->units)
            if (other.name == u.name) {
                *error = "unit " + u.name + " is named twice";
                return false;
            }
        if (!only_keys(line, {"serial", "alternates", "protection"}, error))
            return false;
        u.serial = line.values.count("serial") ? line.values.at("serial") : std::string();
        if (!valid_serial(u.serial)) {
            *error = "a unit needs serial=HEX";
            return false;
        }
        // The limits matter elsewhere: libusb_get_config_descriptor has room for alt_count entries
        // and writes to alts[alternates - 1], so 0 would index before the array.
        auto alternates = number(line, "alternates", alt_count, 1, alt_count);
        if (!alternates) {
            *error = "alternates takes 1 to 4";
            return false;
        }
        u.alternates = int(*alternates);
        auto protection = number(line, "protection", 0, 0, 1);
        if (!protection) {
            *error = "protection takes 0 or 1 (the read protection level)";
            return false;
        }
        u.read_protected = *protection == 1;
        plan->units.push_back(u);
        return true;
    }
    if (keyword != "otp" && keyword != "flash" && keyword != "fault") {
        *error = "unknown keyword '" + keyword + "'";
        return false;
    }
    // Guards the back() call below, which needs at least one unit.
    if (plan->units.empty()) {
        *error = "'" + keyword + "' before the first unit";
        return false;
    }
    UnitPlan *unit = &plan->units.back();
    if (keyword == "flash")
        return parse_flash(line, unit, error);
    if (keyword == "fault")
        return parse_fault(line, unit, error);
    const std::string kind = line.words.size() > 1 ? line.words[1] : std::string();
    if (kind == "blank" && line.values.empty()) {
        unit->otp.clear();
        return true;
    }
    auto type = type_byte(line);
    if (line.words.size() == 1 && type && line.values.size() == 1) {
        unit->otp = product_record(*type);
        return true;
    }
    *error = "otp is 'blank' or 'product=0xNN'";
    return false;
}

// Takes the image by value, so the caller's copy stays whole for the other units. XOR with 0xFF
// inverts all eight bits: 0x8C becomes 0x73. An offset of -1 or past the end changes nothing.
std::vector<uint8_t> flipped(std::vector<uint8_t> image, int64_t flip)
{
    if (flip >= 0 && flip < int64_t(image.size()))
        image[size_t(flip)] ^= 0xFF;
    return image;
}

} // namespace

// *plan is complete only on success: the first bad line ends the parse with the earlier ones
// already applied. Blank and comment lines are counted, so the number in the message is the one an
// editor shows.
bool parse_setup(const std::string &text, BusPlan *plan, std::string *error)
{
    *plan = BusPlan{};
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string why;
        if (!parse_line(line, plan, &why)) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

bool apply_setup(Store &store, const BusPlan &plan, const std::vector<uint8_t> *carried,
                 Waiting *waiting, std::string *error)
{
    // Held to the end, so that two setups cannot both find the bus empty and create units.
    Lock bus(store.bus_lock_path());
    if (!store.unit_names().empty()) {
        *error = "the bus in " + store.dir() + " has units already";
        return false;
    }
    for (const UnitPlan &p : plan.units) {
        Unit u;
        u.name = p.name;
        u.serial = p.serial;
        u.alternates = p.alternates;
        if (p.read_protected)
            set_read_protection(&u, true);
        u.reconnect_ms = plan.reconnect_ms;
        u.faults = p.faults;
        std::vector<uint8_t> flash = p.flash;
        // Without the image, the unit is created with an empty flash, which means erased, and its
        // name and flip go to *waiting for a later load_carried.
        if (p.carried && carried)
            flash = flipped(*carried, p.flip);
        else if (p.carried)
            waiting->emplace_back(p.name, p.flip);
        if (flash.size() > flash_size) {
            *error = "the image is larger than the flash";
            return false;
        }
        if (!store.create(u, flash, p.otp, error))
            return false;
    }
    return true;
}

bool load_carried(Store &store, const std::string &name, int64_t flip,
                  const std::vector<uint8_t> &carried, std::string *error)
{
    if (carried.size() > flash_size) {
        *error = "the image is larger than the flash";
        return false;
    }
    // The lock spans load and replace. Only the flash file changes: the loaded unit serves to find
    // its path and is not saved.
    Lock lock(store.unit_lock_path(name));
    Unit u;
    if (!store.load(name, &u, error))
        return false;
    if (!FlashFile(flash_path(u), flash_size).replace(flipped(carried, flip))) {
        *error = "cannot write the flash of unit " + name;
        return false;
    }
    return true;
}

} // namespace vdfu
