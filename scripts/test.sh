#!/usr/bin/env bash
# Builds and runs everything CI checks, in named stages, after installing its own dependencies:
#   release         Release build with gcc and -Werror, and its tests
#   real-programs   git, curl, python3, Perl, pigz, binutils, PNG tools, PostgreSQL and rsync
#                   under the preloaded Release library, in each compression mode
#   python          the klex Python package built for each python3, CPython's zlib and gzip
#                   tests against it, and its own tests
#   release-clang   the same build and tests with clang
#   asan            AddressSanitizer + UndefinedBehaviorSanitizer build (gcc) and its tests
#   tsan            ThreadSanitizer build (clang) and its threads test
#   valgrind        valgrind's memcheck over the Release test programs and fuzz seeds
#   fuzz            every fuzz target (clang, libFuzzer) for a short run
# Each stage says when it starts and how long it took; a failing stage is named, and ends the run.
#   scripts/test.sh                     every stage
#   FUZZ_SECONDS=120 scripts/test.sh    a longer fuzzing stage
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
build_root=${BUILD_ROOT:-build}

# stage NAME COMMAND...: runs COMMAND as the stage NAME, timed.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== stage $name"
  if "$@"; then
    echo "== stage $name passed in $((SECONDS - start)) s"
  else
    echo "== stage $name FAILED after $((SECONDS - start)) s"
    exit 1
  fi
}

# build_and_test DIR CMAKE_ARGS...: configures DIR with the args, builds it and runs its tests.
build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKLEX_WERROR=ON "$@" &&
    cmake --build "$dir" -j "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" --no-tests=error
}

release_clang() { CC=clang CXX=clang++ build_and_test "$build_root/release-clang" -DCMAKE_BUILD_TYPE=Release; }

stage release build_and_test "$build_root/release" -DCMAKE_BUILD_TYPE=Release
stage real-programs bash scripts/real_programs.sh "$build_root/release"
stage python bash scripts/python_test.sh "$build_root/release"
stage release-clang release_clang
stage asan build_and_test "$build_root/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLEX_SANITIZE=ON
stage tsan env BUILD_ROOT="$build_root" bash scripts/tsan.sh
stage valgrind env BUILD_DIR="$build_root/release" bash scripts/valgrind.sh
stage fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
echo "== every stage passed in $SECONDS s"
