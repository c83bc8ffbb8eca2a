#!/bin/sh
# Builds the benchmark's larger input (about 64 MiB) at the path given, the same bytes on every
# run on a given machine: a name-sorted tar of /usr/include cut to 36 MiB, three binaries from
# /usr/bin (about 16 MiB of machine code), and 12 MiB of generated log lines.
set -eu
out=${1:?usage: build_large_input.sh OUTPUT}
tmp=$out.tmp
: >"$tmp"
tar -C /usr --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - include 2>/dev/null \
  | head -c 37748736 >>"$tmp" || true
for bin in cmake python3.11 perl git; do
  [ -f "/usr/bin/$bin" ] && head -c 5242880 "/usr/bin/$bin" >>"$tmp"
done
# Log lines from a fixed linear congruential sequence: timestamps, levels, paths, numbers.
awk 'BEGIN {
  s = 12345; t = 1700000000;
  split("INFO INFO INFO DEBUG WARN ERROR", lv, " ");
  split("GET POST PUT DELETE", mt, " ");
  split("/api/v1/users /api/v1/orders /static/app.js /index.html /api/v2/search /health", pt, " ");
  bytes = 0;
  while (bytes < 12582912) {
    s = (s * 1103515245 + 12345) % 2147483648; t += s % 3;
    line = sprintf("%d.%03d %s [worker-%d] %s %s?id=%d status=%d time=%dms\n", t, s % 1000,
                   lv[1 + s % 6], s % 16, mt[1 + int(s / 7) % 4], pt[1 + int(s / 11) % 6],
                   int(s / 13) % 100000, (s % 17 == 0) ? 500 : 200, int(s / 17) % 900);
    printf "%s", line; bytes += length(line);
  }
}' >>"$tmp"
mv "$tmp" "$out"
