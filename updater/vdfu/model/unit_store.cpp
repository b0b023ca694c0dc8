#include "model/unit_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vdfu
{

// Wall clock time, because return_at is kept in the state file and compared later, possibly by
// another process. A step of the system clock therefore moves such deadlines too.
int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int64_t ms)
{
    if (ms <= 0)
        return;
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000};
    // nanosleep puts the time left back into ts, so a signal does not lengthen or shorten the
    // total wait. For 1500 ms, ts starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const std::vector<std::pair<std::string, std::string>> &fault_kinds()
{
    static const std::vector<std::pair<std::string, std::string>> kinds = {
        {"transfer-error", "the up- or download transfer reaching the address fails (I/O error)"},
        {"short-upload", "the upload transfer reaching the address returns half the bytes asked"},
        {"vanish", "the unit leaves the bus at the transfer, or halfway through the erase or "
                   "block, reaching the address"},
        {"getstatus-error", "GETSTATUS after the operation at the address fails (stall)"},
        {"status-error", "the operation at the address ends in dfuERROR with the given status"},
        {"vanish-on-leave", "the unit leaves while answering the final status after leave"},
        {"truncated-name", "interface strings are cut to the given length"},
        {"string-error", "string requests stall: the unit's strings cannot be read"},
        {"no-permission", "the unit cannot be opened (access denied)"},
        {"no-return", "the unit does not come back after it next leaves"},
        {"hang", "the unit stops answering at the listing or request until cleared or unplugged"},
        {"busy", "the erase or block at the address keeps the unit busy until cleared or "
                 "unplugged"},
    };
    return kinds;
}

const std::vector<std::string> &operation_names()
{
    static const std::vector<std::string> names = {"set-address", "erase", "mass-erase", "program",
                                                   "upload",      "leave", "list"};
    return names;
}

bool is_condition_kind(const std::string &kind)
{
    return kind == "truncated-name" || kind == "no-permission" || kind == "hang" || kind == "busy";
}

bool is_fault_kind(const std::string &kind)
{
    for (const auto &k : fault_kinds())
        if (k.first == kind)
            return true;
    return false;
}

std::string to_hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The reverse of to_hex, which also takes upper-case digits. Empty text gives an empty vector, not
// nullopt; odd length or a foreign character gives nullopt.
std::optional<std::vector<uint8_t>> from_hex(const std::string &text)
{
    if (text.size() % 2)
        return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        // strtoul on its own would accept a sign or a leading space, such as "+5", so both
        // characters are checked first.
        if (!isxdigit(uint8_t(pair[0])) || !isxdigit(uint8_t(pair[1])))
            return std::nullopt;
        out.push_back(uint8_t(strtoul(pair, &end, 16)));
    }
    return out;
}

// Base 0 lets the prefix choose the radix: "0x10" is 16, "10" is 10 and "010" is 8. Trailing
// characters, even a line break, make the whole text invalid.
std::optional<int64_t> parse_number(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 0);
    if (errno || *end)
        return std::nullopt;
    return int64_t(v);
}

