#!/usr/bin/env bash
# check_package.sh BUILD_DIR PACKAGING_DIR HARDENED: builds the Debian package
# from a built tree and checks its content, its description, its desktop entry, its udev
# rule, lintian's verdict (pedantic, with the informational tags), and that the installed
# layout runs in simulator mode with the simulator it carries. HARDENED (ON/OFF) says
# whether the build used dpkg-buildflags; only then can the hardening tags be judged.
set -euo pipefail
build=$1
linux=$2
hardened=${3:-OFF}
# Below the build tree rather than /tmp: the simulator refuses a directory others may write.
out=$(mktemp -d "$build/package-check.XXXXXX")
prog_pid=
cleanup() {
  if [ -n "$prog_pid" ]; then kill "$prog_pid" 2>/dev/null || true; wait "$prog_pid" 2>/dev/null || true; fi
  rm -rf "$out"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Whether text $1 holds $2. Not `… | grep -q`: grep leaves at the first match and, under
# pipefail, the writer's SIGPIPE would fail a check whose text is there.
holds() { [[ $1 == *"$2"* ]]; }
man_page() { zcat "$1" | sed 's/\\-/-/g'; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
deb=$(ls "$out"/kelvora-updater_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$out/files"
sim=/usr/lib/kelvora-updater/simulator
expected=(/usr/bin/kelvora-updater
          /usr/share/applications/kelvora-updater.desktop
          /usr/share/metainfo/com.kelvora.updater.metainfo.xml
          /usr/share/icons/hicolor/scalable/apps/kelvora-updater.svg
          /usr/share/icons/hicolor/48x48/apps/kelvora-updater.png
          /usr/share/icons/hicolor/256x256/apps/kelvora-updater.png
          /usr/lib/udev/rules.d/70-kelvora-updater.rules
          /usr/share/man/man1/kelvora-updater.1.gz
          /usr/share/doc/kelvora-updater/copyright
          "$sim/dfu-util_simulator.sh"
          "$sim/configs/needs_upgrade.conf"
          "$sim/configs/up_to_date.conf")
# Whatever the build stages for simulator mode is installed as it is.
[ -d "$build/simulator" ] || fail "the build has not staged simulator mode in $build/simulator"
while IFS= read -r f; do expected+=("$sim/${f#./}"); done < <(cd "$build/simulator" && find . \( -type f -o -type l \) ! -name ".*")
if [ -e "$build/kelvora-updater-cli" ]; then
  expected+=(/usr/bin/kelvora-updater-cli /usr/share/man/man1/kelvora-updater-cli.1.gz
             /usr/share/kelvora-updater/kelvora-updater-cli.schema.json)
fi
for f in "${expected[@]}"; do
  grep -qxF "$f" "$out/files" || fail "package lacks $f"
done
echo "files: ok (${#expected[@]} checked)"

depends=$(dpkg-deb -f "$deb" Depends)
holds "$depends" libqt5widgets5 || fail "Depends lacks the Qt widgets library"
echo "depends: $depends"
# libpq is loaded only for a shared history, so it is recommended, not linked.
recommends=$(dpkg-deb -f "$deb" Recommends)
holds "$recommends" libpq5 || fail "Recommends lacks libpq5, which a shared history loads"
! holds "$depends" libpq5 || fail "Depends holds libpq5, which only a shared history needs"
echo "recommends: $recommends"

# The long description as dpkg shows it: one leading space, " ." between paragraphs;
# two spaces would show the line verbatim.
dpkg-deb -f "$deb" Description > "$out/description"
tail -n +2 "$out/description" > "$out/long"
[ -s "$out/long" ] || fail "the description has no long part"
if grep -n -v -e '^ [^ ]' -e '^ \.$' "$out/long"; then fail "description lines above are not formatted for dpkg"; fi
grep -qx ' \.' "$out/long" || fail "the description has no paragraph break"
echo "description: ok"

mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
root=$out/root
# A start without a shared history loads none of libpq's twenty libraries.
for f in "$root/usr/bin/kelvora-updater" "$root/usr/bin/kelvora-updater-cli"; do
  [ -e "$f" ] || continue
  needed=$(readelf -d "$f")
  ! holds "$needed" libpq || fail "$f links libpq"
done
echo "libpq: loaded at need only"
desktop-file-validate "$root/usr/share/applications/kelvora-updater.desktop" || fail "desktop entry"
grep -qx 'Name=Kelvora Firmware Upgrade Tool' "$root/usr/share/applications/kelvora-updater.desktop" \
  || fail "desktop entry name"
echo "desktop entry: ok"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/com.kelvora.updater.metainfo.xml" \
  || fail "AppStream metainfo"

"$linux/check_udev_rule.py" "$root/usr/lib/udev/rules.d/70-kelvora-updater.rules" || fail "udev rule"
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$root/usr/lib/udev/rules.d/70-kelvora-updater.rules" || fail "udevadm verify"
fi
echo "udev rule: ok"

[ -x "$root$sim/dfu-util_simulator.sh" ] || fail "the simulator script is not executable"
holds "$(man_page "$root/usr/share/man/man1/kelvora-updater.1.gz")" "$sim/configs/" \
  || fail "the man page does not say where the simulator's configurations are"
echo "simulator files: ok"

# One pedantic run with the informational tags covers the plain run's tags too. Its
# temporary files (which it leaves behind) go with the check's folder.
mkdir "$out/lintian-tmp"
TMPDIR=$out/lintian-tmp lintian --pedantic --display-info --tag-display-limit 0 "$deb" > "$out/lintian.log" 2>&1 || true
grep -v -e '^running with root privileges' "$out/lintian.log" || true
if grep -E '^(E|W):' "$out/lintian.log"; then fail "lintian reports the errors or warnings above"; fi
if grep -E '^[A-Z]: [^ ]+: [^ ]*(copyright|dep5|license)' "$out/lintian.log"; then
  fail "lintian reports the copyright tags above"
fi
if [ "$hardened" = ON ]; then
  if grep -E '^[A-Z]: [^ ]+: hardening-' "$out/lintian.log"; then fail "lintian reports the hardening tags above"; fi
  echo "lintian: no errors, warnings, copyright or hardening tags"
else
  echo "lintian: no errors, warnings or copyright tags; hardening not judged (this build does not use dpkg-buildflags: -DUPDATER_DPKG_BUILDFLAGS=ON)"
fi

# The installed layout: the program finds the simulator it carries, next to itself, and
# verifies a simulated unit that already runs the carried firmware.
# The simulator makes its state folder itself; it refuses one it did not make.
state=$out/simulator-state
export DFU_UTIL_SIMULATOR_STATE=$state XDG_RUNTIME_DIR=$out QT_QPA_PLATFORM=offscreen
"$root$sim/dfu-util_simulator.sh" --dfu-util-command setup_prepared_config up_to_date >"$out/setup.log" 2>&1 \
  || { cat "$out/setup.log"; fail "the installed simulator cannot prepare a configuration"; }
# The icon theme holds the installed icon where the desktop looks for it.
XDG_DATA_DIRS=$root/usr/share "$root/usr/bin/kelvora-updater" -s -v >"$out/program.log" 2>&1 &
prog_pid=$!
deadline=$((SECONDS + 120))
until grep -q 'entered B6' "$out/program.log"; do
  if ! kill -0 "$prog_pid" 2>/dev/null; then cat "$out/program.log"; fail "the installed program ended early"; fi
  [ $SECONDS -lt $deadline ] || { tail -n 40 "$out/program.log"; fail "the installed program did not verify the simulated unit in 120 s"; }
  sleep 0.5
done
kill "$prog_pid"
wait "$prog_pid" 2>/dev/null || true
prog_pid=
grep -qF "\"$root$sim/dfu-util_simulator.sh\"" "$out/program.log" \
  || { head -n 30 "$out/program.log"; fail "the installed program does not use $root$sim/dfu-util_simulator.sh"; }
if grep 'dfu-util_simulator.sh' "$out/program.log" | grep -vF "$root$sim/dfu-util_simulator.sh"; then
  fail "the installed program runs a simulator script outside its installed tree (lines above)"
fi
if grep -F 'No icon kelvora-updater' "$out/program.log"; then
  fail "the installed program does not find its icon in $root/usr/share/icons"
fi
echo "installed layout: ok (simulator mode ran $root$sim/dfu-util_simulator.sh and verified the unit; the window has the theme's icon)"

if [ -x "$root/usr/bin/kelvora-updater-cli" ]; then
  holds "$("$root/usr/bin/kelvora-updater-cli" --help)" "$sim/configs/" \
    || fail "kelvora-updater-cli --help does not say where the simulator's configurations are"
  holds "$(man_page "$root/usr/share/man/man1/kelvora-updater-cli.1.gz")" "$sim/configs/" \
    || fail "the man page of kelvora-updater-cli does not say where the simulator's configurations are"
  # A whole simulated upgrade: write, restart, read-back and comparison.
  rc=0
  DFU_UTIL_SIMULATOR_CONFIG=needs_upgrade timeout 300 \
    "$root/usr/bin/kelvora-updater-cli" --simulator --verbose upgrade --yes >"$out/cli.log" 2>&1 || rc=$?
  [ $rc -eq 0 ] || { tail -n 40 "$out/cli.log"; fail "the installed kelvora-updater-cli did not upgrade the simulated unit (exit $rc)"; }
  grep -qF "\"$root$sim/dfu-util_simulator.sh\"" "$out/cli.log" \
    || fail "the installed kelvora-updater-cli does not use $root$sim/dfu-util_simulator.sh"
  if grep 'dfu-util_simulator.sh' "$out/cli.log" | grep -vF "$root$sim/dfu-util_simulator.sh"; then
    fail "the installed kelvora-updater-cli runs a simulator script outside its installed tree (lines above)"
  fi
  echo "installed command-line front end: ok (a simulated upgrade to its end)"
fi
