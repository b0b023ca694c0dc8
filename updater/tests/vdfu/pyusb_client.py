#!/usr/bin/python3
"""A small DfuSe client written against pyusb, as people write them: it reaches the first
0483:df11 device through the libusb-1.0.so.0 the loader finds and prints one JSON object.

    pyusb_client.py describe          descriptors, strings and standard requests
    pyusb_client.py hold              claims the interface, says so, waits for a line on stdin
    pyusb_client.py claim             claims the interface
    pyusb_client.py erase ADDRESS     erases the sector, two status requests in a row
"""
import json
import sys
import time

import usb.backend.libusb1
import usb.core
import usb.util

DNLOAD, GETSTATUS = 1, 3


def fail(error):
    print(json.dumps({"error": type(error).__name__, "errno": getattr(error, "errno", None),
                      "text": str(error)}))
    sys.exit(1)


def string(dev, index):
    try:
        return usb.util.get_string(dev, index)
    except (usb.core.USBError, ValueError) as e:
        return "error: %s %s" % (type(e).__name__, getattr(e, "errno", ""))


def status(dev):
    s = dev.ctrl_transfer(0xA1, GETSTATUS, 0, 0, 6, timeout=5000)
    return {"status": s[0], "poll_ms": s[1] | s[2] << 8 | s[3] << 16, "state": s[4]}


def describe(dev):
    config = dev.get_active_configuration()
    alternates = []
    for intf in config:
        alternates.append({"number": intf.bInterfaceNumber,
                           "alternate": intf.bAlternateSetting,
                           "class": [intf.bInterfaceClass, intf.bInterfaceSubClass,
                                     intf.bInterfaceProtocol],
                           "endpoints": intf.bNumEndpoints,
                           "name": string(dev, intf.iInterface),
                           "extra": bytes(intf.extra_descriptors).hex()})
    out = {
        "device": [dev.bcdUSB, dev.bDeviceClass, dev.bMaxPacketSize0, dev.idVendor,
                   dev.idProduct, dev.bcdDevice, dev.bNumConfigurations],
        "manufacturer": string(dev, dev.iManufacturer),
        "product": string(dev, dev.iProduct),
        "serial": string(dev, dev.iSerialNumber),
        "langids": list(dev.langids) if not isinstance(dev.langids, str) else [],
        "configuration": [config.bConfigurationValue, config.bmAttributes, config.bMaxPower],
        "alternates": alternates,
        "device_status": list(dev.ctrl_transfer(0x80, 0, 0, 0, 2)),
        "interface_status": list(dev.ctrl_transfer(0x81, 0, 0, 0, 2)),
        "endpoint_status": list(dev.ctrl_transfer(0x82, 0, 0, 0, 2)),
        "get_configuration": list(dev.ctrl_transfer(0x80, 8, 0, 0, 1)),
    }
    usb.util.claim_interface(dev, 0)
    dev.set_interface_altsetting(0, 2)
    out["get_interface"] = list(dev.ctrl_transfer(0x81, 10, 0, 0, 1))
    usb.util.release_interface(dev, 0)
    try:
        dev.ctrl_transfer(0x81, 10, 0, 1, 1)
        out["second_interface"] = "answered"
    except usb.core.USBError as e:
        out["second_interface"] = e.errno
    dev.set_configuration(0)
    out["unconfigured"] = list(dev.ctrl_transfer(0x80, 8, 0, 0, 1))
    dev.set_configuration(1)
    out["configured"] = list(dev.ctrl_transfer(0x80, 8, 0, 0, 1))
    return out


def erase(dev, address):
    usb.util.claim_interface(dev, 0)
    dev.set_interface_altsetting(0, 0)
    dev.ctrl_transfer(0x21, DNLOAD, 0, 0, bytes([0x41]) + address.to_bytes(4, "little"))
    start = time.monotonic()
    first = status(dev)
    second = status(dev)
    second["after_ms"] = int((time.monotonic() - start) * 1000)
    return {"first": first, "second": second}


def main():
    backend = usb.backend.libusb1.get_backend(find_library=lambda _: "libusb-1.0.so.0")
    dev = usb.core.find(idVendor=0x0483, idProduct=0xdf11, backend=backend)
    if dev is None:
        print(json.dumps({"error": "no device"}))
        return 1
    try:
        if sys.argv[1] == "describe":
            print(json.dumps(describe(dev)))
        elif sys.argv[1] == "hold":
            usb.util.claim_interface(dev, 0)
            print(json.dumps({"claimed": True}), flush=True)
            sys.stdin.readline()
        elif sys.argv[1] == "claim":
            usb.util.claim_interface(dev, 0)
            print(json.dumps({"claimed": True}))
        elif sys.argv[1] == "erase":
            print(json.dumps(erase(dev, int(sys.argv[2], 0))))
    except usb.core.USBError as e:
        fail(e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