// The 0x prefix is what makes parse_number read these fields back as hexadecimal.
static std::string hex32(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

const char *timing_name(Timing timing)
{
    switch (timing) {
    case Timing::demo:
        return "demo";
    case Timing::realistic:
        return "realistic";
    // Leaves the switch for the final return, so a value outside the enum is also named "fast".
    case Timing::fast:
        break;
    }
    return "fast";
}

// Compares against timing_name, which keeps the spellings in one place. A new timing must be added
// to this list as well, or its name will not be read back.
std::optional<Timing> timing_from_name(const std::string &name)
{
    for (Timing t : {Timing::fast, Timing::demo, Timing::realistic})
        if (name == timing_name(t))
            return t;
    return std::nullopt;
}

std::string format_unit(const Unit &u)
{
    std::ostringstream o;
    o << "serial=" << u.serial << "\n"
      << "port=" << u.port << "\n"
      << "plugged=" << (u.plugged ? 1 : 0) << "\n"
      << "devnum=" << u.devnum << "\n"
      << "plug_seq=" << u.plug_seq << "\n"
      << "generation=" << u.generation << "\n"
      << "return_at=" << u.return_at << "\n"
      << "reconnect_ms=" << u.reconnect_ms << "\n"
      << "timing=" << timing_name(u.timing) << "\n"
      << "alternates=" << u.alternates << "\n"
      << "dfu_state=" << u.dfu_state << "\n"
      << "dfu_status=" << u.dfu_status << "\n"
      << "alt=" << u.alt << "\n"
      << "configuration=" << u.configuration << "\n"
      << "address=" << hex32(u.address) << "\n"
      << "op=" << u.op << "\n"
      << "op_address=" << hex32(u.op_address) << "\n"
      << "op_length=" << u.op_length << "\n"
      << "op_result=" << u.op_result << "\n"
      << "op_poll_ms=" << u.op_poll_ms << "\n"
      << "op_busy_ms=" << u.op_busy_ms << "\n"
      << "op_started=" << u.op_started << "\n"
      << "busy_until=" << u.busy_until << "\n"
      << "op_done=" << u.op_done << "\n"
      << "op_vanish=" << (u.op_vanish ? 1 : 0) << "\n"
      << "option_bytes=" << to_hex(u.option_bytes) << "\n"
      << "feature_bytes=" << to_hex(u.feature_bytes) << "\n"
      << "bytes_programmed=" << u.bytes_programmed << "\n"
      << "sectors_erased=" << u.sectors_erased << "\n"
      << "bytes_uploaded=" << u.bytes_uploaded << "\n"
      << "leaves=" << u.leaves << "\n"
      << "poll_ms_requested=" << u.poll_ms_requested << "\n";
    for (const Fault &f : u.faults)
        o << "fault=" << f.kind << " " << (f.at < 0 ? std::string("-") : hex32(uint32_t(f.at)))
          << " " << f.times << " " << (f.value.empty() ? "-" : f.value) << " "
          << (f.op.empty() ? "-" : f.op) << "\n";
    return o.str();
}

bool parse_unit(const std::string &text, Unit *u, std::string *error)
{
    std::istringstream in(text);
    std::string line;
    std::map<std::string, std::string> values;
    u->faults.clear();
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            *error = "malformed line: " + line;
            return false;
        }
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "fault") {
            std::istringstream f(value);
            Fault fault;
            std::string at, fault_value, op;
            f >> fault.kind >> at >> fault.times >> fault_value >> op;
            if (f.fail() || !is_fault_kind(fault.kind)) {
                *error = "malformed fault: " + value;
                return false;
            }
            fault.at = at == "-" ? -1 : parse_number(at).value_or(-1);
            fault.value = fault_value == "-" ? std::string() : fault_value;
            fault.op = op == "-" ? std::string() : op;
            u->faults.push_back(fault);
        } else {
            values[key] = value;
        }
    }
    auto num = [&](const char *key, int64_t fallback) {
        auto it = values.find(key);
        return it == values.end() ? fallback : parse_number(it->second).value_or(fallback);
    };
    auto str = [&](const char *key) {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    u->serial = str("serial");
    u->port = int(num("port", 1));
    u->plugged = num("plugged", 0) != 0;
    u->devnum = int(num("devnum", 0));
    u->plug_seq = num("plug_seq", 0);
    u->generation = num("generation", 0);
    u->return_at = num("return_at", 0);
    u->reconnect_ms = num("reconnect_ms", -1);
    u->timing = timing_from_name(str("timing")).value_or(Timing::fast);
    u->alternates = int(std::clamp<int64_t>(num("alternates", 4), 1, 4));
    u->dfu_state = int(num("dfu_state", 2));
    u->dfu_status = int(num("dfu_status", 0));
    u->alt = int(num("alt", 0));
    u->configuration = int(num("configuration", 1));
    u->address = uint32_t(num("address", 0x08000000));
    u->op = str("op");
    u->op_address = uint32_t(num("op_address", 0));
    u->op_length = uint32_t(num("op_length", 0));
    u->op_result = int(num("op_result", 0));
    u->op_poll_ms = int(num("op_poll_ms", 0));
    u->op_busy_ms = int(num("op_busy_ms", 0));
    u->op_started = num("op_started", 0);
    u->busy_until = num("busy_until", 0);
    u->op_done = uint32_t(num("op_done", 0));
    u->op_vanish = num("op_vanish", 0) != 0;
    u->option_bytes = from_hex(str("option_bytes")).value_or(std::vector<uint8_t>());
    u->feature_bytes = from_hex(str("feature_bytes")).value_or(std::vector<uint8_t>());
    u->bytes_programmed = num("bytes_programmed", 0);
    u->sectors_erased = num("sectors_erased", 0);
    u->bytes_uploaded = num("bytes_uploaded", 0);
    u->leaves = num("leaves", 0);
    u->poll_ms_requested = num("poll_ms_requested", 0);
    if (!valid_serial(u->serial)) {
        *error = "missing or malformed serial";
        return false;
    }
    return true;
}

