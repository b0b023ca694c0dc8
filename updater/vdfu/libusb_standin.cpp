// A libusb-1.0 that reaches the virtual bootloader units of the bus directory
// instead of real hardware. It provides the functions dfu-util 0.9 imports.
#include "model/bootloader.h"
#include "model/unit_store.h"

#include <libusb-1.0/libusb.h>

#include <new>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

struct libusb_context {
    std::string dir;
};

// A snapshot of a unit from the moment it was listed. It starts with one reference, held by the
// list, and libusb_open adds one for each handle. ctx is a bare pointer, so the context must
// outlive the device.
struct libusb_device {
    int refs = 1;
    libusb_context *ctx = nullptr;
    std::string unit;
    // with_unit compares this with the unit's current generation, so an old pointer stops working
    // once that has changed.
    int64_t generation = 0;
    uint8_t devnum = 0;
    uint8_t port = 0;
};

struct libusb_device_handle {
    libusb_device *dev = nullptr;
    bool claimed = false;
    int claim_fd = -1; // holds the claim while the interface is claimed
};

namespace
{

libusb_context *default_context = nullptr;

// Still null when the caller passes none and libusb_init has not made a default, so the result
// needs a check.
libusb_context *context_of(libusb_context *ctx)
{
    return ctx ? ctx : default_context;
}

// A request the unit does not answer yet is asked again at least this often, so that a
// departure or a cleared fault is seen at once.
constexpr int64_t retry_ms = 20;
// libusb's own time-out for the string requests it makes.
constexpr unsigned string_timeout_ms = 1000;
// What the kernel waits for a SET_INTERFACE it sends for libusb.
constexpr unsigned kernel_timeout_ms = 5000;

// Runs fn on the unit's state under its lock and saves what fn changed.
// Returns LIBUSB_ERROR_NO_DEVICE when the unit is no longer the one enumerated. A request
// the unit does not answer (hung, or busy with an erase or a block) waits outside the
// lock, so that the vdfu tool can still clear the fault or unplug the unit, and ends with
// LIBUSB_ERROR_TIMEOUT once the caller's time-out has passed (0: none, as in libusb).
template <typename Fn> int with_unit(libusb_device *dev, unsigned timeout_ms, Fn fn)
{
    vdfu::Store store(dev->ctx->dir);
    // INT64_MAX stands for no time-out: now never reaches it, and it never shortens a sleep.
    const int64_t give_up = timeout_ms > 0 ? vdfu::now_ms() + timeout_ms : INT64_MAX;
    for (;;) {
        // Each try starts with a fresh Effect and loads the unit again, since another process may
        // have changed it during the sleep. fn can therefore run several times for one request and
        // must bear being repeated.
        vdfu::Effect effect;
        int result;
        {
            vdfu::Lock lock(store.unit_lock_path(dev->unit));
            vdfu::Unit unit;
            std::string error;
            if (!lock.ok() || !store.load(dev->unit, &unit, &error))
                return LIBUSB_ERROR_NO_DEVICE;
            if (!unit.plugged || unit.generation != dev->generation)
                return LIBUSB_ERROR_NO_DEVICE;
            // The text form before and after shows whether fn changed anything, so a poll that
            // changes nothing does not write the unit. A change made by a try that then waits is
            // saved too.
            const std::string before = vdfu::format_unit(unit);
            result = fn(&unit, &effect);
            if (vdfu::format_unit(unit) != before && !store.save(unit, &error)) {
                fprintf(stderr, "vdfu: %s\n", error.c_str());
                return LIBUSB_ERROR_IO;
            }
        }
        if (effect.hung || effect.wait_until > 0) {
            const int64_t now = vdfu::now_ms();
            // Checked after the try, so even a very short time-out gives the unit one chance to
            // answer.
            if (now >= give_up)
                return LIBUSB_ERROR_TIMEOUT;
            // At now = 1000 the next try comes at 1020, or sooner for an earlier wait_until: 1005
            // gives 1005, and 990, already past, gives 1001 so that the loop does not spin. The
            // sleep is then cut to end at give_up.
            int64_t next = now + retry_ms;
            if (effect.wait_until > 0)
                next = std::min(next, std::max(effect.wait_until, now + 1));
            vdfu::sleep_ms(std::min(next, give_up) - now);
            continue;
        }
        // The extra delay is served after the lock is released and is not counted against the
        // time-out.
        vdfu::sleep_ms(effect.extra_latency_ms);
        return result;
    }
}

// One allocation for everything libusb hands out as a linked set of descriptors. The pointers
// between them stay inside the bundle, so one delete frees the lot.
struct ConfigBundle {
    libusb_config_descriptor config; // first, so the pointer handed out is the bundle's
    libusb_interface interface;
    libusb_interface_descriptor alts[vdfu::alt_count];
    unsigned char functional[9];
};

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    std::string dir = vdfu::Store::dir_from_environment();
    struct stat st {
    };
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vdfu: %s does not name a directory of virtual units\n",
                vdfu::Store::environment_variable());
        return LIBUSB_ERROR_OTHER;
    }
    auto *c = new libusb_context{dir};
    // Callers that pass null share one default context: the first such call makes it and later
    // ones discard their new object.
    if (ctx)
        *ctx = c;
    else if (!default_context)
        default_context = c;
    else
        delete c;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
    // One call with null ends the default context, however many null inits came before. Devices
    // and handles still pointing to a context must be done with before it goes.
    if (!ctx) {
        delete default_context;
        default_context = nullptr;
        return;
    }
    delete ctx;
}

