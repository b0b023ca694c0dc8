#!/usr/bin/env bash
# One upgrade cycle as bare dfu-util runs back to back: the baseline that the
# tool's cycle is measured against. Same commands and arguments as the tool:
# list, OTP read, information read, write, list until the unit is back, OTP
# read, information read, read-back, then the byte comparison.
# After each run it prints: START END STEP EXIT_CODE (seconds, wall clock).
# usage: plain_cycle.sh DFU_UTIL WORK_DIR FIRMWARE_BIN
set -u
export LC_ALL=C # decimal point of EPOCHREALTIME

if [ $# -ne 3 ]; then
  echo "usage: plain_cycle.sh DFU_UTIL WORK_DIR FIRMWARE_BIN" >&2
  exit 64
fi
dfu_util=$1 work=$2 firmware=$3
size=$(stat -c %s -- "$firmware") || exit 66
out="$work/plain_cycle.out"

run() {
  local step=$1 start rc
  shift
  start=$EPOCHREALTIME
  "$dfu_util" "$@" >"$out" 2>/dev/null
  rc=$?
  echo "$start $EPOCHREALTIME $step $rc"
  return $rc
}

listed() {
  run list -d 0483 -l && grep -q '^Found DFU: \[0483:df11\]' "$out"
}

# -U refuses to overwrite a file.
read_unit() {
  rm -f -- "$work/uploaded_OTP.bin" "$work/uploaded_FW_info.bin"
  run otp -d 0483 -a 2 -s 0x1FFF7800:512 -U "$work/uploaded_OTP.bin" || exit 1
  run info -d 0483 -a 0 -s 0x08000000:2048 -U "$work/uploaded_FW_info.bin" || exit 1
}

listed || { echo "plain_cycle: no unit listed" >&2; exit 1; }
read_unit
# The tool goes on whatever the write reports; the comparison decides.
run write -d 0483 -a 0 -s 0x08000000:leave -D "$firmware"
deadline=$(( ${EPOCHREALTIME%.*} + 30 ))
until listed; do
  if [ "${EPOCHREALTIME%.*}" -ge "$deadline" ]; then
    echo "plain_cycle: the unit did not come back within 30 s" >&2
    exit 1
  fi
done
read_unit
rm -f -- "$work/uploaded_FW.bin"
run readback -d 0483 -a 0 -s "0x08000000:$size" -U "$work/uploaded_FW.bin" || exit 1
cmp -s -- "$firmware" "$work/uploaded_FW.bin" || { echo "plain_cycle: read-back differs" >&2; exit 1; }
