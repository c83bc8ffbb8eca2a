#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer, ASan and UBSan (clang) and runs each in turn,
# starting from its seed corpus, for an equal share of the given total seconds.
#   scripts/fuzz.sh [TOTAL_SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-60}
shift || true
build="${BUILD_ROOT:-build}/fuzz"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKLEX_FUZZ=ON -DKLEX_SANITIZE=ON -DKLEX_BUILD_TESTS=ON >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do [[ -e $f ]] && targets+=("$(basename "$f" .cpp)"); done
fi
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
each=$(( total / ${#targets[@]} )); (( each < 5 )) && each=5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  [[ -d fuzz/corpus/$t ]] && cp -r "fuzz/corpus/$t/." "$work/$t/"
  echo "-- $t: ${each}s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$t" -max_total_time="$each" -rss_limit_mb=4096 -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/$t" 2>&1 | tail -n 12
  status=${PIPESTATUS[0]}
  if (( status != 0 )); then
    echo "fuzz target $t failed; artifacts:"; ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* 2>/dev/null || true
    for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do [[ -e $a ]] && { mkdir -p fuzz/findings; cp "$a" fuzz/findings/; }; done
    exit 1
  fi
done
echo "fuzzing: ${#targets[@]} targets passed"
