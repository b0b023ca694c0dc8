#!/usr/bin/env python3
"""Checks that a udev rules file grants access to 0483:df11 and nothing broader, and
takes nothing from the rules of other packages.

check_udev_rule.py RULES [--beside OTHER...]

Every rule line must parse, and one rule must match exactly the USB device with that
vendor and product and add the uaccess tag. Beside it the group plugdev may get read
and write access through an entry in the device's access list (setfacl), and no one
else. No rule for the device may set its owner, group or mode: 0483:df11 is the ID of
every STM32 in its ROM bootloader, which rules of other packages give groups of their
own. The file must sort before the seat rules (73-seat-late.rules), which act on the
uaccess tag.

With --beside, the files are read in udev's order (by file name) as udev would apply
them to that device being added: every group and mode that the other files give it must
be the device's in the end, and plugdev must have its access list entry."""
import os
import re
import sys

SEAT_RULES = 73
ACL_RUN = "/usr/bin/setfacl -m g:plugdev:rw $devnode"

PAIR = re.compile(r'\s*([A-Z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|=|:=)\s*"([^"]*)"\s*(,|$)')

# The device as the kernel announces it, for the rules that match on it.
DEVICE = {
    "ACTION": "add",
    "SUBSYSTEM": "usb",
    "SUBSYSTEMS": "usb",
    "ENV{DEVTYPE}": "usb_device",
    "ATTR{idVendor}": "0483",
    "ATTR{idProduct}": "df11",
    "ATTRS{idVendor}": "0483",
    "ATTRS{idProduct}": "df11",
    "ATTRS{manufacturer}": "STMicroelectronics",
}


def parse(line):
    pairs, pos = [], 0
    while pos < len(line):
        m = PAIR.match(line, pos)
        if not m:
            raise ValueError(f"cannot parse at column {pos}: {line[pos:]!r}")
        pairs.append((m.group(1), m.group(2), m.group(3)))
        pos = m.end()
    return pairs


def rules_of(path):
    """(line number, pairs) of each rule line; ValueError names the line that fails."""
    rules = []
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            try:
                rules.append((n, parse(line)))
            except ValueError as e:
                raise ValueError(f"{path}:{n}: {e}") from None
    return rules


def glob_match(pattern, value):
    alternatives = pattern.split("|")
    return any(re.fullmatch(re.escape(a).replace(r"\*", ".*").replace(r"\?", "."), value)
               for a in alternatives)


def applies(pairs):
    """Whether a rule matches the device; a key the device does not have never matches."""
    for key, op, value in pairs:
        if op not in ("==", "!="):
            continue
        if key not in DEVICE:
            return False
        if glob_match(value, DEVICE[key]) != (op == "=="):
            return False
    return True


def is_the_device(pairs):
    match = {k: v for k, op, v in pairs if op == "=="}
    return (match.get("SUBSYSTEM") == "usb" and match.get("ATTR{idVendor}") == "0483"
            and match.get("ATTR{idProduct}") == "df11")


def check_own(path, rules):
    found = False
    for n, pairs in rules:
        if not is_the_device(pairs):
            continue
        actions = [(k, op, v) for k, op, v in pairs if op not in ("==", "!=")]
        for key in ("OWNER", "GROUP", "MODE"):
            if any(k == key for k, _, _ in actions):
                print(f"{path}:{n}: sets the device's {key}, which another package's rule for "
                      "0483:df11 may have set: grant access through uaccess or the access list")
                return False
        for key, op, value in actions:
            if key == "RUN" and value != ACL_RUN:
                print(f"{path}:{n}: the only program to run is {ACL_RUN!r}, not {value!r}")
                return False
        if ("TAG", "+=", "uaccess") in actions:
            found = True
    if not found:
        print(f"{path}: no rule gives uaccess to USB device 0483:df11")
        return False
    return True


def apply_all(paths):
    """The device's group, mode and access list entries once every file has been applied."""
    state = {"GROUP": None, "MODE": None, "acl": [], "final": set()}
    for path in sorted(paths, key=os.path.basename):
        for _, pairs in rules_of(path):
            if not applies(pairs):
                continue
            for key, op, value in pairs:
                if key in ("GROUP", "MODE") and op in ("=", ":="):
                    if key not in state["final"]:
                        state[key] = value
                    if op == ":=":
                        state["final"].add(key)
                elif key == "RUN" and op in ("=", "+="):
                    m = re.fullmatch(r"/usr/bin/setfacl -m g:([a-z_][a-z0-9_-]*):(r?w?) \$devnode",
                                     value)
                    if m:
                        state["acl"].append((m.group(1), m.group(2)))
    return state


def main(argv):
    path, beside = argv[0], []
    if len(argv) > 1:
        if argv[1] != "--beside" or len(argv) < 3:
            print("usage: check_udev_rule.py RULES [--beside OTHER...]")
            return 2
        beside = argv[2:]
    number = re.match(r"(\d+)-", os.path.basename(path))
    if not number or int(number.group(1)) >= SEAT_RULES:
        print(f"{path}: the file name must start with a number below {SEAT_RULES}, "
              "so that the rule comes before the seat rules")
        return 1
    try:
        rules = rules_of(path)
        for other in beside:
            rules_of(other)
    except ValueError as e:
        print(e)
        return 1
    if not check_own(path, rules):
        return 1
    if not beside:
        return 0
    alone = apply_all(beside)
    together = apply_all([path] + beside)
    for key in ("GROUP", "MODE"):
        if together[key] != alone[key]:
            print(f"{path}: the device's {key} becomes {together[key]!r} instead of "
                  f"{alone[key]!r}, as the other rules give it")
            return 1
    if ("plugdev", "rw") not in together["acl"]:
        print(f"{path}: plugdev gets no read and write access beside the other rules")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
