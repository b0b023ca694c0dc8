#!/usr/bin/env bash
# The rules below hold udev's own $devnode, not the shell's.
# shellcheck disable=SC2016
# The rule checker must accept the shipped rule and refuse rules that grant too
# much, match the wrong device, take the device from another package's rule or do not
# parse.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
check() { # expected-rc name rule-text [file-name [other-file...]]
  f="$tmp/${4:-70-kelvora-updater.rules}"
  printf '%s\n' "$3" > "$f"
  local beside=()
  if [ $# -gt 4 ]; then beside=(--beside "${@:5}"); fi
  set +e; "$here/check_udev_rule.py" "$f" "${beside[@]}" >/dev/null; rc=$?; set -e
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
check 1 "the group plugdev taken from other rules" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", MODE="0660", GROUP="plugdev", TAG+="uaccess"'
check 1 "an access list entry for another group" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess", RUN+="/usr/bin/setfacl -m g:users:rw $devnode"'
check 1 "another program run" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess", RUN+="/bin/chmod 0666 $devnode"'
check 1 "plugdev and others may write" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", MODE="0666", GROUP="plugdev", TAG+="uaccess"'
check 1 "another group" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", MODE="0660", GROUP="users", TAG+="uaccess"'
check 1 "no uaccess" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", GROUP="plugdev"'
check 1 "unbalanced quote" 'SUBSYSTEM=="usb, ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess"'

# Another package's rule for the same ID, installed first (as Debian's packages for other
# STM32-based devices do): it gives the device the group dialout, which must stay.
other="$tmp/42-other-dfu.rules"
printf '%s\n' '# another device of the STM32 family' \
  'SUBSYSTEMS=="usb", ATTRS{idVendor}=="0483", ATTRS{idProduct}=="df11", ATTRS{manufacturer}=="STMicroelectronics", TAG+="uaccess", MODE="0660", GROUP="dialout"' > "$other"
shipped=$(cat "$here/70-kelvora-updater.rules")
check 0 "beside a rule that gives the group dialout" "$shipped" 70-kelvora-updater.rules "$other"
check 1 "a broader rule beside it takes the group" "$shipped
SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"0483\", GROUP=\"plugdev\"" 70-kelvora-updater.rules "$other"
check 1 "beside it, plugdev without its entry" 'SUBSYSTEM=="usb", ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess"' 70-kelvora-updater.rules "$other"

# What the shipped rule runs, on a file standing for the device node: plugdev gets read
# and write access, and the file's group and mode bits stay.
node="$tmp/node"
: > "$node"
chmod 0640 "$node"
run=$(sed -n 's/.*RUN+="\([^"]*\)".*/\1/p' "$here/70-kelvora-updater.rules")
before=$(stat -c '%g %a' "$node")
# shellcheck disable=SC2086 # udev splits the program's arguments at spaces, as the shell does
if ! out=$(${run//\$devnode/$node} 2>&1); then
  case $out in
    *"not supported"*) echo "skip: the file system under $tmp has no access lists" ;;
    *) echo "FAIL: the rule's program does not run: $out"; exit 1 ;;
  esac
else
  # Read once into a variable: `getfacl | grep -q` under pipefail fails when grep leaves early.
  acl=$(getfacl -cp "$node")
  grep -qx 'group:plugdev:rw-' <<<"$acl" || { echo "FAIL: plugdev has no rw entry"; echo "$acl"; exit 1; }
  grep -qx 'group::r--' <<<"$acl" || { echo "FAIL: the file's own group changed"; echo "$acl"; exit 1; }
  [ "$(stat -c '%g' "$node")" = "${before%% *}" ] || { echo "FAIL: the file's group changed"; exit 1; }
  echo "ok: the rule's program gives plugdev read and write access and leaves the rest"
fi
