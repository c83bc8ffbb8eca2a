# Sourced by the whole-process benchmarks. measure NAME COMMAND...: one run, output discarded,
# the best time of NAME kept in best[NAME] (microseconds). The clock is bash's own: a clock read
# by a command would add that command's start-up to every time, which weighs most on the fastest.
declare -A best
measure() {
  local name=$1 start end
  shift
  start=${EPOCHREALTIME//[!0-9]/}
  "$@" > /dev/null
  end=${EPOCHREALTIME//[!0-9]/}
  local elapsed=$((end - start))
  if [[ -z ${best[$name]:-} || $elapsed -lt ${best[$name]} ]]; then best[$name]=$elapsed; fi
}
