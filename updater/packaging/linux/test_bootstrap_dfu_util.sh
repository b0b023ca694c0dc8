#!/usr/bin/env bash
# test_bootstrap_dfu_util.sh BOOTSTRAP DFU_UTIL_DEB: how scripts/bootstrap obtains the pinned
# dfu-util when the machine's mirror has dropped its suite: the next apt source, a package
# placed by hand, and a clear stop when neither is there. Local file: repositories stand in
# for the mirror and the archive; nothing is installed.
set -euo pipefail
bootstrap=$1
real_deb=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A flat apt repository holding one package, as a suite of the Debian archive lays it out.
make_repo() {
  local dir=$1 deb=$2
  mkdir -p "$dir/pool" "$dir/dists/bullseye/main/binary-amd64"
  cp "$deb" "$dir/pool/dfu-util_0.9-1+b1_amd64.deb"
  (cd "$dir" && dpkg-scanpackages pool /dev/null >dists/bullseye/main/binary-amd64/Packages 2>/dev/null)
}
make_repo "$work/archive" "$real_deb"

# A package of the same name and version that is not the pinned one.
mkdir -p "$work/impostor/DEBIAN" "$work/impostor/usr/bin"
printf 'Package: dfu-util\nVersion: 0.9-1+b1\nArchitecture: amd64\nMaintainer: nobody <nobody@example.org>\nDescription: not the real one\n' \
  >"$work/impostor/DEBIAN/control"
printf '#!/bin/sh\necho impostor\n' >"$work/impostor/usr/bin/dfu-util"
chmod 755 "$work/impostor/usr/bin/dfu-util"
dpkg-deb -b "$work/impostor" "$work/impostor.deb" >/dev/null
make_repo "$work/tampered" "$work/impostor.deb"

missing_source="[trusted=yes] file:$work/no-such-mirror"
archive_source="[trusted=yes] file:$work/archive"
tampered_source="[trusted=yes] file:$work/tampered"
sha=$(sha256sum "$real_deb" | cut -d' ' -f1)

# run_case NAME SOURCES [PLACED_DEB]: runs bootstrap on a fresh cache; sets $rc, $log, $cache.
run_case() {
  local name=$1 sources=$2 placed=${3:-}
  cache="$work/cache-$name"
  log="$work/$name.log"
  mkdir -p "$cache"
  [ -z "$placed" ] || cp "$placed" "$cache/dfu-util_0.9-1+b1_amd64.deb"
  rc=0
  UPDATER_BOOTSTRAP_CACHE=$cache UPDATER_BOOTSTRAP_DFU_UTIL_SOURCES=$sources \
    "$bootstrap" run >"$log" 2>&1 || rc=$?
}
unpacked() { [ -x "$cache/dfu-util-0.9-1+b1/usr/bin/dfu-util" ] && cmp -s "$real_deb" "$cache/dfu-util-0.9-1+b1/dfu-util_0.9-1+b1_amd64.deb"; }
logged() { grep -qF -- "$1" "$log"; }

run_case mirror_dropped "$missing_source
$archive_source"
{ [ $rc -eq 0 ] && unpacked; } || fail "mirror without the suite: not fetched from the archive ($rc): $(tail -n 12 "$log")"

run_case nowhere "$missing_source
[trusted=yes] file:$work/no-such-archive"
[ $rc -ne 0 ] || fail "no source has it: bootstrap succeeded"
! unpacked || fail "no source has it: something was unpacked"
for text in "dfu-util 0.9-1+b1 (amd64, Debian bullseye) is missing" "$cache/dfu-util_0.9-1+b1_amd64.deb" "$sha" "no-such-archive"; do
  logged "$text" || fail "no source has it: the message lacks '$text': $(tail -n 12 "$log")"
done

run_case placed_by_hand "$missing_source" "$real_deb"
{ [ $rc -eq 0 ] && unpacked; } || fail "a package placed by hand was not used ($rc): $(tail -n 12 "$log")"

run_case placed_wrong "$missing_source
$archive_source" "$work/impostor.deb"
[ $rc -ne 0 ] || fail "a wrong package placed by hand was accepted"
[ ! -e "$cache/dfu-util-0.9-1+b1" ] || fail "a wrong package placed by hand was unpacked"
logged "SHA256" || fail "a wrong package placed by hand: the message does not name the SHA256: $(tail -n 12 "$log")"

run_case source_tampered "$tampered_source
$archive_source"
[ $rc -ne 0 ] || fail "a package with another SHA256 from an apt source was accepted"
[ ! -e "$cache/dfu-util-0.9-1+b1" ] || fail "a package with another SHA256 was unpacked"
logged "does not match $sha" || fail "a package with another SHA256: no SHA256 message: $(tail -n 12 "$log")"

[ $failures -eq 0 ] || exit 1
echo "bootstrap dfu-util: ok"
