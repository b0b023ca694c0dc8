#!/usr/bin/env bash
# The rule checker must accept the shipped rule and refuse rules that grant too
# much, match the wrong device or do not parse.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
check() { # expected-rc name rule-text
  printf '%s\n' "$3" > "$tmp/r.rules"
  set +e; "$here/check_udev_rule.py" "$tmp/r.rules" >/dev/null; rc=$?; set -e
  if { [ "$1" = 0 ] && [ $rc -ne 0 ]; } || { [ "$1" != 0 ] && [ $rc -eq 0 ]; }; then
    echo "FAIL: $2 (rc $rc)"; exit 1; fi
  echo "ok: $2"
}
check 0 "shipped rule" "$(cat "$here/70-kelvora-updater.rules")"
check 1 "world-writable mode" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", MODE="0666", TAG+="uaccess"'
check 1 "other product" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="5740", TAG+="uaccess"'
check 1 "whole vendor" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", TAG+="uaccess"'
check 1 "no uaccess" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", GROUP="plugdev"'
check 1 "unbalanced quote" 'SUBSYSTEM=="usb, ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess"'
