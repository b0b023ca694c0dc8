/*
 * Turns one simulator command line into a run of the dfu-util that lies in the given folder. The
 * command is checked first, then the state folder is accepted or made, and under a setup lock a
 * folder without a prepared bus is filled from a configuration. After that the pace and return
 * delay go into the units, a waiting image goes into flash, and execv replaces the process. The
 * steps hand their results on through files in the state folder, so they depend on this order. The
 * version command skips the state work.
 */
#include "simulator_front.h"

#include "bus_setup.h"
#include "model/unit_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VDFU_PRELOAD
// The empty default makes the test of the first character in simulate false, so LD_PRELOAD and
// ASAN_OPTIONS stay as inherited.
#define VDFU_PRELOAD ""
#endif

namespace vdfu
{

namespace
{

// The numbers follow sysexits.h: 64 for a wrong call, 65 for a configuration that does not parse,
// 70 for trouble with the state folder, the units or the start of dfu-util.
constexpr int ex_usage = 64;
constexpr int ex_dataerr = 65;
constexpr int ex_software = 70;

// Written into every state folder the simulator makes; without it a folder is not its own.
const char marker_name[] = ".dfu-util-simulator";
// Written as the last step of prepare, so a missing file tells simulate that the bus still has to
// be prepared.
const char config_name[] = ".config";
// Holds one line per unit whose flash still needs the image: the unit name, a space and a number.
// prepare writes it only when a unit waits.
const char waiting_name[] = ".carried-waiting";
const char default_config[] = "needs_upgrade";

const char *const command_names[] = {"version",   "list",        "upload_OTP",
                                     "upload_FW", "download_FW", "setup_prepared_config"};

// Hands the code back so that a caller can report and leave in one statement.
int fail(int code, const std::string &message)
{
    fprintf(stderr, "dfu-util_simulator.sh: %s\n", message.c_str());
    return code;
}

// The 0 returned by fail is dropped: the message looks like a failure, but the run goes on.
void warn(const std::string &message)
{
    fail(0, message);
}

// An unset variable and an empty one give the same result, so callers fall back to their default
// for both.
std::string environment(const char *name)
{
    const char *v = getenv(name);
    return v ? std::string(v) : std::string();
}

std::string state_path()
{
    std::string dir = environment("DFU_UTIL_SIMULATOR_STATE");
    if (!dir.empty())
        return dir;
    // Not the name the earlier script used: a folder it left has no marker and would be
    // refused, which must not stand in the way of the default.
    std::string tmp = environment("TMPDIR");
    // The user id keeps the folders of several users in one temporary directory apart: user 1000
    // without TMPDIR gets /tmp/dfu-util-simulator-bus-1000.
    return (tmp.empty() ? std::string("/tmp") : tmp) + "/dfu-util-simulator-bus-" +
           std::to_string(getuid());
}

bool make_parents(const std::string &dir)
{
    // The search starts at index 1 to pass over the root slash. For /a/b/c it makes /a and /a/b
    // and leaves c to open_state, which must learn whether it made that folder itself.
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
        if (mkdir(dir.substr(0, at).c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    return true;
}

bool write_text(const std::string &path, const std::string &text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    return write_file(path, bytes);
}

// A file that cannot be read gives the same empty text as an empty one; callers take it as nothing
// recorded.
std::string read_text(const std::string &path)
{
    std::vector<uint8_t> bytes;
    return read_file(path, &bytes) ? std::string(bytes.begin(), bytes.end()) : std::string();
}

// The state folder as the simulator may use it: one it made itself (its marker inside),
// this user's alone. A missing folder is made; nothing else is ever changed.
int open_state(const std::string &dir, bool *fresh)
{
    const std::string refused = "the state folder " + dir + " ";
    const std::string advice = "; point DFU_UTIL_SIMULATOR_STATE at a new folder";
    *fresh = false;
    struct stat st {
    };
    // lstat looks at the link itself, so a symbolic link is refused below instead of being
    // followed to a folder elsewhere.
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || !make_parents(dir))
            return fail(ex_software, "cannot create " + refused + ": " + strerror(errno));
        // Success proves that this call made the folder. Only then is the marker written; a folder
        // that was already there never gets one.
        if (mkdir(dir.c_str(), 0700) == 0) {
            const int fd = open((dir + "/" + marker_name).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            const char text[] = "made by dfu-util_simulator.sh, which may reset what is here\n";
            // sizeof counts the terminating null character, which does not belong in the file.
            const bool written = fd >= 0 && write(fd, text, sizeof text - 1) == sizeof text - 1;
            if (fd >= 0)
                close(fd);
            if (!written)
                return fail(ex_software, "cannot mark " + refused + ": " + strerror(errno));
            *fresh = true;
            return 0;
        }
        // Another process may make the folder between lstat and mkdir. EEXIST is therefore no
        // failure, and st is read again for the checks that follow.
        if (errno != EEXIST || lstat(dir.c_str(), &st) != 0)
            return fail(ex_software, "cannot create " + refused + ": " + strerror(errno));
    }
    if (S_ISLNK(st.st_mode))
        return fail(ex_software, refused + "is a symbolic link" + advice);
    if (!S_ISDIR(st.st_mode))
        return fail(ex_software, refused + "is not a folder" + advice);
    if (st.st_uid != getuid())
        return fail(ex_software, refused + "belongs to another user" + advice);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(ex_software, refused + "may be written by others" + advice);
    struct stat m {
    };
    const std::string marker = dir + "/" + marker_name;
    // A link, or a file of another user, does not count as a marker even under the right name.
    if (lstat(marker.c_str(), &m) != 0 || !S_ISREG(m.st_mode) || m.st_uid != getuid())
        return fail(ex_software, refused + "was not made by the simulator (no " + marker_name +
                                     " inside), so it is left alone" + advice);
    return 0;
}

// The name becomes part of a path, so dots and slashes are refused: "../x" cannot lead out of the
// configs folder.
bool valid_config_name(const std::string &name)
{
    if (name.empty() || name.size() > 64)
        return false;
    // isalnum is defined for unsigned char values only; without the cast a negative char would be
    // undefined behaviour.
    for (char c : name)
        if (!isalnum(uint8_t(c)) && c != '_' && c != '-')
            return false;
    return true;
}

std::string known_configs(const std::string &configs)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(configs.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string file = e->d_name;
            const size_t n = file.size();
            // More than five characters are needed so that a name remains: "a.conf" gives "a",
            // while ".conf" is skipped.
            if (n > 5 && file.compare(n - 5, 5, ".conf") == 0 &&
                valid_config_name(file.substr(0, n - 5)))
                names.push_back(file.substr(0, n - 5));
        }
        closedir(d);
    }
    // readdir promises no order; sorting keeps the message the same from run to run.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

// Replaces the units of the simulator's own state folder by those of a configuration.
int prepare(const std::string &sim_dir, const std::string &state, const std::string &name)
{
    const std::string configs = sim_dir + "/configs";
    const std::string file = configs + "/" + name + ".conf";
    std::vector<uint8_t> text;
    if (!valid_config_name(name) || !read_file(file, &text))
        return fail(ex_usage, "unknown configuration '" + name +
                                  "'; known: " + known_configs(configs) + " (in " + configs + ")");
    BusPlan plan;
    std::string error;
    // Parsing comes before any removal, so a faulty configuration leaves the present units as they
    // were.
    if (!parse_setup(std::string(text.begin(), text.end()), &plan, &error))
        return fail(ex_dataerr, name + ".conf " + error);

    std::vector<uint8_t> carried;
    const std::string carried_path = environment("DFU_UTIL_SIMULATOR_FIRMWARE");
    // A missing or unreadable image is no error here: apply_setup gets a null pointer, and the
    // units it reports as waiting are recorded below.
    const bool have_carried = !carried_path.empty() && read_file(carried_path, &carried);

    Store store(state);
    {
        Lock bus(store.bus_lock_path());
        for (const std::string &unit : store.unit_names())
            if (!store.remove(unit, &error))
                return fail(ex_software, error);
    }
    // Both records go before new units are made. If a later step fails, the missing config file
    // makes the next run prepare the bus again.
    unlink((state + "/" + config_name).c_str());
    unlink((state + "/" + waiting_name).c_str());
    Waiting waiting;
    if (!apply_setup(store, plan, have_carried ? &carried : nullptr, &waiting, &error))
        return fail(ex_software, error);
    std::string lines;
    for (const auto &[unit, flip] : waiting)
        lines += unit + " " + std::to_string(flip) + "\n";
    // The config file comes last because its presence marks a finished preparation.
    if ((!lines.empty() && !write_text(state + "/" + waiting_name, lines)) ||
        !write_text(state + "/" + config_name, "config=" + name + "\nreconnect_ms=" +
                                                   std::to_string(plan.reconnect_ms) + "\n"))
        return fail(ex_software, "cannot write into the state folder " + state);
    return 0;
}

long long config_reconnect_ms(const std::string &state)
{
    const std::string text = read_text(state + "/" + config_name);
    const std::string key = "reconnect_ms=";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return 3000;
    // The length runs from behind the key to the line end: in "config=a", newline,
    // "reconnect_ms=250", newline, it is 25 - 9 - 13 = 3. Without a newline the length is huge and
    // substr stops at the end of the text.
    return parse_number(text.substr(at + key.size(), text.find('\n', at) - at - key.size()))
        .value_or(3000);
}

// The pace and the return delay of this run, written to the units only where they differ.
int apply_run_settings(Store &store, Timing timing, long long reconnect_ms)
{
    // The bus lock is taken before any unit lock, as the vdfu commands that need both also do; the
    // opposite order could deadlock with them.
    Lock bus(store.bus_lock_path());
    for (const std::string &name : store.unit_names()) {
        Lock lock(store.unit_lock_path(name));
        Unit u;
        std::string error;
        if (!store.load(name, &u, &error))
            return fail(ex_software, error);
        if (u.timing == timing && u.reconnect_ms == reconnect_ms)
            continue;
        u.timing = timing;
        u.reconnect_ms = reconnect_ms;
        if (!store.save(u, &error))
            return fail(ex_software, error);
    }
    return 0;
}

// A unit that runs the carried image gets it at the first read or write, from beside the
// file dfu-util is given: the program extracts its image into that folder.
void load_waiting_carried(Store &store, const std::string &state,
                          const std::vector<std::string> &args)
{
    const std::string waiting_path = state + "/" + waiting_name;
    const std::string waiting = read_text(waiting_path);
    if (waiting.empty())
        return;
    std::string file;
    // The bound ensures that a value follows the option. With several -U or -D the last one
    // counts.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-U" || args[i] == "-D")
            file = args[i + 1];
    // Leaving here keeps the record, so a later run that names a file can still load the image.
    if (file.empty())
        return;
    const size_t slash = file.rfind('/');
    // "x.bin" gives ".", "/x.bin" gives "/" and "/tmp/a/x.bin" gives "/tmp/a".
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? "/"
                                                       : file.substr(0, slash);
    std::vector<uint8_t> carried;
    if (!read_file(dir + "/firmware.bin", &carried))
        warn("no carried image found (set DFU_UTIL_SIMULATOR_FIRMWARE); flash reads as erased");
    size_t at = 0;
    while (at < waiting.size()) {
        // A last line without a newline gives npos: substr then takes the rest, and the position
        // moves to the end of the text, which stops the loop.
        const size_t end = waiting.find('\n', at);
        const std::string line = waiting.substr(at, end - at);
        at = end == std::string::npos ? waiting.size() : end + 1;
        const size_t space = line.find(' ');
        if (space == std::string::npos || carried.empty())
            continue;
        std::string error;
        if (!load_carried(store, line.substr(0, space),
                          parse_number(line.substr(space + 1)).value_or(-1), carried, &error))
            warn(error);
    }
    // Removed even after a warning: the image is tried once per preparation, so a later run does
    // not load it over flash that was programmed since.
    unlink(waiting_path.c_str());
}

} // namespace

long long seconds_to_ms(const std::string &text)
{
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string part = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    auto digits = [](const std::string &s, size_t most) {
        return s.size() <= most && s.find_first_not_of("0123456789") == std::string::npos;
    };
    // The digits test accepts an empty string, hence the separate checks that refuse "", ".5" and
    // "3.". Six digits at most keep stoll within range, and a sign is no digit, so negative values
    // give -1.
    if (whole.empty() || !digits(whole, 6) || !digits(part, 6) ||
        (dot != std::string::npos && part.empty()))
        return -1;
    // Padding and cutting the text avoids floating point: "0.25" becomes "25000", then "250", so
    // 250 ms. Further digits are cut, not rounded: "1.2349" gives 1234.
    std::string ms = (part + "000").substr(0, 3);
    return std::stoll(whole) * 1000 + std::stoll(ms);
}

int simulate(const std::string &sim_dir, const std::vector<std::string> &all)
{
    if (all.size() < 2 || all[0] != "--dfu-util-command")
        return fail(ex_usage, "usage: dfu-util_simulator.sh --dfu-util-command NAME "
                              "[--fast-progress] [dfu-util arguments...]");
    const std::string command = all[1];
    bool known = false;
    for (const char *name : command_names)
        known = known || command == name;
    if (!known)
        return fail(ex_usage, "unknown command '" + command + "'");
    size_t first = 2;
    // The flag counts only directly behind the command name; further back it is passed on to
    // dfu-util.
    const bool fast = all.size() > first && all[first] == "--fast-progress";
    if (fast)
        ++first;
    const std::vector<std::string> args(all.begin() + long(first), all.end());

    std::vector<std::string> exec_args{sim_dir + "/dfu-util"};
    exec_args.insert(exec_args.end(), args.begin(), args.end());
    if (command != "version") {
        const std::string state = state_path();
        bool fresh = false;
        if (int r = open_state(state, &fresh))
            return r;
        Store store(state);
        {
            // Runs started together prepare one after the other; without the lock one could remove
            // units that the other is just making. It is released before dfu-util starts.
            Lock setup(state + "/.setup.lock");
            if (command == "setup_prepared_config") {
                if (args.size() != 1)
                    return fail(ex_usage, "setup_prepared_config takes one configuration name");
                return prepare(sim_dir, state, args[0]);
            }
            // A bus never prepared starts with a unit that wants the upgrade.
            struct stat st {
            };
            if (fresh || stat((state + "/" + config_name).c_str(), &st) != 0)
                if (int r = prepare(sim_dir, state, default_config))
                    return r;
        }
        const std::string delay = environment("DFU_UTIL_SIMULATOR_RETURN_DELAY");
        long long reconnect_ms = delay.empty() ? -1 : seconds_to_ms(delay);
        // An unset and a malformed delay both arrive as -1 and take the configuration's value; "0"
        // is a valid delay.
        if (reconnect_ms < 0)
            reconnect_ms = config_reconnect_ms(state);
        // Units keep their settings between runs, so a run without the flag has to put the demo
        // pace back.
        if (int r = apply_run_settings(store, fast ? Timing::fast : Timing::demo, reconnect_ms))
            return r;
        if (command != "list")
            load_waiting_carried(store, state, args);
        setenv(Store::environment_variable(), state.c_str(), 1);
    }
    // A sanitized stand-in only loads with the sanitizer runtimes first in line.
    if (VDFU_PRELOAD[0]) {
        setenv("LD_PRELOAD", VDFU_PRELOAD, 1);
        const std::string asan = environment("ASAN_OPTIONS");
        // Options already set are kept in front: "a=1" becomes "a=1:detect_leaks=0".
        const std::string options = (asan.empty() ? "" : asan + ":") + "detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    // The pointers refer to the strings in exec_args, which must stay unchanged until execv. The
    // closing null pointer ends the list.
    std::vector<char *> argv;
    for (std::string &a : exec_args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // On success execv does not return, so the line below is reached only on failure.
    execv(argv[0], argv.data());
    return fail(ex_software, "cannot run " + exec_args[0] + ": " + strerror(errno));
}

} // namespace vdfu