// The name becomes a directory name. Without slashes or a leading dot it cannot be "." or "..",
// nor point outside the store directory.
bool valid_unit_name(const std::string &name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can have.
        return isalnum(uint8_t(c)) || c == '-' || c == '_' || c == '.';
    });
}

bool valid_serial(const std::string &serial)
{
    return !serial.empty() && serial.size() <= 32 &&
           std::all_of(serial.begin(), serial.end(), [](char c) { return isxdigit(uint8_t(c)); });
}

// Tries once, without waiting, to lock the single byte at offset generation. Generations 3 and 4
// lock different bytes and so do not collide. The returned descriptor holds the claim until it
// goes to drop_claim. On -1, busy tells a claim held elsewhere from a failure to open or lock.
int take_claim(const std::string &path, int64_t generation, bool *busy)
{
    *busy = false;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // A fresh plug is a new device: a claim left on the old one does not hold it.
    struct flock claim {
    };
    // The empty braces above also zero l_pid, which F_OFD_SETLK demands. This kind of lock belongs
    // to the open file, not the process, so two claims within one process exclude each other too.
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    claim.l_start = off_t(generation);
    claim.l_len = 1;
    int r;
    while ((r = fcntl(fd, F_OFD_SETLK, &claim)) != 0 && errno == EINTR) {
    }
    if (r == 0)
        return fd;
    *busy = errno == EAGAIN || errno == EACCES;
    // Closed after errno has been examined, as close may overwrite it.
    close(fd);
    return -1;
}

// Closing the descriptor is what releases the claim. The -1 of a failed take_claim may be passed
// as well.
void drop_claim(int fd)
{
    if (fd >= 0)
        close(fd);
}

// Waits until the lock is free. On failure the object still exists with fd_ at -1, so callers must
// test ok() before relying on it. A second Lock on the same path, taken by a thread that still
// holds the first, would wait forever, because flock treats each open separately.
Lock::Lock(const std::string &path)
{
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

Lock::~Lock()
{
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

std::string Store::dir_from_environment()
{
    const char *d = getenv(environment_variable());
    return d ? std::string(d) : std::string();
}

std::vector<std::string> Store::unit_names() const
{
    std::vector<std::string> names;
    DIR *d = opendir(dir_.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (valid_unit_name(name) && exists(name))
            names.push_back(name);
    }
    closedir(d);
    // readdir returns entries in no particular order; sorting gives callers a stable one.
    std::sort(names.begin(), names.end());
    return names;
}

// The state file is what makes a directory a unit. create writes it last, so a half-made unit is
// neither listed nor loadable.
bool Store::exists(const std::string &name) const
{
    struct stat st {
    };
    return valid_unit_name(name) && stat((unit_dir(name) + "/state").c_str(), &st) == 0;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out)
{
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out->insert(out->end(), buf, buf + n);
    close(fd);
    // A read error leaves the loop with -1, and out may then hold part of the file.
    return n == 0;
}

// Replaces the file in one step, so a reader never sees half of it.
bool write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    // The temporary file sits in the same directory, since rename replaces in one step just within
    // one file system.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        // write may take fewer bytes than asked; the loop goes on with the rest.
        done += size_t(n);
    }
    // close can report a late write error, so it is checked before the rename lets the new file
    // replace the good one.
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool Store::load(const std::string &name, Unit *unit, std::string *error) const
{
    std::vector<uint8_t> bytes;
    if (!valid_unit_name(name) || !read_file(unit_dir(name) + "/state", &bytes)) {
        *error = "no unit " + name + " in " + dir_;
        return false;
    }
    // Set before parsing, because the state text holds neither, and save later builds its path
    // from dir.
    unit->name = name;
    unit->dir = unit_dir(name);
    if (!parse_unit(std::string(bytes.begin(), bytes.end()), unit, error)) {
        *error = "unit " + name + ": " + *error;
        return false;
    }
    return true;
}

// Rewritten in place with one write, padded with empty lines to the old
// length: a reader under the lock never sees a mix, and no rename has to
// flush the file system on every request.
bool Store::save(const Unit &unit, std::string *error) const
{
    std::string text = format_unit(unit);
    const std::string path = unit.dir + "/state";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {
    };
    bool ok = fd >= 0 && fstat(fd, &st) == 0;
    // If the old state had 700 bytes and the new one has 690, ten line breaks are added; otherwise
    // the last ten old bytes would remain and be parsed. The file can grow but does not shrink.
    if (ok && text.size() < size_t(st.st_size))
        text.append(size_t(st.st_size) - text.size(), '\n');
    ok = ok && pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok) {
        *error = "cannot write the state of unit " + unit.name + ": " + strerror(errno);
        return false;
    }
    return true;
}

