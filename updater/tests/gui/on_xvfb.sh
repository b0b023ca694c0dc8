#!/bin/sh
# on_xvfb.sh WIDTHxHEIGHT PROGRAM [ARGS...]: runs PROGRAM on a virtual X display of its own
# (96 DPI, no window manager) and ends the display afterwards. Exit code 77 (skipped) when
# Xvfb is not installed.
set -eu
size=$1
shift
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "on_xvfb.sh: Xvfb is not installed (scripts/bootstrap test installs it)" >&2
  exit 77
fi
dir=$(mktemp -d)
xvfb=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
# The server names its display on the pipe once it listens, so tests running side by side
# never race for a number. Without UPDATER_TEST_DISPLAYS it picks a free one itself; with
# UPDATER_TEST_DISPLAYS=FIRST-LAST it takes one of those, so that a suite stays clear of
# the displays of another suite or another X user.
mkfifo "$dir/display"
display=
start_xvfb() { # [:NUMBER]
  Xvfb "$@" -displayfd 3 -screen 0 "${size}x24" -dpi 96 -nolisten tcp 3>"$dir/display" \
    >"$dir/xvfb.log" 2>&1 &
  xvfb=$!
  read -r display <"$dir/display" || true
  if [ -z "$display" ]; then
    wait "$xvfb" 2>/dev/null || true
    xvfb=
  fi
}
if [ -n "${UPDATER_TEST_DISPLAYS:-}" ]; then
  first=${UPDATER_TEST_DISPLAYS%-*}
  last=${UPDATER_TEST_DISPLAYS#*-}
  count=$((last - first + 1))
  # Side by side, the tests of one suite start at different numbers of its range.
  offset=$(($$ % count))
  for i in $(seq 0 $((count - 1))); do
    start_xvfb ":$((first + (offset + i) % count))"
    [ -n "$display" ] && break
  done
else
  start_xvfb
fi
if [ -z "$display" ]; then
  echo "on_xvfb.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
rc=0
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@" || rc=$?
exit "$rc"
