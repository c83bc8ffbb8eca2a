#!/usr/bin/env bash
# Real programs from Debian run with libklex preloaded, in both compression modes
# (KLEX_COMPRESSION=quor and zlib-streams): git, curl, python3's zlib, gzip, zipfile and
# tarfile modules, pigz and unpigz, objcopy, readelf and objdump. Every run is bounded in time
# (a hang is a failure), and no program may crash. A program that a QUOR stream refuses must
# stop with an error; those refusals are listed below, where they are checked. In zlib-streams
# mode every file meant for other software must be read by the same program without libklex
# and by gzip, tar or unzip.
#   scripts/real_programs.sh [BUILD_DIR]      (default build/release)
# Prints "ok MODE NAME" or "FAIL MODE NAME: reason" for each check, then "N passed, N failed";
# exits 1 when any check failed. Works in a temporary folder; the only network is 127.0.0.1.
set -uo pipefail
ulimit -c 0
cd "$(dirname "$0")/.." || exit 2
root=$PWD
build=$(realpath -e "${1:-build/release}") || { echo "no build folder ${1:-build/release}"; exit 2; }
lib=$(realpath -e "$build/libklex.so.1" 2>/dev/null) || { echo "no libklex.so.1 in $build"; exit 2; }
python=/usr/bin/python3
clients=$root/tests/clients
for tool in git curl pigz unpigz objcopy readelf objdump unzip gzip tar gcc timeout "$python"; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)"; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

passed=0 failed=0 mode=""
ok() { echo "ok $mode $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $mode $1: $2"; failed=$((failed + 1)); }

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

# with_lib CMD...: CMD with libklex preloaded in this mode, in $run_dir when it is set; its
# stderr goes to $err.
# (Each run is in a subshell whose stderr is dropped: bash's own "Aborted" notice goes there.)
with_lib() {
  (timeout -k 2 "$limit" env -C "${run_dir:-.}" LD_PRELOAD="$lib" KLEX_COMPRESSION="$mode" "$@" 2>"$err"; exit $?) 2>/dev/null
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
  (timeout -k 2 "$limit" env LD_PRELOAD="$lib" KLEX_COMPRESSION="$mode" "$@" >"$work/refused.out" 2>"$err"; exit $?) 2>/dev/null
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
  if "$@"; then ok "$name"; else fail "$name" "${reason:-no reason given}"; fi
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

# ---- git ----------------------------------------------------------------------------------
git_hash_object() {
  local id expected object
  with_lib git -C "$repo" hash-object -w "$text" >"$work/id" || return 1
  without_lib git hash-object "$text" >"$work/expected-id" || return 1
  id=$(cat "$work/id") expected=$(cat "$work/expected-id")
  [[ $id == "$expected" ]] || { reason="object id $id, not $expected"; return 1; }
  object=$repo/.git/objects/${id:0:2}/${id:2}
  [[ $(head -c 4 "$object" | od -An -tx1 | tr -d ' ') == 28b52ffd ]] ||
    { reason="the loose object is not a QUOR frame"; return 1; }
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

  if [[ $mode == zlib-streams ]]; then
    # Files for other software: Python without libklex, gzip, tar and unzip.
    relay "python without libklex reads" without_lib "$python" "$clients/python_formats.py" read "$out" \
      data.gz oneshot.gz mtime0.gz data.zip data.tar.gz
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

# ---- both modes ---------------------------------------------------------------------------
started=$SECONDS
for mode in quor zlib-streams; do
  mkdir -p "$work/$mode"
  git_checks
  python_checks
  pigz_checks
  binutils_checks
  curl_checks
done
mode=all
echo "$passed passed, $failed failed ($((SECONDS - started)) s)"
((failed == 0))
