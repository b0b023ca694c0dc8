// vdfu: creates, plugs, unplugs and inspects the units of a virtual DFU bus.
#include "bus_setup.h"
#include "device/otp_record.h"
#include "model/bootloader.h"
#include "model/unit_store.h"
#include "simulator_front.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Printed by main for help or a missing command, and by run when no command matches. A new option
// must also go into the lists in parse_args, or it is refused as unknown.
const char usage[] =
    "usage: vdfu [-C DIR] COMMAND [ARGS]\n"
    "DIR defaults to $VDFU_STATE_DIR.\n"
    "  create NAME [--serial HEX] [--flash FILE] [--otp FILE | --product TYPE]\n"
    "              [--timing fast|demo|realistic] [--reconnect MS|never] [--alternates N]\n"
    "              [--unplugged] [--read-protected]\n"
    "              --product writes a product record of that type byte at the start of the OTP "
    "area\n"
    "  remove NAME\n"
    "  plug NAME | unplug NAME\n"
    "  set NAME [--serial HEX] [--timing fast|demo|realistic] [--reconnect MS|never]\n"
    "  setup FILE [--carried IMAGE]  the units a setup file describes, on a bus without units\n"
    "  fault NAME KIND [--at ADDR] [--op OPERATION] [--times N] [--status errNAME] [--length N]\n"
    "  clear NAME                    remove all faults\n"
    "  list                          one line per unit\n"
    "  show NAME                     the unit's state\n"
    "  dump NAME flash|otp [--size N] [-o FILE]\n"
    "  load NAME flash|otp FILE      replace the memory's content (as a programmer would)\n"
    "  kinds                         the fault kinds\n"
    "  simulate DIR ARGS             what dfu-util_simulator.sh in DIR runs (see its header)\n";

// Returns the exit code 1, so callers can write "return fail(...)"; a malformed command line ends
// with 2 and the usage text instead.
int fail(const std::string &message)
{
    fprintf(stderr, "vdfu: %s\n", message.c_str());
    return 1;
}

// Command line after the command word. A repeated option keeps its last value, and get() gives an
// empty string for an absent one, so callers use has() where absent and empty must differ.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool has(const char *o) const { return options.count(o) != 0; }
    std::string get(const char *o) const
    {
        auto it = options.find(o);
        return it == options.end() ? std::string() : it->second;
    }
};

// Sorts the words into positionals and options without knowing the command, so an option the
// command has no use for is accepted and then ignored. Value ranges are checked later, where each
// option is used.
bool parse_args(int argc, char **argv, int first, Args *args, std::string *error)
{
    // The two lists must stay disjoint: a name in both would be stored as a flag and then also
    // swallow the next word.
    static const char *flags[] = {"--unplugged", "--read-protected"};
    static const char *valued[] = {"--serial",    "--flash",      "--otp",    "--timing",
                                   "--reconnect", "--at",         "--times",  "--status",
                                   "--length",    "--size",       "-o",       "--op",
                                   "--product",   "--alternates", "--carried"};
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        bool known = false;
        for (const char *f : flags)
            if (a == f) {
                args->options[a] = "1";
                known = true;
            }
        for (const char *v : valued)
            if (a == v) {
                if (i + 1 >= argc) {
                    *error = "option " + a + " needs a value";
                    return false;
                }
                // Takes the next word whatever it looks like, so "--at -1" stores "-1" and leaves
                // the refusal to the range check of the fault command.
                args->options[a] = argv[++i];
                known = true;
            }
        if (!known) {
            // A lone "-" is a positional. "-C" is in neither list, so it is refused here when it
            // follows the command; main takes it only before.
            if (a.size() > 1 && a[0] == '-') {
                *error = "unknown option " + a;
                return false;
            }
            args->positional.push_back(a);
        }
    }
    return true;
}

