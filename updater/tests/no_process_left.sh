#!/usr/bin/env bash
# no_process_left.sh RUNTIME_BASE: run by CTest after the tests. A process that a test
# started has its runtime folder below RUNTIME_BASE; one that still runs with no ctest above
# it has outlived its test. Each is given a few seconds to end (an orphaned write finishing),
# then named, killed, and the run fails.
set -u
base=$1

# The pids of such processes, one a line.
leftovers() {
  local file pid stat rest parent up comm
  # shellcheck disable=SC2013 # one path a line, without spaces
  for file in $(grep -lszF "XDG_RUNTIME_DIR=$base/" /proc/[0-9]*/environ); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    [ "${rest%% *}" = Z ] && continue
    # A process of a test that still runs (another ctest in this build) has ctest above it.
    up=$pid
    while [ -n "$up" ] && [ "$up" -gt 1 ]; do
      comm=$(cat "/proc/$up/comm" 2>/dev/null) || break
      [ "$comm" = ctest ] && continue 2
      stat=$(cat "/proc/$up/stat" 2>/dev/null) || break
      rest=${stat##*) }
      read -r _ parent _ <<<"$rest"
      up=$parent
    done
    echo "$pid"
  done
}

for _ in $(seq 100); do
  left=$(leftovers)
  [ -z "$left" ] && exit 0
  sleep 0.1
done
echo "processes that outlived their tests (killed now):"
for pid in $left; do
  echo "  $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
done
# shellcheck disable=SC2086
kill -KILL $left 2>/dev/null
exit 1