void LIBUSB_CALL libusb_set_debug(libusb_context *, int) {}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    libusb_context *c = context_of(ctx);
    if (!c || !list)
        return LIBUSB_ERROR_INVALID_PARAM;
    vdfu::Store store(c->dir);
    std::vector<std::pair<int64_t, libusb_device *>> found;
    {
        // The bus lock comes first and the unit locks are taken one at a time inside it. Code that
        // needs both has to keep this order, or two processes could wait for each other.
        // settle_returns runs before the names are read, so that its changes count in this list.
        vdfu::Lock bus(store.bus_lock_path());
        store.settle_returns();
        for (const std::string &name : store.unit_names()) {
            vdfu::Lock lock(store.unit_lock_path(name));
            vdfu::Unit unit;
            std::string error;
            if (!store.load(name, &unit, &error) || !unit.plugged)
                continue;
            auto *dev = new libusb_device;
            dev->ctx = c;
            dev->unit = name;
            dev->generation = unit.generation;
            dev->devnum = uint8_t(unit.devnum);
            dev->port = uint8_t(unit.port);
            found.emplace_back(unit.plug_seq, dev);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    // The extra zeroed slot is the null end mark that libusb_free_device_list looks for. An empty
    // bus gives a list with just that mark and the count 0.
    auto **l = static_cast<libusb_device **>(calloc(found.size() + 1, sizeof(libusb_device *)));
    if (!l)
        return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < found.size(); ++i)
        l[i] = found[i].second;
    *list = l;
    return ssize_t(found.size());
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev)
{
    ++dev->refs;
    return dev;
}

