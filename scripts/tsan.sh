#!/usr/bin/env bash
# Builds the libraries and the tests with ThreadSanitizer (clang) and runs the threads tests:
# libquor's worker pool (worker_pool_test), compression and decompression with workers
# (quor_compress_workers_test, quor_decompress_workers_test, klex_workers_test), many libklex
# streams, files and one-shot calls on many threads at once (threads_test). Any report of a
# race fails the run.
#   scripts/tsan.sh                 the tests labelled threads: every test of a program that
#                                   starts threads or asks for workers, and the command-line
#                                   classes that pass -T (tests/CMakeLists.txt, tests/cli.cmake)
#   scripts/tsan.sh 'WorkerPool|Split'  the tests whose CTest names match the pattern
# BUILD_DIR chooses the build folder (default build/tsan, or $BUILD_ROOT/tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# > 0)); then select_tests=(-R "$1"); else select_tests=(-L threads); fi
build="${BUILD_DIR:-${BUILD_ROOT:-build}/tsan}"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLEX_TSAN=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$build" "${select_tests[@]}" --output-on-failure --no-tests=error -j "${JOBS:-$(nproc)}"
echo "tsan: no race reported"
