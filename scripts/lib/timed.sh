# shellcheck shell=bash
# Sourced by the build and test scripts: times their parts.
#   timed NAME COMMAND...   runs COMMAND and returns its code; with VEXAL_TIMES set to a file, adds
#                           a line "NAME<TAB>seconds<TAB>load" to it (load: the 1-minute load average
#                           when the part ended, since other work on the machine stretches a part).
timed() {
  local name=$1 start=$SECONDS rc
  shift
  "$@" && rc=0 || rc=$?
  if [ -n "${VEXAL_TIMES:-}" ]; then
    printf '%s\t%s\t%s\n' "$name" $((SECONDS - start)) "$(cut -d' ' -f1 /proc/loadavg)" >>"$VEXAL_TIMES"
  fi
  return "$rc"
}
