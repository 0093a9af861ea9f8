# shellcheck shell=bash
# Sourced by the build and test scripts: times their parts.
#   timed NAME COMMAND...   runs COMMAND and returns its code; with VEXAL_TIMES set to a file, adds
#                           a line "NAME<TAB>seconds<TAB>processor seconds<TAB>load" to it: the
#                           wall time, the processor time of the processes it ran and waited for,
#                           and the 1-minute load average when the part ended (other work on the
#                           machine stretches the wall time of a part, less its processor time).
timed() {
  local name=$1 start=$SECONDS rc cpu
  shift
  # `times` in this shell (not in a subshell): the second line is what its children used.
  cpu=$(mktemp)
  times >"$cpu"
  "$@" && rc=0 || rc=$?
  times >>"$cpu"
  if [ -n "${VEXAL_TIMES:-}" ]; then
    printf '%s\t%s\t%s\t%s\n' "$name" $((SECONDS - start)) \
      "$(awk 'NR % 2 == 0 { split($1, u, "m"); split($2, s, "m"); t[NR] = u[1] * 60 + u[2] + s[1] * 60 + s[2] }
              END { printf "%.0f", t[4] - t[2] }' "$cpu")" \
      "$(cut -d' ' -f1 /proc/loadavg)" >>"$VEXAL_TIMES"
  fi
  rm -f "$cpu"
  return "$rc"
}
