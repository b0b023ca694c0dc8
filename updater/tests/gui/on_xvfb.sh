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
# The server picks a free display itself and names it on the pipe once it listens, so
# tests running side by side never race for a number.
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 "${size}x24" -dpi 96 -nolisten tcp 3>"$dir/display" \
  >"$dir/xvfb.log" 2>&1 &
xvfb=$!
display=
read -r display <"$dir/display" || true
if [ -z "$display" ]; then
  echo "on_xvfb.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
rc=0
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@" || rc=$?
exit "$rc"
