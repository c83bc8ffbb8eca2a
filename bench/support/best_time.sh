# Sourced by the whole-process benchmarks. measure NAME COMMAND...: one run, output discarded,
# the best time of NAME kept in best[NAME] (microseconds). The clock is bash's own: a clock read
# by a command would add that command's start-up to every time, which weighs most on the fastest.
declare -A best

# keep_best NAME START: the time since START (a reading of EPOCHREALTIME's digits), if NAME's best.
keep_best() {
  local name=$1 start=$2 end
  end=${EPOCHREALTIME//[!0-9]/}
  local elapsed=$((end - start))
  if [[ -z ${best[$name]:-} || $elapsed -lt ${best[$name]} ]]; then best[$name]=$elapsed; fi
}

measure() {
  local name=$1 start
  shift
  start=${EPOCHREALTIME//[!0-9]/}
  "$@" > /dev/null
  keep_best "$name" "$start"
}

# measure_copies NAME COUNT COMMAND...: COUNT copies of the command at once, timed together like
# measure's one run: what the machine gives COUNT independent threads of this work in this run.
measure_copies() {
  local name=$1 count=$2 start i
  shift 2
  start=${EPOCHREALTIME//[!0-9]/}
  for ((i = 0; i < count; i++)); do "$@" > /dev/null & done
  wait
  keep_best "$name" "$start"
}
