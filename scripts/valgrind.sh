#!/usr/bin/env bash
# Runs valgrind's memcheck over the Release test suite: every GoogleTest program, and every fuzz
# target over its seed corpus. Any invalid access, use of uninitialised memory or definite leak
# fails the run; each program's report is kept in the build's valgrind/ folder.
#   scripts/valgrind.sh               every program
#   scripts/valgrind.sh failure threads  programs whose names contain one of the words
# BUILD_DIR chooses the build folder (default build/release, or $BUILD_ROOT/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-${BUILD_ROOT:-build}/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
logs="$build/valgrind"
rm -rf "$logs" && mkdir -p "$logs"

# ISA-L's hand-written match finders branch on hash-table entries that were never written (the
# entries only propose matches; every test decodes what was compressed), so memcheck's reports
# from inside libisal are suppressed.
cat > "$logs/suppressions" <<'SUPPRESSIONS'
{
   isal-match-finder-reads-unwritten-hash-entries
   Memcheck:Cond
   obj:*/libisal.so*
}
{
   isal-match-finder-reads-unwritten-hash-entries-value
   Memcheck:Value8
   obj:*/libisal.so*
}
SUPPRESSIONS

programs=()
for p in "$build"/tests/*_test "$build"/fuzz/*_fuzz; do
  [[ -x $p ]] || continue
  if (($# > 0)); then
    keep=0
    for word in "$@"; do [[ $(basename "$p") == *"$word"* ]] && keep=1; done
    ((keep)) || continue
  fi
  programs+=("$p")
done
((${#programs[@]} > 0)) || { echo "no test programs in $build"; exit 1; }

run_one() {
  local program=$1 logs=$2 name args=()
  name=$(basename "$program")
  [[ $name == *_fuzz ]] && args=("fuzz/corpus/$name")
  if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
       --errors-for-leak-kinds=definite,indirect --track-origins=yes --num-callers=30 \
       --suppressions="$logs/suppressions" \
       --log-file="$logs/$name.log" "$program" "${args[@]}" >"$logs/$name.out" 2>&1; then
    echo "ok     $name"
  else
    echo "FAILED $name (exit $?): $logs/$name.log"
    return 1
  fi
}
export -f run_one

status=0
printf '%s\n' "${programs[@]}" | xargs -P "${JOBS:-4}" -I{} bash -c 'run_one "$1" "$2"' _ {} "$logs" || status=1
grep -h 'ERROR SUMMARY' "$logs"/*.log | sort | uniq -c
exit $status
