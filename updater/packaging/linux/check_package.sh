#!/usr/bin/env bash
# check_package.sh BUILD_DIR PACKAGING_DIR: builds the Debian package from a built
# tree into a temporary folder and checks its content, its desktop entry, its udev
# rule and lintian's verdict.
set -euo pipefail
build=$1
linux=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
deb=$(ls "$out"/kelvora-updater_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$out/files"
for f in /usr/bin/kelvora-updater \
         /usr/share/applications/kelvora-updater.desktop \
         /usr/share/icons/hicolor/scalable/apps/kelvora-updater.svg \
         /usr/share/icons/hicolor/48x48/apps/kelvora-updater.png \
         /usr/share/icons/hicolor/256x256/apps/kelvora-updater.png \
         /usr/lib/udev/rules.d/70-kelvora-updater.rules \
         /usr/share/doc/kelvora-updater/copyright; do
  grep -qxF "$f" "$out/files" || fail "package lacks $f"
done
echo "files: ok"

dpkg-deb -f "$deb" Depends | grep -q 'libqt5widgets5' || fail "Depends lacks the Qt widgets library"
echo "depends: $(dpkg-deb -f "$deb" Depends)"

mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
desktop-file-validate "$out/root/usr/share/applications/kelvora-updater.desktop" || fail "desktop entry"
grep -qx 'Name=Kelvora Firmware Upgrade Tool' "$out/root/usr/share/applications/kelvora-updater.desktop" \
  || fail "desktop entry name"
echo "desktop entry: ok"

"$linux/check_udev_rule.py" "$out/root/usr/lib/udev/rules.d/70-kelvora-updater.rules" || fail "udev rule"
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$out/root/usr/lib/udev/rules.d/70-kelvora-updater.rules" || fail "udevadm verify"
fi
echo "udev rule: ok"

lintian --no-tag-display-limit "$deb" > "$out/lintian.log" 2>&1 || true
cat "$out/lintian.log"
if grep -q '^E:' "$out/lintian.log"; then fail "lintian reports errors"; fi
echo "lintian: no errors"
