#!/usr/bin/env bash
# gzip output and input of the klex command against pigz and gzip, as ratios of times measured
# in the same run: `klex --gzip -T N` against `pigz -p N` (time and size), and `klex -d` of a
# `gzip -6` file against `pigz -d` and `gzip -d`.
#   bench/gzip_cli_bench.sh KLEX INPUT [THREADS] [ROUNDS]
# INPUT is any large file; when it does not exist, build_large_input.sh makes it (the same
# bytes on every run on a machine). Its compressed forms are written beside it. The best time of
# each command over the rounds is kept.
set -euo pipefail

klex=$(realpath "$1")
input=$2
threads=${3:-8}
rounds=${4:-5}
command -v pigz >/dev/null || { echo "pigz is needed (scripts/install-deps.sh)"; exit 1; }
[[ -s $input ]] || sh "$(dirname "$0")/build_large_input.sh" "$input"
gzip -6 -c "$input" > "$input.gz"
"$klex" --gzip -6 -T "$threads" -c "$input" > "$input.klex.gz"
pigz -6 -p "$threads" -c "$input" > "$input.pigz.gz"
cmp <(gzip -dc "$input.klex.gz") "$input"

source "$(dirname "$0")/support/best_time.sh"

for ((round = 1; round <= rounds; round++)); do
  measure pigz_c   pigz -6 -p "$threads" -c "$input"
  measure klex_c   "$klex" --gzip -6 -T "$threads" -c "$input"
  measure gzip_dc  gzip -dc "$input.gz"
  measure pigz_dc  pigz -dc "$input.gz"
  measure klex_dc  "$klex" -dc "$input.gz"
done

klex_size=$(stat -c %s "$input.klex.gz")
pigz_size=$(stat -c %s "$input.pigz.gz")
echo
echo "input: $input, $(stat -c %s "$input") bytes; best of $rounds rounds, $threads threads"
# One line a comparison: the peer's best time, klex's, and the peer's over klex's (>= 1: met).
awk -v t="$threads" -v pc="${best[pigz_c]}" -v kc="${best[klex_c]}" -v gd="${best[gzip_dc]}" \
    -v pd="${best[pigz_dc]}" -v kd="${best[klex_dc]}" -v ks="$klex_size" -v ps="$pigz_size" '
  function line(label, peer, ours) {
    printf "%-40s %8.3f s %8.3f s %6.2fx %s\n", label, peer / 1e6, ours / 1e6, peer / ours,
           (peer >= ours ? "(met)" : "(MISSED)")
  }
  BEGIN {
    printf "klex --gzip -6 output %d bytes, pigz -6 output %d bytes (%+.3f%%)\n", ks, ps, (ks / ps - 1) * 100
    line("klex --gzip -T " t " vs pigz -p " t, pc, kc)
    line("klex -d vs pigz -d (gzip -6 file)", pd, kd)
    line("klex -d vs gzip -d (gzip -6 file)", gd, kd)
  }'
