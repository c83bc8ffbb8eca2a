#!/usr/bin/env bash
# curl, an unmodified zlib client, with libklex preloaded: `curl --compressed` fetches gzip- and
# deflate-encoded bodies from a local server (started here, stopped here, bounded in time) and
# must write each file back byte for byte. The dynamic linker's record of curl's bindings shows
# that its inflate calls reached libklex.
#   curl_compressed.sh PYTHON PRELOAD WORK_DIR FILE...
# Exits 77 (skipped) when curl is not installed.
set -euo pipefail
python=$1 preload=$2 work=$3
shift 3
files=("$@")
here=$(cd "$(dirname "$0")" && pwd)
command -v curl >/dev/null || { echo "curl is not installed"; exit 77; }

rm -rf "$work" && mkdir -p "$work"
requests=$(( ${#files[@]} * 2 ))
"$python" "$here/encoded_http_server.py" "$work/port" "$requests" 60 "${files[@]}" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || { echo "the server did not start"; exit 1; }
port=$(cat "$work/port")

for i in "${!files[@]}"; do
  for encoding in gzip deflate; do
    out="$work/$encoding-$i"
    env LD_PRELOAD="$preload" LD_DEBUG=bindings LD_DEBUG_OUTPUT="$out.bindings" \
      curl --compressed --silent --show-error --fail --max-time 30 -o "$out" "http://127.0.0.1:$port/$encoding/$i"
    cmp "${files[$i]}" "$out"
    if ! grep -hq "to .*libklex\.so.*normal symbol \`inflate'" "$out".bindings.*; then
      echo "curl's inflate did not reach libklex ($encoding, ${files[$i]})"
      exit 1
    fi
    echo "ok $encoding ${files[$i]}"
  done
done