// The object goes when the last reference does. A handle has its own, so an open device outlives a
// list freed with unref_devices set.
void LIBUSB_CALL libusb_unref_device(libusb_device *dev)
{
    if (dev && --dev->refs == 0)
        delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (!list)
        return;
    if (unref_devices)
        for (libusb_device **d = list; *d; ++d)
            libusb_unref_device(*d);
    free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *, libusb_device_descriptor *desc)
{
    // The bytes do not depend on a unit, so this takes no lock and answers even for a device that
    // is gone.
    const std::vector<uint8_t> d = vdfu::device_descriptor_bytes();
    desc->bLength = d[0];
    desc->bDescriptorType = d[1];
    desc->bcdUSB = uint16_t(d[2] | d[3] << 8);
    desc->bDeviceClass = d[4];
    desc->bDeviceSubClass = d[5];
    desc->bDeviceProtocol = d[6];
    desc->bMaxPacketSize0 = d[7];
    desc->idVendor = uint16_t(d[8] | d[9] << 8);
    desc->idProduct = uint16_t(d[10] | d[11] << 8);
    desc->bcdDevice = uint16_t(d[12] | d[13] << 8);
    desc->iManufacturer = d[14];
    desc->iProduct = d[15];
    desc->iSerialNumber = d[16];
    desc->bNumConfigurations = d[17];
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                             libusb_config_descriptor **config)
{
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    std::vector<uint8_t> raw;
    int alternates = 0;
    // Copies what it needs under the unit's lock and builds the descriptors after it, so that
    // alternates and raw belong to the same state.
    int r = with_unit(dev, 0, [&](vdfu::Unit *unit, vdfu::Effect *) {
        alternates = unit->alternates;
        raw = vdfu::config_descriptor_bytes(*unit);
        return 0;
    });
    if (r != 0)
        return r;
    // Value-initialised, so pointers and counts not set below, such as the endpoint lists and the
    // extra of the other settings, are null or 0.
    auto *b = new ConfigBundle{};
    b->config.bLength = raw[0];
    b->config.bDescriptorType = raw[1];
    b->config.wTotalLength = uint16_t(raw[2] | raw[3] << 8);
    b->config.bNumInterfaces = raw[4];
    b->config.bConfigurationValue = raw[5];
    b->config.iConfiguration = raw[6];
    b->config.bmAttributes = raw[7];
    b->config.MaxPower = raw[8];
    b->config.interface = &b->interface;
    b->interface.altsetting = b->alts;
    b->interface.num_altsetting = alternates;
    for (int alt = 0; alt < alternates; ++alt) {
        // Nine bytes of configuration descriptor come first, then nine for each setting: alternate
        // 2 starts at 9 + 18 = 27.
        const uint8_t *i = raw.data() + 9 + 9 * alt;
        libusb_interface_descriptor &a = b->alts[alt];
        a.bLength = i[0];
        a.bDescriptorType = i[1];
        a.bInterfaceNumber = i[2];
        a.bAlternateSetting = i[3];
        a.bNumEndpoints = i[4];
        a.bInterfaceClass = i[5];
        a.bInterfaceSubClass = i[6];
        a.bInterfaceProtocol = i[7];
        a.iInterface = i[8];
    }
    // The functional descriptor follows the last alternate setting, so it is that one's extra.
    memcpy(b->functional, raw.data() + 9 + 9 * alternates, sizeof b->functional);
    // With four alternates the functional descriptor is read from offset 45 and hangs on alts[3].
    // The pointer leads into the bundle, so it is valid until the descriptor is freed.
    b->alts[alternates - 1].extra = b->functional;
    b->alts[alternates - 1].extra_length = sizeof b->functional;
    *config = &b->config;
    return 0;
}

