# Sourced by the scripts: `phase NAME COMMAND [ARGS...]` runs the command and, when it ends, prints
#   phase NAME: W s wall, C s CPU
# where C is the user+sys time of the command and of every process it waited for (on a quiet machine a
# build's wall time is about C divided by the cores; a test phase's is mostly waiting). The line is also
# appended to $ZELVOR_PHASE_LOG when that is set, so that scripts/test can list every phase at its end.
# Returns the command's status; under `set -e` a failing command still ends the script as before.
phase() {
  local name=$1 start end c0 c1 rc=0
  shift
  start=$EPOCHREALTIME
  _phase_cpu; c0=$_PHASE_CPU
  "$@" || rc=$?
  _phase_cpu; c1=$_PHASE_CPU
  end=$EPOCHREALTIME
  local line
  line=$(awk -v n="$name" -v s="$start" -v e="$end" -v a="$c0" -v b="$c1" \
    'BEGIN { printf "phase %s: %.0f s wall, %.0f s CPU", n, e - s, b - a }')
  [ $rc -eq 0 ] || line+=" (failed)"
  echo "$line"
  [ -z "${ZELVOR_PHASE_LOG:-}" ] || echo "$line" >>"$ZELVOR_PHASE_LOG"
  return $rc
}

# Sets _PHASE_CPU to the CPU seconds (user+sys) of the processes this shell has waited for so far.
# `times` runs in this shell, as a subshell would count from zero: its output goes to a file, not a pipe.
_phase_cpu() {
  local file
  file=$(mktemp)
  times >"$file"
  read -r _ _ _PHASE_CPU < <(awk 'NR == 2 { for (i = 1; i <= NF; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] } }
       END { printf "x x %.2f\n", t }' "$file")
  rm -f "$file"
}
