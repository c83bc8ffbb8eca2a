#!/usr/bin/env bash
# curl, an unmodified zlib client, with libklex preloaded: `curl --compressed` fetches bodies
# from a local server (127.0.0.1, started here, stopped here, bounded in time) and must write
# each file back byte for byte: gzip and deflate bodies made by zlib, and QUOR frames sent as
# deflate and as gzip, each in one write and in HTTP chunks of a few bytes. A 15-byte hostile
# QUOR frame must make curl fail with an error, neither hang nor crash. The dynamic linker's
# record of curl's bindings shows that its inflate calls reached libklex.
#   curl_compressed.sh PYTHON PRELOAD WORK_DIR FILE...
# Prints "ok NAME" or "FAIL NAME: reason" for each fetch and exits 1 when any failed.
# Exits 77 (skipped) when curl is not installed.
set -uo pipefail
python=$1 preload=$2 work=$3
shift 3
files=("$@")
here=$(cd "$(dirname "$0")" && pwd)
command -v curl >/dev/null || { echo "curl is not installed"; exit 77; }

# The server runs without libklex, so the QUOR frames it sends are made here, with it.
rm -rf "$work" && mkdir -p "$work/quor"
for i in "${!files[@]}"; do
  env LD_PRELOAD="$preload" KLEX_COMPRESSION=quor "$python" -c '
import sys, zlib
data = open(sys.argv[1], "rb").read()
frame = zlib.compress(data, 6)
if frame[:4] != b"\x28\xb5\x2f\xfd":
    sys.exit("libklex did not write a QUOR frame")
open(sys.argv[2], "wb").write(frame)' "${files[$i]}" "$work/quor/$i.quor" || {
    echo "FAIL QUOR frames for the server: libklex did not make one of ${files[$i]}"
    exit 1
  }
done

encodings=(gzip deflate quor-deflate quor-gzip)
deliveries=("" pieces/)
hostile=(hostile-deflate hostile-gzip)
requests=$(( (${#files[@]} * ${#encodings[@]} + ${#hostile[@]}) * ${#deliveries[@]} ))
"$python" "$here/encoded_http_server.py" --quor-dir "$work/quor" "$work/port" "$requests" 90 "${files[@]}" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || { echo "FAIL the server did not start"; exit 1; }
port=$(cat "$work/port")
export no_proxy='*' NO_PROXY='*'

# One fetch: a name, a server path, the file the body must equal ("" for a hostile body, which
# must be refused) and whether to record curl's bindings.
names=() paths=() expected=() bound=()
for i in "${!files[@]}"; do
  for delivery in "${deliveries[@]}"; do
    for encoding in "${encodings[@]}"; do
      names+=("$delivery$encoding ${files[$i]##*/}") paths+=("$delivery$encoding/$i") expected+=("${files[$i]}")
      if [[ -z $delivery && ( $encoding == gzip || $encoding == deflate ) ]]; then bound+=(1); else bound+=(0); fi
    done
  done
done
for delivery in "${deliveries[@]}"; do
  for encoding in "${hostile[@]}"; do
    names+=("$delivery$encoding refused") paths+=("$delivery$encoding/0") expected+=("") bound+=(0)
  done
done

# Runs curl on fetch $1, bounded in time (curl's own limit does not stop a loop in its decoder);
# its exit status goes to $work/$1.status.
fetch() {
  local out=$work/$1 bindings=()
  ((bound[$1])) && bindings=(LD_DEBUG=bindings LD_DEBUG_OUTPUT="$out.bindings")
  timeout "$fetch_seconds" env LD_PRELOAD="$preload" "${bindings[@]}" \
    curl --compressed --silent --show-error --max-time "$fetch_seconds" -o "$out" \
    "http://127.0.0.1:$port/${paths[$1]}" 2>"$out.err"
  echo $? >"$out.status"
}

# The fetches run a few at a time, so that a hang costs its time limit once, not once per fetch.
fetch_seconds=${CURL_FETCH_SECONDS:-30}
fetchers=()
for n in "${!names[@]}"; do
  # Running jobs, the server among them (jobs reads its table only outside functions).
  while (($(jobs -rp | wc -l) > 4)); do wait -n; done
  fetch "$n" &
  fetchers+=($!)
done
wait "${fetchers[@]}"

failed=0
fail() { echo "FAIL $1: $2"; failed=1; }
for n in "${!names[@]}"; do
  out=$work/$n file=${expected[$n]} status=$(cat "$out.status")
  if ((status == 124 || status == 28)); then
    fail "${names[$n]}" "hung (no answer within ${fetch_seconds} s)"
  elif ((status > 128)); then
    fail "${names[$n]}" "killed by signal $((status - 128))"
  elif [[ -z $file ]]; then
    # curl's answer to a body its decoder rejects: bad content encoding (61) or write error (23).
    if ((status == 61 || status == 23)); then echo "ok ${names[$n]}"
    else fail "${names[$n]}" "curl exit $status, not a decoding error: $(head -c 200 "$out.err")"; fi
  elif ((status != 0)); then
    fail "${names[$n]}" "curl exit $status: $(head -c 200 "$out.err")"
  elif ! cmp -s "$file" "$out"; then
    fail "${names[$n]}" "the body curl wrote differs from the file ($(stat -c %s "$out" 2>/dev/null || echo 0) bytes for $(stat -c %s "$file"))"
  elif ((bound[n])) && ! grep -hq "to .*libklex\.so.*normal symbol \`inflate'" "$out".bindings.*; then
    fail "${names[$n]}" "curl's inflate did not reach libklex"
  else
    echo "ok ${names[$n]}"
  fi
done
exit $failed