// The cast back is right only for a pointer from libusb_get_config_descriptor and while config
// stays the bundle's first member. Null is fine, as delete ignores it.
void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor *config)
{
    delete reinterpret_cast<ConfigBundle *>(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *)
{
    return 1;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers,
                                        int port_numbers_len)
{
    // One entry is all that is needed: each unit sits directly on a port, with no hub between.
    if (port_numbers_len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = dev->port;
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    return dev->devnum;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle)
{
    int r = with_unit(dev, 0, [](vdfu::Unit *unit, vdfu::Effect *effect) {
        // A unit that does not answer keeps the probe of every dfu-util run waiting.
        effect->hung = vdfu::hangs(*unit, "list", 0, 1);
        // With times=2 the first open lowers the count to 1, the second to 0 and erases the fault;
        // both are refused, and the third succeeds. With times=0 each open is refused while the
        // fault is there. with_unit saves the count, so it holds across processes. Returning right
        // after erase keeps the loop off the invalid iterator.
        for (auto f = unit->faults.begin(); f != unit->faults.end(); ++f)
            if (f->kind == "no-permission") {
                // With a count, as a unit whose access rule applies only a moment after the
                // kernel made its device node: the first opens are refused.
                if (f->times > 0 && --f->times == 0)
                    unit->faults.erase(f);
                return int(LIBUSB_ERROR_ACCESS);
            }
        return 0;
    });
    if (r != 0)
        return r;
    *dev_handle = new libusb_device_handle{libusb_ref_device(dev), false, -1};
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle)
{
    if (!dev_handle)
        return;
    vdfu::drop_claim(dev_handle->claim_fd);
    libusb_unref_device(dev_handle->dev);
    delete dev_handle;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength,
                                        unsigned int timeout);

// As libusb does: the first language the unit offers, then the string in it, through the
// unit's requests; a character outside ASCII becomes '?'.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *dev_handle,
                                                   uint8_t desc_index, unsigned char *data,
                                                   int length)
{
    if (length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (length == 0)
        return 0;
    if (desc_index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char buf[255];
    int r = libusb_control_transfer(dev_handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    LIBUSB_DT_STRING << 8, 0, buf, 4, string_timeout_ms);
    if (r < 0)
        return r;
    if (r != 4 || buf[0] < 4 || buf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    const uint16_t langid = uint16_t(buf[2] | buf[3] << 8);
    // The high byte of wValue is the descriptor type and the low byte the index: string 3 is
    // 0x0303.
    r = libusb_control_transfer(dev_handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                uint16_t(LIBUSB_DT_STRING << 8 | desc_index), langid, buf,
                                sizeof buf, string_timeout_ms);
    if (r < 0)
        return r;
    // Refusing a length beyond the bytes received keeps the loop below off the unset part of buf.
    if (r < 2 || buf[0] > r || buf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    int n = 0;
    // Each character is two bytes, low one first, and one place in data is kept for the closing
    // zero. A descriptor of 10 bytes yields 4 characters; a set top bit or a non-zero high byte
    // gives '?'.
    for (int i = 2; i + 1 < buf[0] && n < length - 1; i += 2)
        data[n++] = (buf[i] & 0x80) || buf[i + 1] ? '?' : buf[i];
    data[n] = 0;
    return n;
}

// As the kernel does, a claimed interface cannot be claimed through another handle, in
// this process or another, until it is released, its handle closed or its process gone.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number)
{
    // A repeated claim through the same handle succeeds at once, without asking the unit or taking
    // a second claim_fd.
    if (dev_handle->claimed)
        return interface_number == 0 ? 0 : int(LIBUSB_ERROR_NOT_FOUND);
    int r = with_unit(dev_handle->dev, 0, [&](vdfu::Unit *, vdfu::Effect *) {
        return interface_number == 0 ? 0 : int(LIBUSB_ERROR_NOT_FOUND);
    });
    if (r != 0)
        return r;
    const vdfu::Store store(dev_handle->dev->ctx->dir);
    bool busy = false;
    dev_handle->claim_fd = vdfu::take_claim(store.claim_path(dev_handle->dev->unit),
                                            dev_handle->dev->generation, &busy);
    if (dev_handle->claim_fd < 0)
        return busy ? LIBUSB_ERROR_BUSY : LIBUSB_ERROR_IO;
    dev_handle->claimed = true;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number)
{
    if (interface_number != 0 || !dev_handle->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    // The claim is dropped before the unit is asked, so it is gone even when the call then reports
    // that the unit has left.
    dev_handle->claimed = false;
    vdfu::drop_claim(dev_handle->claim_fd);
    dev_handle->claim_fd = -1;
    return with_unit(dev_handle->dev, 0, [](vdfu::Unit *, vdfu::Effect *) { return 0; });
}

// The kernel checks the setting against the descriptors, then sends SET_INTERFACE.
int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *dev_handle,
                                                 int interface_number, int alternate_setting)
{
    if (interface_number != 0 || !dev_handle->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    int alternates = 0;
    int r = with_unit(dev_handle->dev, 0, [&](vdfu::Unit *unit, vdfu::Effect *) {
        alternates = unit->alternates;
        return 0;
    });
    if (r != 0)
        return r;
    // Checked here because an out-of-range setting must give LIBUSB_ERROR_NOT_FOUND without a
    // request reaching the unit.
    if (alternate_setting < 0 || alternate_setting >= alternates)
        return LIBUSB_ERROR_NOT_FOUND;
    r = libusb_control_transfer(dev_handle, LIBUSB_RECIPIENT_INTERFACE,
                                LIBUSB_REQUEST_SET_INTERFACE, uint16_t(alternate_setting), 0,
                                nullptr, 0, kernel_timeout_ms);
    // A stall becomes LIBUSB_ERROR_OTHER. Otherwise min keeps a negative error and turns any byte
    // count into 0, the success value of this call.
    return r == LIBUSB_ERROR_PIPE ? int(LIBUSB_ERROR_OTHER) : std::min(r, 0);
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength, unsigned int timeout)
{
    if (wLength > 0 && !data)
        return LIBUSB_ERROR_INVALID_PARAM;
    const vdfu::Setup setup{request_type, bRequest, wValue, wIndex, wLength};
    // Every control request of this file meets the unit here, including those for strings,
    // configuration and submitted transfers. The request may be handled more than once while the
    // unit is busy, each time with the same setup and buffer.
    return with_unit(dev_handle->dev, timeout, [&](vdfu::Unit *unit, vdfu::Effect *effect) {
        return vdfu::handle_control(unit, setup, data, effect);
    });
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *dev_handle)
{
    int r = with_unit(dev_handle->dev, 0, [](vdfu::Unit *unit, vdfu::Effect *) {
        vdfu::reset_bootloader(unit);
        return 0;
    });
    // LIBUSB_ERROR_NOT_FOUND is how libusb says that a reset device must be found and opened
    // again.
    return r == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_ERROR_NOT_FOUND : r;
}

} // extern "C"

// What the rest of libusb's interface answers for a DFU unit on Linux: a full-speed device
// with one configuration, one interface bound to no kernel driver, and no endpoint besides
// the control one. Asynchronous transfers run at submission and complete in the next
// libusb_handle_events.

namespace
{

const libusb_version standin_version = {1, 0, 26, 11724, "", "https://libusb.info"};

struct ErrorText {
    int code;
    const char *name;
    const char *text;
};

const ErrorText error_texts[] = {
    {LIBUSB_SUCCESS, "LIBUSB_SUCCESS", "Success"},
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Input/Output Error"},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE",
     "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND", "Entity not found"},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error"},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED",
     "System call interrupted (perhaps due to signal)"},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED",
     "Operation not supported or unimplemented on this platform"},
    {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", "Other error"},
};

struct TransferBundle {
    libusb_transfer transfer; // first: the pointer handed out is the bundle's
    bool done = false;        // run, its callback still due
};

// One queue for all contexts, filled by libusb_submit_transfer and emptied by the event functions.
// It does not own the bundles, so libusb_free_transfer has to take its own out.
std::vector<TransferBundle *> completed_transfers;

TransferBundle *bundle_of(libusb_transfer *transfer)
{
    return reinterpret_cast<TransferBundle *>(transfer);
}

} // namespace

extern "C" {

const libusb_version *LIBUSB_CALL libusb_get_version(void)
{
    return &standin_version;
}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option option, ...)
{
    switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL:
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
        return LIBUSB_SUCCESS;
    case LIBUSB_OPTION_USE_USBDK:
        return LIBUSB_ERROR_NOT_SUPPORTED;
    default:
        return LIBUSB_ERROR_INVALID_PARAM;
    }
}

const char *LIBUSB_CALL libusb_error_name(int error_code)
{
    for (const ErrorText &e : error_texts)
        if (e.code == error_code)
            return e.name;
    // Transfer status values looked up here are positive and error codes are 0 or negative, so the
    // two sets do not clash.
    switch (error_code) {
    case LIBUSB_TRANSFER_ERROR:
        return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED:
        return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL:
        return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "LIBUSB_TRANSFER_OVERFLOW";
    default:
        return "**UNKNOWN**";
    }
}

const char *LIBUSB_CALL libusb_strerror(int errcode)
{
    for (const ErrorText &e : error_texts)
        if (e.code == errcode)
            return e.text;
    return "Unknown error";
}

// The root hub is not on the virtual bus's list, so there is no parent to give.
libusb_device *LIBUSB_CALL libusb_get_parent(libusb_device *)
{
    return nullptr;
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device *)
{
    return LIBUSB_SPEED_FULL;
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev)
{
    return dev->port;
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *, unsigned char)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device *, unsigned char)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *dev_handle, int *config)
{
    unsigned char value = 0;
    int r = libusb_control_transfer(dev_handle, LIBUSB_ENDPOINT_IN,
                                    LIBUSB_REQUEST_GET_CONFIGURATION, 0, 0, &value, 1, 1000);
    if (r < 0)
        return r;
    if (r != 1)
        return LIBUSB_ERROR_IO;
    *config = value;
    return 0;
}