// Default serial of a new unit. It depends on the name alone, so recreating a unit under the same
// name gives the same serial; different names are not guaranteed different ones.
std::string serial_for(const std::string &name)
{
    // Stable per name, like a chip's unique ID.
    uint64_t h = 1469598103934665603ull;
    // Each character is mixed in by exclusive-or and a multiplication that wraps at 64 bits, so
    // the order of the characters matters.
    for (char c : name)
        h = (h ^ uint8_t(c)) * 1099511628211ull;
    char buf[16];
    // The mask keeps 48 bits, which is exactly 12 hexadecimal digits with leading zeros; with the
    // terminator that takes 13 of the 16 bytes.
    snprintf(buf, sizeof buf, "%012llX", (unsigned long long)(h & 0xFFFFFFFFFFFFull));
    return buf;
}

// Shared by create and set. Options not given leave their fields alone. A failure can come after
// earlier fields were already changed, so the caller must drop the unit instead of saving it.
bool apply_settings(const Args &args, vdfu::Unit *u, std::string *error)
{
    if (args.has("--serial")) {
        if (!vdfu::valid_serial(args.get("--serial"))) {
            *error = "invalid serial (hexadecimal digits expected): " + args.get("--serial");
            return false;
        }
        u->serial = args.get("--serial");
    }
    if (args.has("--timing")) {
        auto timing = vdfu::timing_from_name(args.get("--timing"));
        if (!timing) {
            *error = "timing must be fast, demo or realistic";
            return false;
        }
        u->timing = *timing;
    }
    if (args.has("--alternates")) {
        auto n = vdfu::parse_number(args.get("--alternates"));
        // The range is checked on the 64-bit number, before the cast to int below could cut it.
        if (!n || *n < 1 || *n > vdfu::alt_count) {
            *error = "alternates must be 1 to 4";
            return false;
        }
        u->alternates = int(*n);
    }
    if (args.has("--reconnect")) {
        // Only the word "never" gives the stored -1; a typed "-1" fails the test for zero or more.
        // 0 is a valid delay.
        std::string r = args.get("--reconnect");
        auto ms = vdfu::parse_number(r);
        if (r == "never")
            u->reconnect_ms = -1;
        else if (ms && *ms >= 0)
            u->reconnect_ms = *ms;
        else {
            *error = "reconnect must be a delay in milliseconds or never";
            return false;
        }
    }
    return true;
}