// A missing or unreadable counter counts as 0, so the first plug gets number 1.
int64_t Store::next_plug_seq()
{
    std::vector<uint8_t> bytes;
    int64_t seq = 0;
    if (read_file(dir_ + "/bus", &bytes))
        seq = parse_number(std::string(bytes.begin(), bytes.end())).value_or(0);
    ++seq;
    std::string text = std::to_string(seq);
    write_file(dir_ + "/bus", std::vector<uint8_t>(text.begin(), text.end()));
    return seq;
}

// Changes the Unit in memory alone; the caller has to save it. The device number follows from the
// plug number and stays within 2 to 127: plug 1 gives 2, plug 126 gives 127 and plug 127 gives 2
// again.
void Store::enumerate(Unit *unit)
{
    unit->plug_seq = next_plug_seq();
    // Addresses 1 (the root hub) and 0 are never handed out; they wrap like a real bus.
    unit->devnum = int((unit->plug_seq - 1) % 126) + 2;
    unit->plugged = true;
    unit->return_at = 0;
}

// No timer brings units back: one whose time has come stays away until this is called. A unit that
// cannot be locked or loaded is skipped, so it does not hold up the others.
void Store::settle_returns()
{
    int64_t now = now_ms();
    for (const std::string &name : unit_names()) {
        Lock lock(unit_lock_path(name));
        Unit unit;
        std::string error;
        if (!lock.ok() || !load(name, &unit, &error))
            continue;
        // A return_at of 0 means that no return is scheduled, so such a unit stays off the bus.
        if (!unit.plugged && unit.return_at > 0 && now >= unit.return_at) {
            enumerate(&unit);
            save(unit, &error);
        }
    }
}

std::string flash_path(const Unit &unit)
{
    return unit.dir + "/flash.bin";
}
std::string otp_path(const Unit &unit)
{
    return unit.dir + "/otp.bin";
}
std::string pending_path(const Unit &unit)
{
    return unit.dir + "/pending.bin";
}