// The kernel refuses a new configuration while an interface is claimed; setting the one
// in use sets it again.
int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *dev_handle, int configuration)
{
    // -1 and 0 both ask for the unconfigured state and 1 is the one configuration, so nothing else
    // is accepted.
    if (configuration < -1 || configuration > 1)
        return LIBUSB_ERROR_NOT_FOUND;
    if (dev_handle->claimed)
        return LIBUSB_ERROR_BUSY;
    const vdfu::Store store(dev_handle->dev->ctx->dir);
    bool busy = false;
    // Takes the claim for a moment to learn whether another handle or process holds it, and gives
    // it back before the request goes out. Only busy stops the call.
    const int probe = vdfu::take_claim(store.claim_path(dev_handle->dev->unit),
                                       dev_handle->dev->generation, &busy);
    vdfu::drop_claim(probe);
    if (busy)
        return LIBUSB_ERROR_BUSY;
    int r = libusb_control_transfer(
        dev_handle, LIBUSB_ENDPOINT_OUT, LIBUSB_REQUEST_SET_CONFIGURATION,
        uint16_t(configuration < 0 ? 0 : configuration), 0, nullptr, 0, kernel_timeout_ms);
    return r == LIBUSB_ERROR_PIPE ? int(LIBUSB_ERROR_OTHER) : std::min(r, 0);
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int interface_number)
{
    return interface_number == 0 ? 0 : int(LIBUSB_ERROR_NOT_FOUND);
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *, int)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *dev_handle, int interface_number)
{
    if (interface_number == 0 && dev_handle->claimed)
        return LIBUSB_ERROR_BUSY;
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *, int)
{
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *, unsigned char endpoint)
{
    // The mask removes the direction bit: 0x00 and 0x80 are both the control endpoint and succeed,
    // while 0x81 is not there.
    return (endpoint & 0x7f) == 0 ? 0 : int(LIBUSB_ERROR_NOT_FOUND);
}

