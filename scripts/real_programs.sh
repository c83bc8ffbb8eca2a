#!/usr/bin/env bash
# Real programs from Debian run with libklex preloaded, in the three compression modes: zlib
# (what `klex run` gives without --compress, run through it), zlib-streams and quor (preloaded
# with KLEX_COMPRESSION set): git (a push to a plain remote too), curl, python3's zlib, gzip,
# zipfile and tarfile modules, pigz and unpigz, objcopy, readelf and objdump, Perl's zlib
# modules, ImageMagick, optipng, pngcheck and pngcrush, pg_dump and pg_restore against a
# PostgreSQL cluster of the stage's own, and rsync -z. Every run is bounded in time (a hang is
# a failure), and no program may crash. A program that a QUOR stream refuses must stop with an
# error; those refusals are listed below, where they are checked. In zlib and zlib-streams mode
# every file meant for other software must be read by the same program without libklex and by
# gzip, tar, unzip or pngcheck; in zlib mode everything the programs write must be.
#   scripts/real_programs.sh [BUILD_DIR]      (default build/release)
# Prints "ok MODE NAME", "FAIL MODE NAME: reason" or "skip MODE NAME: ..." for each check, then
# "N passed, N failed, N skipped"; exits 1 when any check failed. Works in temporary folders;
# the only network is 127.0.0.1 (PostgreSQL listens on a socket in its own folder, rsync talks
# through pipes).
set -uo pipefail

# Checks that fail today, as "MODE: NAME": each is skipped with a line that says so, and runs
# again once its line is removed. None waits now.
pending_checks=()
ulimit -c 0
cd "$(dirname "$0")/.." || exit 2
root=$PWD
build=$(realpath -e "${1:-build/release}") || { echo "no build folder ${1:-build/release}"; exit 2; }
lib=$(realpath -e "$build/libklex.so.1" 2>/dev/null) || { echo "no libklex.so.1 in $build"; exit 2; }
python=/usr/bin/python3
clients=$root/tests/clients
convert=/usr/bin/convert   # ImageMagick's own, whatever stands in for it earlier on the PATH
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
for tool in git curl pigz unpigz objcopy readelf objdump unzip gzip tar gcc timeout "$python" perl rsync \
  "$convert" optipng pngcheck pngcrush "$pg_bin/initdb" "$pg_bin/pg_ctl" "$pg_bin/pg_dump" "$pg_bin/pg_restore"; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)"; exit 2; }
done

