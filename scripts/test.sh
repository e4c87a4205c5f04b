#!/usr/bin/env bash
# Builds and runs the whole test suite: the optimised build, the sanitizer build, the process
# tests once more under valgrind's memcheck, and every fuzz target for a bounded time
# (DCC_FUZZ_SECONDS, default 30). The transfer past 4 GiB is separate: bench/large_transfer.sh.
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

echo "== process tests under valgrind memcheck"
DCC_PROGRAM_WRAPPER="valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
--errors-for-leak-kinds=definite -q" ctest --preset ci -L process

echo "== fuzzing"
bash scripts/fuzz.sh "${DCC_FUZZ_SECONDS:-30}"
