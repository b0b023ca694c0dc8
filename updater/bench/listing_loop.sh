#!/usr/bin/env bash
# The floor for the tool's idle cost: the same dfu-util listing the tool runs
# while it waits for a unit, in a shell loop with the same pause between runs.
# The pause is bash's own timed read, so the loop starts no process but dfu-util.
# At the end it prints: LISTINGS ELAPSED_SECONDS
# usage: listing_loop.sh DFU_UTIL SECONDS PAUSE_MS
set -u
export LC_ALL=C # decimal point of EPOCHREALTIME

if [ $# -ne 3 ]; then
  echo "usage: listing_loop.sh DFU_UTIL SECONDS PAUSE_MS" >&2
  exit 64
fi
dfu_util=$1 seconds=$2 pause_ms=$3
case $seconds$pause_ms in
  *[!0-9]*) echo "listing_loop: SECONDS and PAUSE_MS are whole numbers" >&2; exit 64 ;;
esac
pause=$(printf '%d.%03d' $((pause_ms / 1000)) $((pause_ms % 1000)))

# A pipe nobody writes to: reading it times out after the pause.
exec {never}<> <(:)
now_us() { local t=$EPOCHREALTIME; echo $(( ${t/./} )); }
start=$(now_us)
deadline=$(( start + seconds * 1000000 ))
listings=0
while now=$EPOCHREALTIME; [ $(( ${now/./} )) -lt "$deadline" ]; do
  "$dfu_util" -d 0483 -l >/dev/null 2>&1
  listings=$((listings + 1))
  read -r -t "$pause" -u "$never" _
done
elapsed=$(( ($(now_us) - start) / 1000 ))
printf '%d %d.%03d\n' "$listings" $((elapsed / 1000)) $((elapsed % 1000))
