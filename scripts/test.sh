#!/usr/bin/env bash
# Builds and runs the whole test suite: the optimised build, the sanitizer build, the unit and
# process tests with clang on libstdc++ and on libc++, the process tests once more under
# valgrind's memcheck, every fuzz target for a bounded time (DCC_FUZZ_SECONDS, default 30), and
# the Debian package checks, which install the package on this machine and remove it again.
# The transfer past 4 GiB is separate: bench/large_transfer.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh  # as root: whatever a fresh machine lacks
jobs=$(nproc 2>/dev/null || echo 2)

for preset in ci asan; do
  echo "== $preset build and tests"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset"
done

for preset in clang clang-libcxx; do
  echo "== $preset build, unit and process tests"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" -L 'unit|process'
done

echo "== process tests under valgrind memcheck"
DCC_PROGRAM_WRAPPER="valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
--errors-for-leak-kinds=definite -q" ctest --preset ci -L process

echo "== fuzzing"
bash scripts/fuzz.sh "${DCC_FUZZ_SECONDS:-30}"

echo "== Debian package: build, lintian, hardening-check, autopkgtest"
bash tests/ship_test.sh debian "$PWD" build/ci