// The unit has no endpoint for them: the kernel refuses the request.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *, unsigned char, unsigned char *, int,
                                     int *transferred, unsigned int)
{
    if (transferred)
        *transferred = 0;
    return LIBUSB_ERROR_IO;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *, unsigned char, unsigned char *,
                                          int, int *transferred, unsigned int)
{
    if (transferred)
        *transferred = 0;
    return LIBUSB_ERROR_IO;
}

libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return nullptr;
    void *memory = calloc(1, sizeof(TransferBundle) +
                                 size_t(iso_packets) * sizeof(libusb_iso_packet_descriptor));
    if (!memory)
        return nullptr;
    // Placed in calloc memory, so libusb_free_transfer must call the destructor itself and then
    // free, not delete.
    auto *bundle = new (memory) TransferBundle;
    bundle->transfer.num_iso_packets = iso_packets;
    return &bundle->transfer;
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer *transfer)
{
    if (!transfer)
        return;
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer)
        free(transfer->buffer);
    TransferBundle *bundle = bundle_of(transfer);
    // Freed before its callback ran, the transfer would leave a dangling pointer in the queue for
    // the next event call.
    completed_transfers.erase(
        std::remove(completed_transfers.begin(), completed_transfers.end(), bundle),
        completed_transfers.end());
    bundle->~TransferBundle();
    free(bundle);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer *transfer)
{
    TransferBundle *bundle = bundle_of(transfer);
    if (bundle->done)
        return LIBUSB_ERROR_BUSY;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL)
        return LIBUSB_ERROR_IO;
    // The setup packet has to fit before its wLength can be read.
    if (transfer->length < int(LIBUSB_CONTROL_SETUP_SIZE))
        return LIBUSB_ERROR_INVALID_PARAM;
    const libusb_control_setup *setup = libusb_control_transfer_get_setup(transfer);
    const uint16_t length = libusb_le16_to_cpu(setup->wLength);
    // The buffer is the 8-byte setup packet followed by the data: wLength 64 needs a length of at
    // least 72.
    if (transfer->length < int(LIBUSB_CONTROL_SETUP_SIZE) + length)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Runs to the end here, so submission blocks for as long as the request takes.
    int r = libusb_control_transfer(
        transfer->dev_handle, setup->bmRequestType, setup->bRequest,
        libusb_le16_to_cpu(setup->wValue), libusb_le16_to_cpu(setup->wIndex),
        libusb_control_transfer_get_data(transfer), length, transfer->timeout);
    // A unit that has gone refuses the submission, as libusb's does.
    if (r == LIBUSB_ERROR_NO_DEVICE)
        return r;
    transfer->actual_length = r < 0 ? 0 : r;
    transfer->status = r >= 0                        ? LIBUSB_TRANSFER_COMPLETED
                       : r == LIBUSB_ERROR_TIMEOUT   ? LIBUSB_TRANSFER_TIMED_OUT
                       : r == LIBUSB_ERROR_PIPE      ? LIBUSB_TRANSFER_STALL
                       : r == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE
                                                     : LIBUSB_TRANSFER_ERROR;
    bundle->done = true;
    completed_transfers.push_back(bundle);
    return 0;
}

// A transfer runs at its submission, so none is ever in flight to be cancelled.
int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer *)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

// Does not wait: with nothing queued it returns 0 at once, and neither the time-out nor the
// completed flag is looked at. A caller that loops until its flag is set relies on the callback to
// set it.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *, timeval *, int *)
{
    std::vector<TransferBundle *> due;
    // The swap leaves an empty queue for the callbacks. A transfer submitted again from its
    // callback waits for the next call, so this loop ends, and the vector being walked does not
    // change.
    due.swap(completed_transfers);
    for (TransferBundle *bundle : due) {
        // Cleared first, so that the callback can submit the same transfer again without
        // LIBUSB_ERROR_BUSY. Nothing touches the bundle after the callback, which may free it.
        bundle->done = false;
        if (bundle->transfer.callback)
            bundle->transfer.callback(&bundle->transfer);
    }
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, timeval *tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed)
{
    return libusb_handle_events_timeout_completed(ctx, nullptr, completed);
}

// Like the two functions above, passes everything on. The context plays no part, so it also runs
// callbacks of transfers from other contexts.
int LIBUSB_CALL libusb_handle_events(libusb_context *ctx)
{
    return libusb_handle_events_timeout_completed(ctx, nullptr, nullptr);
}

} // extern "C"