work=$(mktemp -d)
# PostgreSQL's folder (data, socket and logs), and how to run its programs: as its own
# unprivileged user when the stage runs as root, since the server refuses to run as root.
pg_dir="" as_pg=()
pg_stop() {
  [[ -n $pg_dir && -f $pg_dir/data/postmaster.pid ]] || return 0
  timeout 30 "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" stop -m immediate -w >/dev/null 2>&1
}
# The PostgreSQL server is stopped however the stage ends.
cleanup() {
  pg_stop
  rm -rf "$work" ${pg_dir:+"$pg_dir"}
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Nothing from the machine's git configuration or environment, and no proxy for 127.0.0.1.
while read -r name; do unset "$name"; done < <(env | grep -o '^GIT_[A-Z_]*')
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1 XDG_CONFIG_HOME=$work/home/.config
export GIT_AUTHOR_DATE="2026-01-01T00:00:00Z" GIT_COMMITTER_DATE="2026-01-01T00:00:00Z"
export no_proxy='*' NO_PROXY='*'
mkdir -p "$HOME"
git config --global user.name "klex stage"
git config --global user.email "stage@klex.invalid"
git config --global init.defaultBranch main
git config --global gc.auto 0

passed=0 failed=0 skipped=0 mode=""
ok() { echo "ok $mode $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $mode $1: $2"; failed=$((failed + 1)); }
pending() {
  local entry
  for entry in "${pending_checks[@]+"${pending_checks[@]}"}"; do [[ $entry == "$mode: $1" ]] && return 0; done
  return 1
}

# ---- running programs -------------------------------------------------------------------
limit=10     # seconds for one program run; each takes well under a second when it works
reason=""
err=$work/stderr

# How a run that had to succeed ended, in $reason; returns 1 unless it exited 0.
judge() {
  local status=$1 what=$2
  if ((status == 0)); then return 0; fi
  if ((status == 124 || status == 137)); then
    reason="$what: hung (stopped after $limit s)"
  elif ((status > 128)); then
    reason="$what: killed by SIG$(kill -l $((status - 128))): $(tail -c 300 "$err" | tr '\n' ' ')"
  else
    reason="$what: exit $status: $(tail -c 300 "$err" | tr '\n' ' ')"
  fi
  return 1
}

# The command line, shortened for a report.
shown() { local line="$*"; line=${line//$work\//}; echo "${line:0:90}"; }

# How a program runs on libklex in this mode: through `klex run` for its default mode, zlib.
launcher() {
  if [[ $mode == zlib ]]; then launch=("$build/klex" run --)
  else launch=(env LD_PRELOAD="$lib" KLEX_COMPRESSION="$mode"); fi
}

# with_lib CMD...: CMD with libklex preloaded in this mode, in $run_dir when it is set; its
# stderr goes to $err.
# (Each run is in a subshell whose stderr is dropped: bash's own "Aborted" notice goes there.)
with_lib() {
  (timeout -k 2 "$limit" env -C "${run_dir:-.}" "${launch[@]}" "$@" 2>"$err"; exit $?) 2>/dev/null
  judge $? "$(shown "$@")"
}
# without_lib CMD...: CMD as the machine has it, for reference runs and for other software.
without_lib() {
  (timeout -k 2 "$limit" env -C "${run_dir:-.}" -u LD_PRELOAD -u KLEX_COMPRESSION "$@" 2>"$err"; exit $?) 2>/dev/null
  judge $? "$(shown "$@") (without libklex)"
}

# refused PATTERN CMD...: a refusal that is expected. CMD (with libklex) must end with an
# error whose message matches PATTERN, not succeed, hang or crash. A program that does not
# check what a refused call returned stops at its own assertion instead; that abort passes
# when PATTERN matches the assertion's message, which names the program's own source.
refused() {
  local pattern=$1
  shift
  (timeout -k 2 "$limit" "${launch[@]}" "$@" >"$work/refused.out" 2>"$err"; exit $?) 2>/dev/null
  local status=$?
  local said
  said=$(tail -c 300 "$err" | tr '\n' ' ')
  if ((status == 0)); then
    reason="$(shown "$@") exited 0 where a refusal was expected ($(stat -c %s "$work/refused.out") bytes written)"
  elif ((status == 124 || status == 137)); then
    reason="$(shown "$@") hung (stopped after $limit s)"
  elif ((status == 134)) && grep -Eq "$pattern" "$err"; then
    return 0
  elif ((status > 128)); then
    reason="$(shown "$@") killed by SIG$(kill -l $((status - 128))): $said"
  elif grep -Eq "$pattern" "$err" "$work/refused.out"; then
    return 0
  else
    reason="$(shown "$@") exit $status without the expected message /$pattern/: $said"
  fi
  return 1
}

# check NAME FUNCTION ARGS...: one check, passed when FUNCTION returns 0; otherwise it left
# the reason in $reason.
check() {
  local name=$1
  shift
  reason=""
  if pending "$name"; then
    echo "skip $mode $name: pending (listed in pending_checks)"
    skipped=$((skipped + 1))
  elif "$@"; then ok "$name"
  else fail "$name" "${reason:-no reason given}"; fi
}

same_file() { cmp -s "$1" "$2" || { reason="$3: $(stat -c %s "$2" 2>/dev/null || echo no) bytes, not the $(stat -c %s "$1") expected"; return 1; }; }

# relay PREFIX RUNNER CMD...: a helper that prints "ok NAME" and "FAIL NAME: reason" lines,
# each counted as a check under PREFIX. A helper that fails without such a line (a hang, a
# crash) is a failed check of its own.
relay() {
  local prefix=$1 line
  shift
  if ! "$@" >"$work/relayed"; then
    grep -q '^FAIL ' "$work/relayed" || fail "$prefix" "$reason"
  fi
  while IFS= read -r line; do
    case $line in
      "ok "*) ok "$prefix ${line#ok }" ;;
      "FAIL "*) line=${line#FAIL }; fail "$prefix ${line%%: *}" "${line#*: }" ;;
    esac
  done <"$work/relayed"
}

# ---- inputs, made once without libklex ----------------------------------------------------
inputs=$work/inputs
mkdir -p "$inputs"
"$python" "$clients/python_formats.py" write "$inputs" >/dev/null || { echo "could not make the inputs"; exit 2; }
text=$inputs/text.dat binary=$inputs/binary.dat
cat "$text" "$binary" "$text" >"$inputs/mixed.dat"
gcc -g3 -O1 -o "$inputs/program" "$clients/debug_info_program.c" || { echo "could not build the program"; exit 2; }
gzip -c "$inputs/mixed.dat" >"$inputs/mixed.gz"
"$build/klex" -c "$inputs/mixed.dat" >"$inputs/mixed.quor" || { echo "could not make mixed.quor"; exit 2; }
# Pixels for PNGs, small and large (noise over a gradient), and their PNGs as plain
# ImageMagick writes them.
png_sizes=(8x8 1000x1000)
"$python" - "$inputs" "${png_sizes[@]}" <<'PIXELS' || { echo "could not make the pixels"; exit 2; }
import random, sys
rng = random.Random(1000)
for size in sys.argv[2:]:
    width, height = map(int, size.split("x"))
    pixels = bytes((x + y + rng.randrange(48)) % 256 for y in range(height) for x in range(width) for _ in range(3))
    open(f"{sys.argv[1]}/{size}.rgb", "wb").write(pixels)
PIXELS
for size in "${png_sizes[@]}"; do
  "$convert" -size "$size" -depth 8 "rgb:$inputs/$size.rgb" "$inputs/$size.png" || { echo "could not make $size.png"; exit 2; }
done

# ---- git ----------------------------------------------------------------------------------
git_hash_object() {
  local id expected object
  with_lib git -C "$repo" hash-object -w "$text" >"$work/id" || return 1
  without_lib git hash-object "$text" >"$work/expected-id" || return 1
  id=$(cat "$work/id") expected=$(cat "$work/expected-id")
  [[ $id == "$expected" ]] || { reason="object id $id, not $expected"; return 1; }
  object=$repo/.git/objects/${id:0:2}/${id:2}
  if [[ $mode == zlib ]]; then
    [[ $(head -c 1 "$object" | od -An -tx1 | tr -d ' ') == 78 ]] ||
      { reason="the loose object is not a zlib stream"; return 1; }
  else
    [[ $(head -c 4 "$object" | od -An -tx1 | tr -d ' ') == 28b52ffd ]] ||
      { reason="the loose object is not a QUOR frame"; return 1; }
  fi
  with_lib git -C "$repo" cat-file blob "$id" >"$work/blob" || return 1
  same_file "$text" "$work/blob" "git cat-file"
}

# Three commits: the files, an edit with an added file, a rename and a removal.
make_history() {
  local run=$1
  cp "$text" "$repo/text.dat" && cp "$binary" "$repo/binary.dat" && cp "$clients/debug_info_program.c" "$repo/program.c"
  $run git -C "$repo" add . && $run git -C "$repo" commit -q -m "first: text, binary, program" || return 1
  sed -i 's/etao/ETAO/g' "$repo/text.dat" && echo "a line added by the second commit" >>"$repo/program.c"
  head -c 5000 "$binary" >"$repo/small.dat"
  $run git -C "$repo" add . && $run git -C "$repo" commit -q -m "second: an edit and a file" || return 1
  $run git -C "$repo" mv program.c shapes.c && $run git -C "$repo" rm -q small.dat &&
    $run git -C "$repo" commit -q -m "third: a rename and a removal"
}

git_gc() {
  with_lib git -C "$repo" gc --aggressive --prune=now --quiet || return 1
  local loose
  loose=$(find "$repo/.git/objects" -path '*/objects/??/*' -type f | wc -l)
  ((loose == 0)) || { reason="$loose loose objects left after gc"; return 1; }
  compgen -G "$repo/.git/objects/pack/*.pack" >/dev/null || { reason="no pack after gc"; return 1; }
}

git_log() {
  with_lib git -C "$repo" log -p >"$work/log" || return 1
  local commits
  commits=$(grep -c '^commit ' "$work/log")
  ((commits == 3)) || { reason="git log -p shows $commits commits, not 3"; return 1; }
  grep -q '^+a line added by the second commit$' "$work/log" || { reason="the second commit's diff is missing"; return 1; }
}

git_clone() {
  local clone=$work/$mode/clone
  with_lib git clone -q "file://$repo" "$clone" || return 1
  with_lib git -C "$clone" fsck --full --strict --no-dangling || return 1
  with_lib git -C "$clone" rev-parse HEAD >"$work/head.clone" && with_lib git -C "$repo" rev-parse HEAD >"$work/head" ||
    return 1
  cmp -s "$work/head" "$work/head.clone" || { reason="the clone's HEAD differs"; return 1; }
  with_lib git -C "$repo" show HEAD:binary.dat >"$work/shown" || return 1
  same_file "$binary" "$clone/binary.dat" "the clone's binary.dat" && same_file "$binary" "$work/shown" "git show"
}

# A gzip file that gzip and tar read without libklex, holding what the plain tar holds.
git_archive() {
  local tgz=$work/$mode/archive.tar.gz tar=$work/$mode/archive.tar
  with_lib git -C "$repo" archive --format=tar.gz -o "$tgz" HEAD || return 1
  with_lib git -C "$repo" archive --format=tar -o "$tar" HEAD || return 1
  without_lib gzip -dc "$tgz" >"$work/untgz" || return 1
  same_file "$tar" "$work/untgz" "gzip -dc of the archive" || return 1
  without_lib tar -tzf "$tgz" >"$work/listing" || return 1
  grep -qx 'binary.dat' "$work/listing" || { reason="tar -tzf does not list binary.dat"; return 1; }
}

# In quor mode: a QUOR frame that klex -d turns back into what the plain tar holds.
git_archive_quor() {
  local tgz=$work/$mode/archive.tar.gz tar=$work/$mode/archive.tar
  with_lib git -C "$repo" archive --format=tar.gz -o "$tgz" HEAD || return 1
  with_lib git -C "$repo" archive --format=tar -o "$tar" HEAD || return 1
  without_lib "$build/klex" -dc "$tgz" >"$work/untgz" || return 1
  same_file "$tar" "$work/untgz" "klex -dc of the archive"
}

git_checks() {
  repo=$work/$mode/repo
  check "git init" with_lib git init -q "$repo"
  [[ -d $repo/.git ]] || without_lib git init -q "$repo"
  check "git hash-object -w" git_hash_object
  check "git add and commit" make_history with_lib
  if [[ $(without_lib git -C "$repo" rev-list --count HEAD 2>/dev/null) != 3 ]]; then
    # The later checks still run, on a history that git made without libklex.
    echo "# $mode: git history made without libklex for the checks that follow"
    rm -rf "$repo" && without_lib git init -q "$repo" && make_history without_lib
  fi
  check "git gc --aggressive" git_gc
  check "git fsck --full --strict" with_lib git -C "$repo" fsck --full --strict --no-dangling
  check "git log -p" git_log
  check "git clone" git_clone
  if [[ $mode == quor ]]; then
    # Every request is a QUOR frame in this mode, the archive's gzip stream too: klex reads it.
    check "git archive --format=tar.gz, a QUOR frame klex reads" git_archive_quor
  else
    check "git archive --format=tar.gz" git_archive
  fi
  if [[ $mode == zlib ]]; then
    check "git push to a plain remote" git_push
  else
    # The pack holds QUOR objects, which the remote's unpacker cannot inflate.
    check "git push refused by a plain remote" git_push_refused
  fi
}

# The receiving end of a push runs plain git: receive-pack, and the unpack-objects or
# index-pack it starts, would otherwise inherit libklex from the pushing side's environment.
plain_receive_pack="env -u LD_PRELOAD -u KLEX_COMPRESSION git-receive-pack"

git_push() {
  local bare=$work/$mode/remote.git clone=$work/$mode/plain-clone
  without_lib git init -q --bare "$bare" || return 1
  with_lib git -C "$repo" push -q --receive-pack="$plain_receive_pack" "$bare" main || return 1
  without_lib git -C "$bare" fsck --full --strict --no-dangling || return 1
  without_lib git -C "$bare" rev-parse main >"$work/head.remote" && with_lib git -C "$repo" rev-parse HEAD >"$work/head" ||
    return 1
  cmp -s "$work/head" "$work/head.remote" || { reason="the remote's main is not the pushed HEAD"; return 1; }
  without_lib git clone -q "file://$bare" "$clone" || return 1
  same_file "$binary" "$clone/binary.dat" "plain git's clone of the remote, binary.dat"
}

git_push_refused() {
  local bare=$work/$mode/remote.git
  without_lib git init -q --bare "$bare" || return 1
  refused "remote: error: inflate: data stream error \(incorrect header check\)" \
    git -C "$repo" push -q --receive-pack="$plain_receive_pack" "$bare" main || return 1
  if git -C "$bare" rev-parse -q --verify refs/heads/main >/dev/null; then
    reason="the remote took the branch all the same"
    return 1
  fi
}

# ---- curl ---------------------------------------------------------------------------------
curl_checks() {
  relay "curl --compressed" run_curl_script
}

# The script bounds each fetch; this bound is for the script itself.
run_curl_script() {
  KLEX_COMPRESSION=$mode timeout 120 bash "$clients/curl_compressed.sh" "$python" "$lib" "$work/$mode/curl" \
    "$text" "$binary" 2>"$err"
  judge $? "curl_compressed.sh"
}

# ---- python3 ------------------------------------------------------------------------------
python_checks() {
  local out=$work/$mode/python
  mkdir -p "$out"
  relay "python" with_lib "$python" "$clients/python_formats.py" write "$out"
  cp "$work/relayed" "$work/py.write"

  # Where each compression request went: QUOR mode makes QUOR frames of everything,
  # zlib-streams mode only of zlib-format requests (data.zlib).
  local files=(data.gz oneshot.gz mtime0.gz data.zip data.tar.gz data.zlib) file expect got
  for file in "${files[@]}"; do
    expect=quor
    [[ $mode == zlib-streams && $file != data.zlib ]] && expect=zlib
    [[ $mode == zlib ]] && expect=zlib
    got=$(awk -v f="$file" '$1 == "format" && $2 == f { print $3 }' "$work/py.write")
    if [[ $got == "$expect" ]]; then ok "python writes $file as $expect data"
    else fail "python writes $file as $expect data" "it holds ${got:-no} data"; fi
  done

  # Read back in another process through libklex. In QUOR mode gzip.compress(mtime=0) asks
  # zlib for a gzip stream and gets a bare QUOR frame, which Python's gzip reader refuses.
  local readable=("${files[@]}")
  if [[ $mode == quor ]]; then
    readable=(data.gz oneshot.gz data.zip data.tar.gz data.zlib)
    check "python gzip refuses a bare QUOR frame (mtime0.gz)" \
      refused "BadGzipFile" "$python" "$clients/python_formats.py" read "$out" mtime0.gz
  fi
  relay "python reads back" with_lib "$python" "$clients/python_formats.py" read "$out" "${readable[@]}"

  if [[ $mode == zlib ]]; then
    # Compression off, decompression still libklex's: a QUOR frame reads back.
    check "python zlib.decompress of a QUOR frame" with_lib "$python" -c \
      'import sys, zlib; sys.exit(zlib.decompress(open(sys.argv[1], "rb").read()) != open(sys.argv[2], "rb").read())' \
      "$inputs/mixed.quor" "$inputs/mixed.dat"
  fi
  if [[ $mode != quor ]]; then
    # Files for other software: Python without libklex, gzip, tar and unzip. In zlib mode the
    # zlib stream too.
    local plain=(data.gz oneshot.gz mtime0.gz data.zip data.tar.gz)
    [[ $mode == zlib ]] && plain+=(data.zlib)
    relay "python without libklex reads" without_lib "$python" "$clients/python_formats.py" read "$out" "${plain[@]}"
    check "gzip -dc data.gz" gunzip_matches "$out/data.gz" "$text"
    check "gzip -dc oneshot.gz" gunzip_matches "$out/oneshot.gz" <(cat "$binary" "$text")
    check "gzip -dc mtime0.gz" gunzip_matches "$out/mtime0.gz" "$binary"
    check "unzip data.zip" unzip_matches "$out/data.zip"
    check "tar -xzf data.tar.gz" untar_matches "$out/data.tar.gz"
  fi

  # Damaged and truncated data: the same outcomes as zlib gives on its own data.
  without_lib "$python" "$clients/python_formats.py" errors >"$work/errors.zlib" || { fail "python errors" "$reason"; return; }
  if ! with_lib "$python" "$clients/python_formats.py" errors >"$work/errors.klex"; then
    fail "python errors" "$reason"
    return
  fi
  local line name
  local -A outcome=()
  while IFS= read -r line; do outcome[${line%%: *}]=${line#*: }; done <"$work/errors.klex"
  while IFS= read -r line; do
    name=${line%%: *}
    if [[ ${outcome[$name]-} == "${line#*: }" ]]; then ok "python errors: $name"
    else fail "python errors: $name" "got '${outcome[$name]-nothing}', zlib gives '${line#*: }'"; fi
  done <"$work/errors.zlib"
}

gunzip_matches() {
  without_lib gzip -dc "$1" >"$work/gunzipped" || return 1
  same_file "$2" "$work/gunzipped" "gzip -dc $(basename "$1")"
}

unzip_matches() {
  without_lib unzip -tq "$1" >/dev/null || return 1
  without_lib unzip -p "$1" text.dat >"$work/unzipped" && same_file "$text" "$work/unzipped" "unzip -p text.dat" &&
    without_lib unzip -p "$1" binary.dat >"$work/unzipped" && same_file "$binary" "$work/unzipped" "unzip -p binary.dat"
}

untar_matches() {
  local into=$work/$mode/untar
  mkdir -p "$into"
  without_lib tar -xzf "$1" -C "$into" || return 1
  same_file "$text" "$into/text.dat" "tar's text.dat" && same_file "$binary" "$into/binary.dat" "tar's binary.dat"
}

# ---- pigz ---------------------------------------------------------------------------------
# pigz ARGS twenty times (its threads make runs differ); every run must be refused.
pigz_refused() {
  local i
  for i in $(seq 20); do
    refused "pigz: pigz\.c:[0-9]+: [a-z_]+: Assertion .* failed|^pigz: (abort|error)" pigz "$@" "$inputs/mixed.dat" ||
      { reason="run $i of 20: $reason"; return 1; }
  done
}

pigz_round_trip() {
  local gz=$work/$mode/pigz.gz
  with_lib pigz "$@" "$inputs/mixed.dat" >"$gz" || return 1
  without_lib unpigz -c "$gz" >"$work/unpigzed" && same_file "$inputs/mixed.dat" "$work/unpigzed" "unpigz without libklex" &&
    without_lib gzip -dc "$gz" >"$work/unpigzed" && same_file "$inputs/mixed.dat" "$work/unpigzed" "gzip -dc" &&
    with_lib unpigz -c "$gz" >"$work/unpigzed" && same_file "$inputs/mixed.dat" "$work/unpigzed" "unpigz with libklex"
}

unpigz_reads_gzip() {
  with_lib unpigz -c "$inputs/mixed.gz" >"$work/unpigzed" || return 1
  same_file "$inputs/mixed.dat" "$work/unpigzed" "unpigz -c"
}

pigz_checks() {
  mkdir -p "$work/$mode"
  if [[ $mode == quor ]]; then
    # pigz asks for raw deflate with Z_BLOCK flushes and deflatePrime, which QUOR streams refuse.
    check "pigz -c refused" pigz_refused -c
    check "pigz -p 1 -c refused" pigz_refused -p 1 -c
    # unpigz decodes deflate itself (inflateBack), so a QUOR frame inside a .gz is refused.
    check "unpigz refuses a .gz holding a QUOR frame" refused "unpigz: skipping" unpigz -c "$work/quor/python/data.gz"
  else
    check "pigz -c" pigz_round_trip -c
    check "pigz -p 1 -c" pigz_round_trip -p 1 -c
  fi
  check "unpigz -c of gzip's file" unpigz_reads_gzip
}

# ---- objcopy, readelf, objdump ------------------------------------------------------------
# The debug sections compressed by objcopy through libklex, then read back by readelf and
# objdump through libklex: their dumps must equal those of the uncompressed program.
objcopy_compress() {
  local dir=$work/$mode/elf
  mkdir -p "$dir/plain" "$dir/compressed"
  cp "$inputs/program" "$dir/plain/program"
  with_lib objcopy --compress-debug-sections=zlib "$inputs/program" "$dir/compressed/program" || return 1
  with_lib readelf -SW "$dir/compressed/program" >"$work/sections" || return 1
  local section
  for section in .debug_info .debug_str; do
    grep -E "\\$section +PROGBITS .* [A-Z]*C[A-Z]* " "$work/sections" >/dev/null ||
      { reason="$section is not compressed: $(grep -F "$section " "$work/sections" | head -1)"; return 1; }
  done
  "$dir/compressed/program" >/dev/null || { reason="the program no longer runs"; return 1; }
}

same_dump() {
  local dir=$work/$mode/elf
  [[ -f $dir/compressed/program ]] || { reason="no compressed program (objcopy failed)"; return 1; }
  run_dir=$dir/plain without_lib "$@" program >"$work/dump.plain" || return 1
  run_dir=$dir/compressed with_lib "$@" program >"$work/dump.compressed" || return 1
  grep -q "DW_TAG_structure_type" "$work/dump.plain" || { reason="$1 printed no debug information"; return 1; }
  cmp -s "$work/dump.plain" "$work/dump.compressed" ||
    { reason="$* differs: $(diff "$work/dump.plain" "$work/dump.compressed" | head -4 | tr '\n' ' ')"; return 1; }
}

binutils_checks() {
  check "objcopy --compress-debug-sections=zlib" objcopy_compress
  check "readelf --debug-dump" same_dump readelf --debug-dump
  check "objdump --dwarf" same_dump objdump --dwarf
}


# ---- perl -----------------------------------------------------------------------------------
# One case of tests/clients/perl_zlib.pl: written and read back in one process on libklex,
# read again in another; in zlib mode by Perl without libklex too, and a gzip file by gzip
# wherever gzip stays zlib's.
perl_case() {
  local case=$1 dir=$work/$mode/perl
  mkdir -p "$dir"
  with_lib perl "$clients/perl_zlib.pl" write "$dir" "$case" && with_lib perl "$clients/perl_zlib.pl" read "$dir" "$case" ||
    return 1
  if [[ $mode == zlib ]]; then without_lib perl "$clients/perl_zlib.pl" read "$dir" "$case" || return 1; fi
  if [[ $case == gzip && $mode != quor ]]; then without_lib gzip -t "$dir/gzip.z" || return 1; fi
}

perl_checks() {
  check "perl Compress::Zlib compress and uncompress" perl_case compress
  check "perl Compress::Zlib deflate and inflate streams" perl_case stream
  check "perl Compress::Raw::Zlib flush(Z_FULL_FLUSH)" perl_case full-flush
  check "perl IO::Compress::Gzip read by IO::Uncompress::AnyInflate" perl_case gzip
}

# ---- python3: full flush and copies -----------------------------------------------------------
python_flush_case() {
  local case=$1 dir=$work/$mode/python-flush
  mkdir -p "$dir"
  with_lib "$python" "$clients/python_flush_copy.py" write "$dir" "$case" &&
    with_lib "$python" "$clients/python_flush_copy.py" read "$dir" "$case" || return 1
  if [[ $mode == zlib ]]; then without_lib "$python" "$clients/python_flush_copy.py" read "$dir" "$case" || return 1; fi
}

python_flush_copy_checks() {
  check "python compressobj().flush(Z_FULL_FLUSH)" python_flush_case full-flush
  check "python compressobj().copy()" python_flush_case compressobj-copy
  check "python decompressobj().copy()" python_flush_case decompressobj-copy
}

# ---- libpng: ImageMagick, optipng, pngcheck, pngcrush ---------------------------------------
# same_pixels PNG SIZE WHO: the PNG holds the pixels of SIZE, as ImageMagick on libklex reads
# it (and without libklex, and pngcheck, in zlib mode).
same_pixels() {
  local png=$1 size=$2 who=$3
  [[ -s $png ]] || { reason="$who wrote no $(basename "$png")"; return 1; }
  with_lib "$convert" "$png" -depth 8 rgb:- >"$work/pixels" || return 1
  same_file "$inputs/$size.rgb" "$work/pixels" "the pixels of $who's PNG, read by convert on libklex" || return 1
  if [[ $mode == zlib ]]; then
    without_lib "$convert" "$png" -depth 8 rgb:- >"$work/pixels" || return 1
    same_file "$inputs/$size.rgb" "$work/pixels" "the pixels of $who's PNG, read by convert without libklex" || return 1
    without_lib pngcheck "$png" >"$work/pngcheck" ||
      { reason="$reason $(tail -c 200 "$work/pngcheck" | tr '\n' ' ')"; return 1; }
  fi
}

png_convert() {
  local size=$1 png=$work/$mode/png/convert-$1.png
  with_lib "$convert" -size "$size" -depth 8 "rgb:$inputs/$size.rgb" "$png" || return 1
  same_pixels "$png" "$size" convert
}

# pngcheck on libklex reads (and inflates) what convert on libklex wrote. (Not -v: that also
# checks the zlib header's own bytes, which a QUOR frame does not have.)
png_pngcheck() {
  local size=$1 png=$work/$mode/png/pngcheck-$1.png
  with_lib "$convert" -size "$size" -depth 8 "rgb:$inputs/$size.rgb" "$png" || return 1
  with_lib pngcheck "$png" >"$work/pngcheck" || { reason="$reason $(tail -c 200 "$work/pngcheck" | tr '\n' ' ')"; return 1; }
  grep -q "^OK: " "$work/pngcheck" || { reason="pngcheck: $(tail -1 "$work/pngcheck")"; return 1; }
}

# optipng and pngcrush on libklex rewrite a plain PNG (inflate, then deflate anew).
png_optipng() {
  local size=$1 png=$work/$mode/png/optipng-$1.png
  with_lib optipng -quiet -force -o1 -out "$png" "$inputs/$size.png" || return 1
  same_pixels "$png" "$size" optipng
}

png_pngcrush() {
  local size=$1 png=$work/$mode/png/pngcrush-$1.png
  # pngcrush reports libpng's errors and exits 0 all the same: what it wrote tells.
  with_lib pngcrush -q "$inputs/$size.png" "$png" >"$work/pngcrush" || return 1
  [[ -s $png ]] ||
    { reason="pngcrush wrote nothing: $(cat "$work/pngcrush" "$err" | grep -A1 'libpng error' | tr -s ' \n' ' ')"; return 1; }
  same_pixels "$png" "$size" pngcrush
}

png_checks() {
  mkdir -p "$work/$mode/png"
  local size
  for size in "${png_sizes[@]}"; do
    check "convert writes and reads a PNG of $size pixels" png_convert "$size"
    check "pngcheck reads a PNG of $size pixels" png_pngcheck "$size"
    check "optipng rewrites a PNG of $size pixels" png_optipng "$size"
    check "pngcrush rewrites a PNG of $size pixels" png_pngcrush "$size"
  done
}

# ---- PostgreSQL: pg_dump -Fc and pg_restore ---------------------------------------------------
# A cluster of the stage's own, started once: a temporary folder, no TCP (the port only names
# the socket in that folder), trust for local connections. The server runs without libklex;
# the clients that compress, pg_dump and pg_restore, run on it.
pg_port=55432 pg_state=""
pg_start() {
  case $pg_state in
    up) return 0 ;;
    failed) reason="the PostgreSQL cluster did not start (see the first mode's check)"; return 1 ;;
  esac
  pg_state=failed
  pg_dir=$(mktemp -d)
  if ((EUID == 0)); then
    chown postgres: "$pg_dir" || return 1
    as_pg=(runuser -u postgres --)
  fi
  export PGHOST=$pg_dir PGPORT=$pg_port PGUSER=postgres PGDATABASE=postgres
  limit=60 without_lib "${as_pg[@]}" env -C "$pg_dir" "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U postgres \
    -E UTF8 --no-sync >/dev/null || return 1
  limit=60 without_lib "${as_pg[@]}" env -C "$pg_dir" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 50 \
    -o "-c listen_addresses='' -k $pg_dir -p $pg_port -c fsync=off" start >/dev/null ||
    { reason="$reason $(tail -c 200 "$pg_dir/server.log" 2>/dev/null)"; return 1; }
  without_lib "$pg_bin/createdb" source &&
    without_lib "$pg_bin/psql" -q -v ON_ERROR_STOP=1 -d source -c "
      create table notes (id int primary key, title text, body text, blob bytea);
      insert into notes select i, 'note ' || i, repeat(md5(i::text) || ' ', 1 + i % 40),
        decode(repeat(to_hex(i * 7919), 1 + i % 9), 'escape')
      from generate_series(1, 20000) i;" >/dev/null && pg_state=up
}

# What a database holds, in one line: the count of rows and a digest of every value.
pg_digest() {
  without_lib "$pg_bin/psql" -At -d "$1" -c \
    "select count(*) || ' ' || md5(string_agg(n::text, '|' order by id)) from notes n" >"$work/digest.$1"
}

pg_same_as_source() {
  pg_digest source && pg_digest "$1" || return 1
  cmp -s "$work/digest.source" "$work/digest.$1" ||
    { reason="database $1 holds '$(cat "$work/digest.$1")', not '$(cat "$work/digest.source")'"; return 1; }
}

# pg_dump -Fc on libklex, then pg_restore on libklex into a new database (and without it, in
# zlib mode).
pg_dump_restore() {
  local dump=$work/$mode/notes.dump db=${mode//-/_}
  pg_start || return 1
  with_lib "$pg_bin/pg_dump" -Fc -d source -f "$dump" || return 1
  without_lib "$pg_bin/createdb" "restored_$db" || return 1
  with_lib "$pg_bin/pg_restore" --exit-on-error -d "restored_$db" "$dump" || return 1
  pg_same_as_source "restored_$db" || return 1
  if [[ $mode == zlib ]]; then
    without_lib "$pg_bin/createdb" "plain_$db" &&
      without_lib "$pg_bin/pg_restore" --exit-on-error -d "plain_$db" "$dump" && pg_same_as_source "plain_$db"
  fi
}

# In the QUOR modes the archive's data are QUOR frames, which pg_restore without libklex refuses.
pg_restore_plain_refused() {
  local dump=$work/$mode/notes.dump db=${mode//-/_}
  [[ -s $dump ]] || { reason="no archive (pg_dump failed)"; return 1; }
  without_lib "$pg_bin/createdb" "refused_$db" || return 1
  if without_lib "$pg_bin/pg_restore" --exit-on-error -d "refused_$db" "$dump"; then
    reason="pg_restore without libklex read the QUOR archive"
    return 1
  fi
  grep -q "could not uncompress data: incorrect header check" "$err" ||
    { reason="pg_restore without libklex failed otherwise: $(tail -c 200 "$err")"; return 1; }
}

pg_checks() {
  check "pg_dump -Fc and pg_restore" pg_dump_restore
  if [[ $mode != zlib ]]; then check "pg_restore without libklex refuses the archive" pg_restore_plain_refused; fi
}

# ---- rsync -z ----------------------------------------------------------------------------------
# The "remote" rsync runs here, started through a stand-in for the remote shell: on libklex
# (it inherits the environment) or plain. rsync's own zlib compression is asked for, on text
# that compresses well, and the bytes that crossed must show it.
rsync_setup() {
  local shell
  for shell in inherit plain; do
    {
      echo '#!/bin/sh'
      echo '# A remote shell for rsync that runs the command here; the first argument is the host.'
      echo 'shift'
      [[ $shell == plain ]] && echo 'exec env -u LD_PRELOAD -u KLEX_COMPRESSION sh -c "$*"' || echo 'exec sh -c "$*"'
    } >"$work/rsh-$shell"
    chmod +x "$work/rsh-$shell"
  done
  rsync_source=$inputs/rsync
  mkdir -p "$rsync_source/sub"
  cp "$text" "$inputs/mixed.dat" "$rsync_source/" && cp "$text" "$rsync_source/sub/copy.dat"
}

# rsync_copy SHELL push|pull: rsync on libklex sends the files to the other end or fetches them.
rsync_copy() {
  local shell=$1 way=$2 into=$work/$mode/rsync-$1-$2 from to field
  rm -rf "$into"
  if [[ $way == push ]]; then from=$rsync_source/ to=localhost:$into/ field="Total bytes sent"
  else from=localhost:$rsync_source/ to=$into/ field="Total bytes received"; fi
  with_lib rsync -r -z --compress-choice=zlib --stats -e "$work/rsh-$shell" "$from" "$to" >"$work/rsync.out" || return 1
  diff -r "$rsync_source" "$into" >/dev/null || { reason="the copy differs from the source"; return 1; }
  local crossed total
  crossed=$(grep "^$field:" "$work/rsync.out" | tr -dc 0-9)
  total=$(grep "^Total file size:" "$work/rsync.out" | tr -dc 0-9)
  ((crossed > 0 && crossed * 2 < total)) || { reason="$crossed bytes crossed for $total bytes of files: not compressed"; return 1; }
}

# rsync_stops: in the quor mode rsync -z cannot work between two ends on libklex. rsync cuts the
# last four bytes off each sync flush, taking them for deflate's empty stored block (00 00 FF
# FF), and the other end puts those bytes back before inflating; a QUOR flush ends with its
# block's own last bytes. The receiving end must stop with rsync's stream error (exit 12), not
# hang or crash, and leave no file that differs from the source.
rsync_stops() {
  local into=$work/$mode/rsync-stops status
  mkdir -p "$into"
  (timeout -k 2 "$limit" "${launch[@]}" rsync -r -z --compress-choice=zlib -e "$work/rsh-inherit" \
    "$rsync_source/" "localhost:$into/" >"$work/rsync.out" 2>"$err"; exit $?) 2>/dev/null
  status=$?
  if ((status != 12)); then reason="rsync exit $status, not its stream error (12): $(tail -c 200 "$err" | tr '\n' ' ')"; return 1; fi
  local file
  while IFS= read -r file; do
    cmp -s "$rsync_source/$file" "$into/$file" || { reason="$file arrived different from the source"; return 1; }
  done < <(cd "$into" && find . -type f ! -name '.*')
}

rsync_checks() {
  if [[ $mode == quor ]]; then check "rsync -z, both ends on libklex, stops with rsync's stream error" rsync_stops
  else check "rsync -z, both ends on libklex" rsync_copy inherit push; fi
  check "rsync -z from a plain rsync" rsync_copy plain pull
  # zlib-streams leaves raw deflate as zlib writes it.
  if [[ $mode != quor ]]; then check "rsync -z to a plain rsync" rsync_copy plain push; fi
}

# ---- every mode ---------------------------------------------------------------------------
started=$SECONDS
rsync_setup
for mode in quor zlib-streams zlib; do
  mkdir -p "$work/$mode"
  launcher
  git_checks
  python_checks
  python_flush_copy_checks
  perl_checks
  pigz_checks
  binutils_checks
  png_checks
  pg_checks
  rsync_checks
  curl_checks
done
mode=all
echo "$passed passed, $failed failed, $skipped skipped ($((SECONDS - started)) s)"
((failed == 0))
