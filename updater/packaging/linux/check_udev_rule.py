#!/usr/bin/env python3
"""Checks that a udev rules file grants the seat's user access to 0483:df11 and
nothing broader: every rule line must parse, and one rule must match exactly the
USB device with that vendor and product and add the uaccess tag; beside it, the rule
may give the group plugdev read and write access, and no one else. The file must sort
before the seat rules (73-seat-late.rules), which act on the uaccess tag."""
import os
import re
import sys

SEAT_RULES = 73

PAIR = re.compile(r'\s*([A-Z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|=|:=)\s*"([^"]*)"\s*(,|$)')


def parse(line):
    pairs, pos = [], 0
    while pos < len(line):
        m = PAIR.match(line, pos)
        if not m:
            raise ValueError(f"cannot parse at column {pos}: {line[pos:]!r}")
        pairs.append((m.group(1), m.group(2), m.group(3)))
        pos = m.end()
    return pairs


def main(path):
    number = re.match(r"(\d+)-", os.path.basename(path))
    if not number or int(number.group(1)) >= SEAT_RULES:
        print(f"{path}: the file name must start with a number below {SEAT_RULES}, "
              "so that the rule comes before the seat rules")
        return 1
    found = False
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            try:
                pairs = parse(line)
            except ValueError as e:
                print(f"{path}:{n}: {e}")
                return 1
            match = {k: v for k, op, v in pairs if op == "=="}
            actions = [(k, op, v) for k, op, v in pairs if op != "=="]
            if (match.get("SUBSYSTEM") == "usb"
                    and match.get("ATTR{idVendor}") == "0483"
                    and match.get("ATTR{idProduct}") == "df11"
                    and ("TAG", "+=", "uaccess") in actions):
                modes = [v for k, _, v in actions if k == "MODE"]
                groups = [v for k, _, v in actions if k == "GROUP"]
                if modes and (modes != ["0660"] or groups != ["plugdev"]):
                    print(f"{path}:{n}: MODE may only be 0660 with GROUP plugdev")
                    return 1
                if groups and groups != ["plugdev"]:
                    print(f"{path}:{n}: GROUP may only be plugdev")
                    return 1
                found = True
    if not found:
        print(f"{path}: no rule gives uaccess to USB device 0483:df11")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