// The names are checked before anything is made on disk, then the memories are written and the
// state comes last. The unit is taken by value, so the caller's copy does not learn its port,
// directory or plug number.
bool Store::create(Unit unit, const std::vector<uint8_t> &flash, const std::vector<uint8_t> &otp,
                   std::string *error)
{
    if (!valid_unit_name(unit.name)) {
        *error = "invalid unit name: " + unit.name;
        return false;
    }
    if (!valid_serial(unit.serial)) {
        *error = "invalid serial (hexadecimal digits expected): " + unit.serial;
        return false;
    }
    if (exists(unit.name)) {
        *error = "unit " + unit.name + " exists already";
        return false;
    }
    std::vector<int> ports;
    for (const std::string &name : unit_names()) {
        Unit other;
        std::string ignored;
        if (load(name, &other, &ignored))
            ports.push_back(other.port);
    }
    // Takes the lowest free port: with 1, 2 and 4 in use, the new unit gets 3.
    unit.port = 1;
    while (std::find(ports.begin(), ports.end(), unit.port) != ports.end())
        ++unit.port;
    unit.dir = unit_dir(unit.name);
    // An existing directory is accepted, since exists has already shown that it holds no state
    // file.
    if (mkdir(unit.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create " + unit.dir + ": " + strerror(errno);
        return false;
    }
    Lock lock(unit_lock_path(unit.name));
    std::vector<uint8_t> otp_bytes = otp;
    // 528 is 512 data bytes plus 16 lock bytes. Shorter input is filled up as erased and longer
    // input is cut.
    otp_bytes.resize(528, 0xFF);
    FlashFile f(flash_path(unit), 1024 * 1024);
    if (!lock.ok() || !f.replace(flash) || !write_file(otp_path(unit), otp_bytes)) {
        *error = "cannot write the memories of unit " + unit.name;
        return false;
    }
    // Done after the memories are written, so a failure there uses up no plug number.
    if (unit.plugged)
        enumerate(&unit);
    return save(unit, error);
}

bool Store::remove(const std::string &name, std::string *error)
{
    if (!exists(name)) {
        *error = "no unit " + name + " in " + dir_;
        return false;
    }
    Lock lock(unit_lock_path(name));
    std::string d = unit_dir(name);
    for (const char *f : {"/state", "/flash.bin", "/otp.bin", "/pending.bin", "/state.tmp",
                          "/flash.bin.tmp", "/otp.bin.tmp", "/pending.bin.tmp"})
        unlink((d + f).c_str());
    unlink((d + "/claim").c_str());
    unlink((d + "/lock").c_str());
    if (rmdir(d.c_str()) != 0) {
        *error = "cannot remove " + d + ": " + strerror(errno);
        return false;
    }
    return true;
}

int64_t FlashFile::stored_length() const
{
    struct stat st {
    };
    return stat(path_.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

// A missing file reads as fully erased flash. With 100 bytes stored, reading 8 at offset 96 gives
// four stored bytes and four of 0xFF. The range is not compared with size_.
bool FlashFile::read(uint32_t offset, uint32_t length, std::vector<uint8_t> *out) const
{
    out->assign(length, 0xFF);
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    ssize_t n = pread(fd, out->data(), length, offset);
    close(fd);
    if (n < 0) {
        out->clear();
        return false;
    }
    return true; // bytes past the end keep their erased value
}

// Programming can clear bits but not set them, as in real flash: 0xF0 written over 0x3C leaves
// 0x30. The result is still true then, so success does not mean that the cells equal the data.
bool FlashFile::program(uint32_t offset, const uint8_t *data, uint32_t length)
{
    // Added in 64 bits, because a 32-bit sum could wrap and pass the check.
    if (uint64_t(offset) + length > size_)
        return false;
    std::vector<uint8_t> cells;
    if (!read(offset, length, &cells))
        return false;
    for (uint32_t i = 0; i < length; ++i)
        cells[i] &= data[i];
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st {
    };
    bool ok = fstat(fd, &st) == 0;
    // A gap before the new bytes must read as erased, not as the zeros of a hole.
    if (ok && uint64_t(st.st_size) < offset) {
        // With 100 bytes stored and an offset of 256, this writes 156 erased bytes first.
        std::vector<uint8_t> gap(offset - uint64_t(st.st_size), 0xFF);
        ok = pwrite(fd, gap.data(), gap.size(), st.st_size) == ssize_t(gap.size());
    }
    ok = ok && pwrite(fd, cells.data(), length, offset) == ssize_t(length);
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step failed.
    return close(fd) == 0 && ok;
}

bool FlashFile::erase(uint32_t offset, uint32_t length)
{
    int64_t stored = stored_length();
    // Everything past the stored length already counts as erased, so there is nothing to do.
    if (offset >= stored)
        return true;
    int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t end = std::min<uint64_t>(uint64_t(offset) + length, uint64_t(stored));
    bool ok;
    // With 40000 bytes stored, erasing 32768 at 16384 reaches the end and cuts the file to 16384
    // or less. Erasing 16384 at 0 ends before it and overwrites that range with 0xFF.
    if (end == uint64_t(stored)) {
        // Keep the file to the written range: drop the erased tail and any erased bytes before it.
        std::vector<uint8_t> head(offset);
        ok = pread(fd, head.data(), offset, 0) == ssize_t(offset);
        size_t keep = offset;
        while (ok && keep > 0 && head[keep - 1] == 0xFF)
            --keep;
        ok = ok && ftruncate(fd, off_t(keep)) == 0;
    } else {
        std::vector<uint8_t> erased(end - offset, 0xFF);
        ok = pwrite(fd, erased.data(), erased.size(), offset) == ssize_t(erased.size());
    }
    return close(fd) == 0 && ok;
}

// The size is checked before trimming, so an oversized image is refused even if the excess is all
// 0xFF. Dropping the erased tail makes the file end at its last programmed byte; a blank image
// becomes an empty file.
bool FlashFile::replace(const std::vector<uint8_t> &content)
{
    if (content.size() > size_)
        return false;
    std::vector<uint8_t> c = content;
    while (!c.empty() && c.back() == 0xFF)
        c.pop_back();
    return write_file(path_, c);
}

} // namespace vdfu
