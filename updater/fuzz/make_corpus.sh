#!/usr/bin/env bash
# make_corpus.sh BUILD_DIR: writes the seed corpus of every fuzz target into
# updater/fuzz/corpus/ from the project's own tools: the firmware generator, the
# simulator's listings and OTP areas, and the shipped layout file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
gen="$build/updater/tools/make_firmware"
sim="$root/updater/simulator/dfu-util_simulator.sh"
corpus="$here/corpus"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export DFU_UTIL_SIMULATOR_STATE="$tmp/state"

rm -rf "$corpus"; mkdir -p "$corpus"/{fuzz_otp_info,fuzz_fw_info,fuzz_dfu_util_parser,fuzz_settings_gui}

# Firmware information blocks: the first 2048 bytes, as a unit's read gives them.
fw() { # name generator-options...
  local name=$1; shift
  "$gen" --bin "$tmp/fw.bin" --size 4096 --second-markers none "$@"
  head -c 2048 "$tmp/fw.bin" > "$corpus/fuzz_fw_info/$name"
}
fw carried
fw at_offset_0 --block-offset 0
fw no_details --no-details
fw other_product --type 0x8D --revision C7
fw no_block --no-block
fw late_block --block-offset 1900

# OTP areas and listings as the simulator's prepared units give them.
for config in needs_upgrade blank_otp other_product unknown_product two_units three_alternates no_unit; do
  "$sim" --dfu-util-command setup_prepared_config "$config" >/dev/null
  "$sim" --dfu-util-command list -d 0483 -l > "$corpus/fuzz_dfu_util_parser/$config.txt" || true
  rm -f "$tmp/otp.bin"
  if "$sim" --dfu-util-command upload_OTP --fast-progress -d 0483 -a 2 -s 0x1FFF7800:512 \
        -U "$tmp/otp.bin" >/dev/null 2>&1; then
    cp "$tmp/otp.bin" "$corpus/fuzz_otp_info/$config.bin"
  fi
done

# Listings of other kinds: run-time devices, other products and releases, a unit
# that cannot be opened.
{
  printf 'dfu-util 0.9\n\n'
  printf 'Found Runtime: [0483:5740] ver=0200, devnum=4, cfg=1, intf=2, path="1-3", alt=0, name="UNKNOWN", serial="UNKNOWN"\n'
  printf 'Found DFU: [0483:df11] ver=2100, devnum=7, cfg=1, intf=0, path="1-4", alt=0, name="@Internal Flash  /0x08000000/04*016Kg", serial="3276365C3433"\n'
  printf 'Found DFU: [1d50:6017] ver=0100, devnum=8, cfg=1, intf=0, path="1-5", alt=0, name="flash", serial="ABCDEF"\n'
  for alt in 3 2 1 0; do
    printf 'Found DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, path="1-1", alt=%d, name="UNKNOWN", serial="UNKNOWN"\n' "$alt"
  done
} > "$corpus/fuzz_dfu_util_parser/other_devices.txt"

# The layout file as shipped, and a small one.
cp "$root/updater/software/resources/settings_GUI.json" "$corpus/fuzz_settings_gui/shipped.json"
printf '{"labels":[{"id":"status_noDev","text":"x","position":{"x":1,"y":2}}],"circles":[{"name":"c","center":{"x":3,"y":4},"radius":5,"pen_width":1,"color":"#ff0000"}]}' \
  > "$corpus/fuzz_settings_gui/small.json"
ls "$corpus"/* | wc -l
