#!/usr/bin/env python3
"""Checks that a udev rules file grants the seat's user access to 0483:df11 and
nothing broader: every rule line must parse, and one rule must match exactly the
USB device with that vendor and product and add the uaccess tag."""
import re
import sys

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
                if any(k == "MODE" for k, _, _ in actions):
                    print(f"{path}:{n}: sets MODE; access must come from uaccess only")
                    return 1
                found = True
    if not found:
        print(f"{path}: no rule gives uaccess to USB device 0483:df11")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
