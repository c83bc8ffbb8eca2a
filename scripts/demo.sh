#!/usr/bin/env bash
# The main job: builds klex (in build/demo, dependencies installed first) and shows it on a set
# of files: compressed with klex and with gzip side by side, a round trip checked, and a Python
# program using the zlib module run on libklex with `klex run`.
#   scripts/demo.sh [CORPUS_DIR]
# The files are those of CORPUS_DIR (or $KLEX_CORPUS_DIR) when given, for example the benchmark
# corpus; else the test corpus the project generates (prose, a play, a poem, HTML, URLs,
# protocol-buffer records, a binary table, a PDF and incompressible image bytes). Two files that
# every Debian system has join them: the GPL's text and the bash binary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
corpus_arg=${1:-${KLEX_CORPUS_DIR:-}}

bash scripts/install-deps.sh
jobs=$(nproc)
((jobs > 8)) && jobs=8
echo "== Building klex in build/demo"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLEX_BUILD_TESTS=OFF > /dev/null
cmake --build build/demo -j "$jobs" > /dev/null
klex=$root/build/demo/klex
"$klex" --version | head -n 1

if [[ -n $corpus_arg ]]; then
  corpus=$(realpath "$corpus_arg")
else
  # The same generator the tests use writes the files; it is one source file of plain C++.
  corpus=$root/build/demo/test-corpus
  "${CXX:-c++}" -std=c++20 -O2 -o "$root/build/demo/make_test_corpus" tests/support/make_test_corpus.cpp
  "$root/build/demo/make_test_corpus" "$corpus"
fi

work=$(mktemp -d "$root/build/demo/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir "$data" "$work/klex" "$work/gzip"
find "$corpus" -maxdepth 1 -type f ! -name README.md -exec cp -t "$data" {} +
for system_file in /usr/share/common-licenses/GPL-3 /bin/bash; do
  [[ -f $system_file ]] && cp "$system_file" "$data/"
done
mapfile -t names < <(find "$data" -maxdepth 1 -type f -printf '%f\n' | sort)
for name in "${names[@]}"; do
  cp "$data/$name" "$work/klex/"
  cp "$data/$name" "$work/gzip/"
done

now() { date +%s%N; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }
# timed VARIABLE DIR COMMAND...: runs COMMAND in DIR and stores its time in ns.
timed() {
  local -n result=$1
  local dir=$2 start
  shift 2
  start=$(now)
  (cd "$dir" && "$@")
  result=$(($(now) - start))
}

echo
echo "== ${#names[@]} files from $corpus and the system, default levels: klex (QUOR) and gzip -6"
timed klex_c "$work/klex" "$klex" -k "${names[@]}"
timed gzip_c "$work/gzip" gzip -6 -k "${names[@]}"
printf '%-16s %10s %12s %12s\n' "file" "size" "klex .quor" "gzip -6 .gz"
total=0 total_klex=0 total_gzip=0
for name in "${names[@]}"; do
  size=$(stat -c %s "$data/$name")
  quor=$(stat -c %s "$work/klex/$name.quor")
  gz=$(stat -c %s "$work/gzip/$name.gz")
  printf '%-16s %10d %12d %12d\n' "$name" "$size" "$quor" "$gz"
  total=$((total + size)) total_klex=$((total_klex + quor)) total_gzip=$((total_gzip + gz))
done
printf '%-16s %10d %12d %12d\n' "total" "$total" "$total_klex" "$total_gzip"

for name in "${names[@]}"; do rm "$work/klex/$name" "$work/gzip/$name"; done
timed klex_d "$work/klex" "$klex" -d "${names[@]/%/.quor}"
timed gzip_d "$work/gzip" gzip -d "${names[@]/%/.gz}"
printf '%-16s %10s %12s %12s\n' "time (ms)" "" "klex" "gzip"
printf '%-16s %10s %12s %12s\n' "compress" "" "$(ms "$klex_c")" "$(ms "$gzip_c")"
printf '%-16s %10s %12s %12s\n' "decompress" "" "$(ms "$klex_d")" "$(ms "$gzip_d")"
echo "(whole processes on small files: start-up counts; bench/cli_bench.sh measures a large input)"

echo
echo "== Round trip"
for name in "${names[@]}"; do
  cmp -s "$data/$name" "$work/klex/$name" || { echo "MISMATCH: $name"; exit 1; }
done
echo "all ${#names[@]} files decompressed by klex -d are identical to the originals"
"$klex" -c < "$work/klex/alice29.txt" > "$work/mixed.quor"
gzip -c "$data/html" >> "$work/mixed.quor"
"$klex" -t "$work/mixed.quor" && echo "a file of a QUOR frame followed by a gzip member passes klex -t"
"$klex" -c "$data/lcet10.txt" > "$work/lcet10.txt.quor"
gzip -c "$data/lcet10.txt" > "$work/lcet10.txt.gz"

echo
echo "== A Python zlib program run with 'klex run --compress=quor' (its zlib.compress writes QUOR frames)"
"$klex" run --compress=quor -- python3 scripts/demo_zlib_client.py "$data/alice29.txt" "$data/urls.10K" \
  -- "$work/lcet10.txt.quor" "$work/lcet10.txt.gz"
echo "The same program without klex (the system zlib):"
python3 scripts/demo_zlib_client.py "$data/alice29.txt"
