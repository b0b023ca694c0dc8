// A libusb-1.0 that reaches the virtual bootloader units of the bus directory
// instead of real hardware. It provides the functions dfu-util 0.9 imports.
#include "model/bootloader.h"
#include "model/unit_store.h"

#include <libusb-1.0/libusb.h>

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

struct libusb_device {
    int refs = 1;
    libusb_context *ctx = nullptr;
    std::string unit;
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
    const int64_t give_up = timeout_ms > 0 ? vdfu::now_ms() + timeout_ms : INT64_MAX;
    for (;;) {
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
            const std::string before = vdfu::format_unit(unit);
            result = fn(&unit, &effect);
            if (vdfu::format_unit(unit) != before && !store.save(unit, &error)) {
                fprintf(stderr, "vdfu: %s\n", error.c_str());
                return LIBUSB_ERROR_IO;
            }
        }
        if (effect.hung || effect.wait_until > 0) {
            const int64_t now = vdfu::now_ms();
            if (now >= give_up)
                return LIBUSB_ERROR_TIMEOUT;
            int64_t next = now + retry_ms;
            if (effect.wait_until > 0)
                next = std::min(next, std::max(effect.wait_until, now + 1));
            vdfu::sleep_ms(std::min(next, give_up) - now);
            continue;
        }
        vdfu::sleep_ms(effect.extra_latency_ms);
        return result;
    }
}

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
    int r = with_unit(dev, 0, [&](vdfu::Unit *unit, vdfu::Effect *) {
        alternates = unit->alternates;
        raw = vdfu::config_descriptor_bytes(*unit);
        return 0;
    });
    if (r != 0)
        return r;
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
    b->alts[alternates - 1].extra = b->functional;
    b->alts[alternates - 1].extra_length = sizeof b->functional;
    *config = &b->config;
    return 0;
}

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
    r = libusb_control_transfer(dev_handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                uint16_t(LIBUSB_DT_STRING << 8 | desc_index), langid, buf,
                                sizeof buf, string_timeout_ms);
    if (r < 0)
        return r;
    if (r < 2 || buf[0] > r || buf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    int n = 0;
    for (int i = 2; i + 1 < buf[0] && n < length - 1; i += 2)
        data[n++] = (buf[i] & 0x80) || buf[i + 1] ? '?' : buf[i];
    data[n] = 0;
    return n;
}

// As the kernel does, a claimed interface cannot be claimed through another handle, in
// this process or another, until it is released, its handle closed or its process gone.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number)
{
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
    dev_handle->claimed = false;
    vdfu::drop_claim(dev_handle->claim_fd);
    dev_handle->claim_fd = -1;
    return with_unit(dev_handle->dev, 0, [](vdfu::Unit *, vdfu::Effect *) { return 0; });
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *dev_handle,
                                                 int interface_number, int alternate_setting)
{
    if (interface_number != 0 || !dev_handle->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    return with_unit(dev_handle->dev, kernel_timeout_ms, [&](vdfu::Unit *unit, vdfu::Effect *) {
        if (alternate_setting < 0 || alternate_setting >= unit->alternates)
            return int(LIBUSB_ERROR_NOT_FOUND);
        unit->alt = alternate_setting;
        return 0;
    });
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength, unsigned int timeout)
{
    if (wLength > 0 && !data)
        return LIBUSB_ERROR_INVALID_PARAM;
    const vdfu::Setup setup{request_type, bRequest, wValue, wIndex, wLength};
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
    return r == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_ERROR_NOT_FOUND : r;
}

} // extern "C"
