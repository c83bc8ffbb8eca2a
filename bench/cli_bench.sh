#!/usr/bin/env bash
# Whole-process speed of the klex command against gzip on one larger input, as ratios of
# times measured in the same run.
#   bench/cli_bench.sh KLEX DATA_DIR [CORPUS_DIR] [ROUNDS]
# DATA_DIR receives the input (a tar of /usr/include and the corpus when there is one, built
# reproducibly) and its compressed forms. Each round runs every command once, peers side by
# side, and the best time of each over the rounds is kept: the machine is shared, and the
# minimum is the figure least disturbed by other load.
set -euo pipefail

klex=$(realpath "$1")
data_dir=$2
corpus_dir=${3:-$(dirname "$0")/../../shared/corpus}
rounds=${4:-5}

mkdir -p "$data_dir"
input=$data_dir/large.tar
if [[ ! -s $input ]]; then
  echo "building $input"
  corpus_part=()
  if [[ -d $corpus_dir ]]; then
    corpus_part=(-C "$(realpath "$corpus_dir")/.." "$(basename "$(realpath "$corpus_dir")")")
  else
    echo "no corpus at $corpus_dir: the input is /usr/include alone"
  fi
  tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$input.tmp" \
      -C / usr/include "${corpus_part[@]}"
  mv "$input.tmp" "$input"
fi
"$klex" -c "$input" > "$input.quor"
gzip -6 -c "$input" > "$input.gz"

source "$(dirname "$0")/support/best_time.sh"

for ((round = 1; round <= rounds; round++)); do
  measure gzip_c      gzip -6 -c "$input"
  measure klex_c      "$klex" -c "$input"
  measure gzip_dc     gzip -dc "$input.gz"
  measure klex_dc     "$klex" -dc "$input.quor"
  measure klex_gzip_c "$klex" --gzip -6 -c "$input"
  measure klex_dc_gz  "$klex" -dc "$input.gz"
done

seconds() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# verdict PEER OURS MINIMUM_SPEEDUP
verdict() { awk -v a="$1" -v b="$2" -v m="$3" 'BEGIN { print (a / b >= m ? "met" : "MISSED") }'; }

size=$(stat -c %s "$input")
echo
echo "input: $input, $size bytes; best of $rounds rounds"
echo "QUOR output $(stat -c %s "$input.quor") bytes, gzip -6 output $(stat -c %s "$input.gz") bytes"
printf '%-34s %9s %9s %8s  %s\n' "comparison" "peer s" "klex s" "speedup" "target"
row() { # LABEL PEER OURS MINIMUM TARGET_TEXT
  printf '%-34s %9s %9s %7sx  %s (%s)\n' "$1" "$(seconds "${best[$2]}")" "$(seconds "${best[$3]}")" \
    "$(ratio "${best[$2]}" "${best[$3]}")" "$5" "$(verdict "${best[$2]}" "${best[$3]}" "$4")"
}
row "klex -c vs gzip -6 -c"             gzip_c  klex_c      3    ">= 3x"
row "klex -dc vs gzip -dc"              gzip_dc klex_dc     5    ">= 5x"
row "klex --gzip -6 -c vs gzip -6 -c"   gzip_c  klex_gzip_c 0.95 "within 5% (>= 0.95x)"
row "klex -dc file.gz vs gzip -dc"      gzip_dc klex_dc_gz  0.95 "within 5% (>= 0.95x)"
