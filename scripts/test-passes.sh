# shellcheck shell=bash disable=SC2154
# Sourced by scripts/test and scripts/stress-test, with $root set: the two builds the
# tests run in, and the test pass of each.

# The virtual X displays of the tests: a range of this run's own, clear of the displays of
# another suite and of an X user's.
first_display=$((1000 + ($$ % 100) * 32))
export UPDATER_TEST_DISPLAYS=${UPDATER_TEST_DISPLAYS:-$first_display-$((first_display + 31))}

# The plain build takes the package's hardening flags, so the tests run the code as shipped
# and the package check sees a hardened program. Without the file-prefix map, so that
# tests still find their data next to their sources.
plain_build() {
  "$root/scripts/build" "$root/build" -DUPDATER_WERROR=ON -DUPDATER_DPKG_BUILDFLAGS=ON \
    "-DUPDATER_DPKG_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath"
}

# plain_tests JOBS [ctest options...]: every test.
plain_tests() {
  local jobs=$1
  shift
  (cd "$root/build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" "$@")
}

# -O1 -g1 (line tables) is what the sanitizers need for their reports and builds a third faster.
sanitize_build() {
  "$root/scripts/build" "$root/build-sanitize" -DUPDATER_SANITIZE=ON -DUPDATER_WERROR=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
}

# sanitize_tests JOBS [ctest options...]: the cases that write at the unit's real pace and
# the package checks ran in the plain pass; here they would only add minutes of waiting.
sanitize_tests() {
  local jobs=$1
  shift
  (cd "$root/build-sanitize" &&
     QT_QPA_PLATFORM=offscreen \
     ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1} \
     UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
     ctest --output-on-failure -j "$jobs" -LE realistic -E '^(package_linux|bootstrap_dfu_util)$' "$@")
}