bool read_input(const std::string &path, std::vector<uint8_t> *out, std::string *error)
{
    if (!vdfu::read_file(path, out)) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Loads a unit as its next request would find it: an erase or a block it is busy with has
// run on until now. The caller holds the unit lock.
bool load_now(const vdfu::Store &store, const std::string &name, vdfu::Unit *u, std::string *error)
{
    if (!store.load(name, u, error))
        return false;
    // The state's text form is compared before and after advancing, so a unit with nothing to
    // catch up on is not written back. Commands that only inspect can therefore still save.
    const std::string before = vdfu::format_unit(*u);
    vdfu::advance(u, vdfu::now_ms());
    return vdfu::format_unit(*u) == before || store.save(*u, error);
}

// Runs fn on a unit's state under the bus and unit locks and saves it.
template <typename Fn> int modify(vdfu::Store &store, const std::string &name, Fn fn)
{
    // The bus lock comes first and the unit lock second, the same order as in list; taking them
    // the other way round elsewhere could deadlock. Create and remove hold the bus lock too, so
    // the unit cannot be removed by them between the check and the load.
    vdfu::Lock bus(store.bus_lock_path());
    if (!store.exists(name))
        return fail("no unit " + name + " in " + store.dir());
    vdfu::Lock lock(store.unit_lock_path(name));
    vdfu::Unit u;
    std::string error;
    if (!load_now(store, name, &u, &error))
        return fail(error);
    // When fn returns false it must have set the error, and its changes are dropped. Progress that
    // load_now has saved before stays.
    if (!fn(&u, &error) || !store.save(u, &error))
        return fail(error);
    return 0;
}

// An empty path means standard output. Empty content succeeds there without writing anything.
int write_output(const std::vector<uint8_t> &bytes, const std::string &path)
{
    if (!path.empty())
        return vdfu::write_file(path, bytes) ? 0 : fail("cannot write " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        // write may accept only part of the data, for example into a pipe, so the loop goes on
        // from the first byte not yet taken.
        ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return fail("cannot write to standard output");
        done += size_t(n);
    }
    return 0;
}

// Each branch tests the name and the exact number of positionals. "plug" without a name thus
// matches none, falls to the end, prints the usage and returns 2.
int run(vdfu::Store &store, const std::string &command, const Args &args)
{
    const auto &p = args.positional;
    std::string error;
    auto need = [&](size_t n) { return p.size() == n; };

    if (command == "kinds" && need(0)) {
        for (const auto &k : vdfu::fault_kinds())
            printf("%-16s %s\n", k.first.c_str(), k.second.c_str());
        return 0;
    }
    if (command == "list" && need(0)) {
        vdfu::Lock bus(store.bus_lock_path());
        // Runs before the names are read, so a unit whose delay has just run out is listed as
        // plugged.
        store.settle_returns();
        for (const std::string &name : store.unit_names()) {
            // Held for one round of the loop only, so a single unit is locked at a time.
            vdfu::Lock lock(store.unit_lock_path(name));
            vdfu::Unit u;
            if (!store.load(name, &u, &error))
                return fail(error);
            printf("%s serial=%s %s devnum=%d path=1-%d\n", name.c_str(), u.serial.c_str(),
                   u.plugged ? "plugged" : "unplugged", u.devnum, u.port);
        }
        return 0;
    }
    if (command == "create" && need(1)) {
        vdfu::Unit u;
        u.name = p[0];
        // Set before apply_settings, so that --serial can replace it.
        u.serial = serial_for(p[0]);
        u.plugged = !args.has("--unplugged");
        if (args.has("--read-protected"))
            vdfu::set_read_protection(&u, true);
        if (!apply_settings(args, &u, &error))
            return fail(error);
        // Files are read and checked before the bus lock is taken: a wrong argument creates
        // nothing, and slow input does not hold up other users of the bus.
        std::vector<uint8_t> flash, otp;
        if (args.has("--flash") && !read_input(args.get("--flash"), &flash, &error))
            return fail(error);
        if (args.has("--otp") && !read_input(args.get("--otp"), &otp, &error))
            return fail(error);
        if (args.has("--product")) {
            auto type = vdfu::parse_number(args.get("--product"));
            // The range test must come before the cast to a byte, which would turn 256 into 0. A
            // product record and an OTP file would both fill the same area, so they exclude each
            // other.
            if (!type || *type < 0 || *type > 255 || args.has("--otp"))
                return fail("--product needs a type byte (0 to 255) and no --otp");
            const Device::otp_record::Bytes record = Device::otp_record::make(uint8_t(*type));
            otp.assign(record.begin(), record.end());
        }
        if (flash.size() > vdfu::flash_size || otp.size() > vdfu::otp_size)
            return fail("image larger than the memory");
        vdfu::Lock bus(store.bus_lock_path());
        return store.create(u, flash, otp, &error) ? 0 : fail(error);
    }
    if (command == "setup" && need(1)) {
        std::vector<uint8_t> text, carried;
        if (!read_input(p[0], &text, &error))
            return fail(error);
        vdfu::BusPlan plan;
        if (!vdfu::parse_setup(std::string(text.begin(), text.end()), &plan, &error))
            return fail(p[0] + " " + error);
        // Checked before the plan is applied, so a missing image leaves the bus untouched. Without
        // --carried the vector passed on is empty, which no unit of the plan then relies on.
        for (const vdfu::UnitPlan &u : plan.units)
            if (u.carried && !args.has("--carried"))
                return fail("the flash of unit " + u.name +
                            " is the carried image: give --carried IMAGE");
        if (args.has("--carried") && !read_input(args.get("--carried"), &carried, &error))
            return fail(error);
        vdfu::Waiting waiting;
        return vdfu::apply_setup(store, plan, &carried, &waiting, &error) ? 0 : fail(error);
    }
    if (command == "remove" && need(1)) {
        vdfu::Lock bus(store.bus_lock_path());
        return store.remove(p[0], &error) ? 0 : fail(error);
    }
    if (command == "plug" && need(1)) {
        return modify(store, p[0], [&](vdfu::Unit *u, std::string *) {
            // Plugging a unit that is already plugged changes nothing: its bootloader state and
            // bus address stay. The enumeration needs the bus lock, which modify holds.
            if (!u->plugged) {
                vdfu::reset_bootloader(u);
                store.enumerate(u);
            }
            return true;
        });
    }
    if (command == "unplug" && need(1)) {
        return modify(store, p[0], [](vdfu::Unit *u, std::string *) {
            vdfu::power_off(u, vdfu::now_ms());
            // Cleared after power_off, so no return stays scheduled whatever was set before.
            // Otherwise settle_returns could bring back a unit that was unplugged by hand.
            u->return_at = 0;
            return true;
        });
    }
    if (command == "set" && need(1)) {
        return modify(store, p[0],
                      [&](vdfu::Unit *u, std::string *e) { return apply_settings(args, u, e); });
    }
    if (command == "fault" && need(2)) {
        // The fault is built and checked in full before modify takes its locks, so a bad option
        // leaves the unit as it was.
        vdfu::Fault f;
        f.kind = p[1];
        if (!vdfu::is_fault_kind(f.kind))
            return fail("unknown fault kind " + f.kind + " (see vdfu kinds)");
        // 0 means never used up, which suits a condition that holds until cleared; an event
        // triggers once. --times overrides either default.
        f.times = vdfu::is_condition_kind(f.kind) ? 0 : 1;
        if (args.has("--at")) {
            auto at = vdfu::parse_number(args.get("--at"));
            // Addresses have 32 bits. Without --at the field keeps -1, the first chance, which
            // cannot be typed because negative numbers are refused.
            if (!at || *at < 0 || *at > 0xFFFFFFFFll)
                return fail("--at needs an address");
            f.at = *at;
        }
        if (args.has("--times")) {
            auto t = vdfu::parse_number(args.get("--times"));
            if (!t || *t < 0)
                return fail("--times needs a count (0: for ever)");
            f.times = int(*t);
        }
        if (args.has("--op")) {
            f.op = args.get("--op");
            const auto &ops = vdfu::operation_names();
            if (std::find(ops.begin(), ops.end(), f.op) == ops.end())
                return fail("unknown operation " + f.op +
                            " (set-address, erase, mass-erase, program, upload, leave, list)");
        }
        if (f.kind == "status-error") {
            f.value = args.has("--status") ? args.get("--status") : "errPROG";
            // Refuses zero as well as unknown names: status 0 is OK in DFU and would not be an
            // error to report.
            if (vdfu::status_from_name(f.value) <= 0)
                return fail("unknown status " + f.value);
        }
        if (f.kind == "truncated-name") {
            auto n = vdfu::parse_number(args.has("--length") ? args.get("--length") : "20");
            if (!n || *n < 0)
                return fail("--length needs a length");
            // Stored as plain decimal text from the parsed number, 20 when --length is absent.
            f.value = std::to_string(*n);
        }
        return modify(store, p[0], [&](vdfu::Unit *u, std::string *) {
            // Appended without looking for duplicates, so the same fault given twice is held
            // twice; clear removes them all together.
            u->faults.push_back(f);
            return true;
        });
    }
    if (command == "clear" && need(1)) {
        return modify(store, p[0], [](vdfu::Unit *u, std::string *) {
            u->faults.clear();
            return true;
        });
    }
    if (command == "show" && need(1)) {
        // Takes the unit lock alone, as dump and load do: nothing here changes the unit's place on
        // the bus.
        vdfu::Lock lock(store.unit_lock_path(p[0]));
        vdfu::Unit u;
        if (!load_now(store, p[0], &u, &error))
            return fail(error);
        printf("%sflash_stored=%lld\n", vdfu::format_unit(u).c_str(),
               (long long)vdfu::FlashFile(vdfu::flash_path(u), vdfu::flash_size).stored_length());
        return 0;
    }
    if (command == "dump" && need(2)) {
        vdfu::Lock lock(store.unit_lock_path(p[0]));
        vdfu::Unit u;
        // Must come before the memory is read, so that the dump includes what a running erase or
        // block has done by now.
        if (!load_now(store, p[0], &u, &error))
            return fail(error);
        std::vector<uint8_t> bytes;
        if (p[1] == "flash") {
            vdfu::FlashFile f(vdfu::flash_path(u), vdfu::flash_size);
            // By default only the stored range is dumped. With 1000 bytes stored, --size 4096
            // gives those 1000 followed by 3096 erased ones.
            int64_t size = f.stored_length();
            if (args.has("--size")) {
                auto s = vdfu::parse_number(args.get("--size"));
                if (!s || *s < 0 || *s > vdfu::flash_size)
                    return fail("--size must lie within the flash");
                size = *s;
            }
            if (!f.read(0, uint32_t(size), &bytes))
                return fail("cannot read the flash of " + p[0]);
        } else if (p[1] == "otp") {
            if (!vdfu::read_file(vdfu::otp_path(u), &bytes))
                return fail("cannot read the OTP area of " + p[0]);
            // Always yields the whole area: a file of 32 bytes would be dumped as those 32
            // followed by 496 bytes of 0xFF.
            bytes.resize(vdfu::otp_size, 0xFF);
        } else {
            return fail("memory must be flash or otp");
        }
        return write_output(bytes, args.get("-o"));
    }
    if (command == "load" && need(3)) {
        std::vector<uint8_t> bytes;
        if (!read_input(p[2], &bytes, &error))
            return fail(error);
        vdfu::Lock lock(store.unit_lock_path(p[0]));
        vdfu::Unit u;
        if (!store.load(p[0], &u, &error))
            return fail(error);
        if (p[1] == "flash") {
            // The size test comes first, so an image that is too large never reaches replace and
            // the old content stays. A shorter image needs no padding, since flash past the stored
            // end reads as erased.
            if (bytes.size() > vdfu::flash_size ||
                !vdfu::FlashFile(vdfu::flash_path(u), vdfu::flash_size).replace(bytes))
                return fail("cannot load the flash of " + p[0]);
            return 0;
        }
        if (p[1] == "otp") {
            if (bytes.size() > vdfu::otp_size)
                return fail("the OTP area holds 528 bytes");
            // Unlike the flash, the OTP area is written as a plain file, so the rest is filled
            // with 0xFF here.
            bytes.resize(vdfu::otp_size, 0xFF);
            return vdfu::write_file(vdfu::otp_path(u), bytes)
                       ? 0
                       : fail("cannot load the OTP area of " + p[0]);
        }
        return fail("memory must be flash or otp");
    }
    fputs(usage, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Handled before any option is looked at, because the words after DIR are meant for the
    // simulator and parse_args would refuse those it does not know. With nothing after DIR the
    // list is empty.
    if (argc >= 3 && std::string(argv[1]) == "simulate")
        return vdfu::simulate(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    int i = 1;
    std::string dir = vdfu::Store::dir_from_environment();
    // Overrides the environment variable, and counts only directly before the command.
    if (i + 1 < argc && std::string(argv[i]) == "-C") {
        dir = argv[i + 1];
        i += 2;
    }
    // Tested before the directory, so help works without a bus. Help that was asked for goes to
    // standard output with 0; a missing command is an error, on standard error with 2.
    if (i >= argc || std::string(argv[i]) == "-h" || std::string(argv[i]) == "--help") {
        fputs(usage, i >= argc ? stderr : stdout);
        return i >= argc ? 2 : 0;
    }
    if (dir.empty())
        return fail(std::string("no bus directory: give -C DIR or set ") +
                    vdfu::Store::environment_variable());
    std::string command = argv[i];
    Args args;
    std::string error;
    if (!parse_args(argc, argv, i + 1, &args, &error))
        return fail(error);
    vdfu::Store store(dir);
    return run(store, command, args);
}
