#!/usr/bin/env bash
# Builds and runs everything CI checks: a Release build with -Werror and its tests, an
# AddressSanitizer + UndefinedBehaviorSanitizer build and its tests, a ThreadSanitizer build
# and its threads test, valgrind's memcheck over the Release test programs, then every fuzz
# target for a short run. Installs its own dependencies
# first.
#   scripts/test.sh            all three stages
#   FUZZ_SECONDS=120 scripts/test.sh   a longer fuzzing stage
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
build_root=${BUILD_ROOT:-build}

echo "== Release build and tests"
cmake -S . -B "$build_root/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLEX_WERROR=ON
cmake --build "$build_root/release" -j "$jobs"
ctest --test-dir "$build_root/release" --output-on-failure -j "$jobs" --no-tests=error

echo "== Real programs under the preloaded library"
bash scripts/real_programs.sh "$build_root/release"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B "$build_root/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLEX_WERROR=ON -DKLEX_SANITIZE=ON
cmake --build "$build_root/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build_root/asan" --output-on-failure -j "$jobs" --no-tests=error

echo "== ThreadSanitizer build: many threads with streams and files of both kinds"
BUILD_ROOT="$build_root" bash scripts/tsan.sh

echo "== valgrind memcheck over the Release test programs and fuzz seeds"
BUILD_DIR="$build_root/release" bash scripts/valgrind.sh

echo "== Fuzz targets"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
