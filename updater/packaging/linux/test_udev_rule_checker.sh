#!/usr/bin/env bash
# The rule checker must accept the shipped rule and refuse rules that grant too
# much, match the wrong device or do not parse.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
check() { # expected-rc name rule-text [file-name]
  f="$tmp/${4:-70-kelvora-updater.rules}"
  printf '%s\n' "$3" > "$f"
  set +e; "$here/check_udev_rule.py" "$f" >/dev/null; rc=$?; set -e
  rm -f "$f"
  if { [ "$1" = 0 ] && [ $rc -ne 0 ]; } || { [ "$1" != 0 ] && [ $rc -eq 0 ]; }; then
    echo "FAIL: $2 (rc $rc)"; exit 1; fi
  echo "ok: $2"
}
check 0 "shipped rule" "$(cat "$here/70-kelvora-updater.rules")"
check 1 "world-writable mode" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", MODE="0666", TAG+="uaccess"'
check 1 "other product" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="5740", TAG+="uaccess"'
check 1 "whole vendor" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", TAG+="uaccess"'
check 0 "uaccess alone" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess"'
check 1 "shipped rule after the seat rules" "$(cat "$here/70-kelvora-updater.rules")" 80-kelvora-updater.rules
check 1 "shipped rule without a number" "$(cat "$here/70-kelvora-updater.rules")" kelvora-updater.rules
check 1 "plugdev and others may write" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", MODE="0666", GROUP="plugdev", TAG+="uaccess"'
check 1 "another group" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", MODE="0660", GROUP="users", TAG+="uaccess"'
check 1 "no uaccess" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", GROUP="plugdev"'
check 1 "unbalanced quote" 'SUBSYSTEM=="usb, ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess"'
