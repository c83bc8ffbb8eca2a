#!/usr/bin/env bash
# Whole-process coding on several threads, both ways, at level 6, for each thread count, on one
# input, in the same run:
#   compression    `klex -c -T N` against `pigz -p N -c`;
#   decompression  `klex -d -T N` of klex's file against `klex -d -T 1`, `gzip -dc` and
#                  `pigz -dc` of pigz's file (pigz decodes on one thread, with helpers for
#                  reading, writing and the check);
#   the machine    N copies of `klex -T 1` run at once, both ways: N times the time of one
#                  copy over the time of the N is how much faster N threads could go at best
#                  here and now (machine_xN). These machines are shared: it is often far below N.
#   bench/threads_cli.sh KLEX INPUT [ROUNDS] [COUNTS]
# INPUT is any file (bench/build_large_input.sh builds the usual one); ROUNDS defaults to 3,
# COUNTS to "1 2 4 8". Each round runs every command once, the tools side by side for each
# count, and the best wall time of each over the rounds is kept: the machine is shared, and the
# minimum is the figure least disturbed by other load. klex's output must be the same bytes for
# every count, and must decompress to the input on every count.
set -euo pipefail

klex=$(realpath "$1")
input=$2
rounds=${3:-3}
counts=(${4:-1 2 4 8})
command -v pigz > /dev/null || { echo "pigz is not installed" >&2; exit 1; }
command -v gzip > /dev/null || { echo "gzip is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The outputs, once per count: sizes, and the check that klex writes the same bytes throughout.
for n in "${counts[@]}"; do
  "$klex" -c -6 -T "$n" "$input" > "$work/klex.$n"
  pigz -6 -p "$n" -c "$input" > "$work/pigz.$n"
  cmp -s "$work/klex.$n" "$work/klex.${counts[0]}" || { echo "klex -T $n wrote other bytes" >&2; exit 1; }
done
packed=$work/klex.${counts[0]}
for n in 1 "${counts[@]}"; do
  "$klex" -d -T "$n" -c "$packed" | cmp -s - "$input" || { echo "klex -d -T $n does not give the input back" >&2; exit 1; }
done

source "$(dirname "$0")/support/best_time.sh"

for ((round = 1; round <= rounds; round++)); do
  measure_copies "copies.1" 1 "$klex" -c -6 -T 1 "$input"
  for n in "${counts[@]}"; do
    measure "klex.$n" "$klex" -c -6 -T "$n" "$input"
    measure "pigz.$n" pigz -6 -p "$n" -c "$input"
    measure_copies "copies.$n" "$n" "$klex" -c -6 -T 1 "$input"
  done
  measure "dklex.1" "$klex" -d -T 1 -c "$packed"
  measure_copies "dcopies.1" 1 "$klex" -d -T 1 -c "$packed"
  for n in "${counts[@]}"; do
    measure "dklex.$n" "$klex" -d -T "$n" -c "$packed"
    measure_copies "dcopies.$n" "$n" "$klex" -d -T 1 -c "$packed"
  done
  measure "gzip.d" gzip -dc "$work/pigz.${counts[0]}"
  measure "pigz.d" pigz -dc "$work/pigz.${counts[0]}"
done

size=$(stat -c %s "$input")
echo "input: $input, $size bytes; $(nproc) online processors; best of $rounds rounds, wall time"
echo "compression:"
printf '%-3s %9s %9s %11s %11s %11s %12s %12s\n' N klex_s pigz_s pigz/klex klex_x1/xN machine_xN klex_bytes pigz_bytes
for n in "${counts[@]}"; do
  awk -v n="$n" -v k="${best[klex.$n]}" -v p="${best[pigz.$n]}" -v k1="${best[klex.${counts[0]}]}" \
      -v c1="${best[copies.1]}" -v c="${best[copies.$n]}" \
      -v kb="$(stat -c %s "$work/klex.$n")" -v pb="$(stat -c %s "$work/pigz.$n")" \
      'BEGIN { printf "%-3s %9.3f %9.3f %11.2f %11.2f %11.2f %12d %12d\n",
                      n, k / 1e6, p / 1e6, p / k, k1 / k, n * c1 / c, kb, pb }'
done
echo "decompression (klex -d -T N of klex's file; gzip -dc and pigz -dc of pigz's):"
printf '%-3s %9s %11s %11s %11s %11s\n' N klex_s klex_T1/TN machine_xN gzip/klex pigz/klex
for n in "${counts[@]}"; do
  awk -v n="$n" -v k="${best[dklex.$n]}" -v k1="${best[dklex.1]}" -v g="${best[gzip.d]}" -v p="${best[pigz.d]}" \
      -v c1="${best[dcopies.1]}" -v c="${best[dcopies.$n]}" \
      'BEGIN { printf "%-3s %9.3f %11.2f %11.2f %11.2f %11.2f\n", n, k / 1e6, k1 / k, n * c1 / c, g / k, p / k }'
done
awk -v g="${best[gzip.d]}" -v p="${best[pigz.d]}" 'BEGIN { printf "gzip -dc %.3f s, pigz -dc %.3f s\n", g / 1e6, p / 1e6 }'
