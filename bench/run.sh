#!/usr/bin/env bash
# Start-up benchmark: time from process start to the page's first paint and
# resident memory (program plus its web processes) of vexal-ide, each beside a
# bare WebKitGTK window loading an empty page, measured alternately in the
# same run under a private Xvfb. Prints medians and the two ratios, and each run's ratios as min / median / max.
#   bench/run.sh [runs]      (build folder: VEXAL_BUILD_DIR, default build/)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"
runs="${1:-5}"
# A folder that is no build folder (a copy of an earlier build's bin/ and bench/) is taken as it is.
[ ! -f "$build/CMakeCache.txt" ] || cmake --build "$build" --target vexal-bench >/dev/null

scratch="$(mktemp -d /tmp/vexal-bench.XXXXXX)"
cleanup() { stop_display; rm -rf "$scratch"; }
trap cleanup EXIT
. "$here/display.sh"

measure() { "$build/bench/vexal-bench-first-paint" "$@"; }
app_t=(); app_m=(); ref_t=(); ref_m=()
for i in $(seq 1 "$runs"); do
  read -r t m < <(measure white "$build/bench/vexal-bench-bare-webview"); ref_t+=("$t"); ref_m+=("$m")
  read -r t m < <(measure text "$build/bin/vexal-ide"); app_t+=("$t"); app_m+=("$m")
  echo "run $i: vexal-ide ${app_t[-1]} ms ${app_m[-1]} KiB; bare webview ${ref_t[-1]} ms ${ref_m[-1]} KiB"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
at=$(median "${app_t[@]}"); rt=$(median "${ref_t[@]}"); am=$(median "${app_m[@]}"); rm_=$(median "${ref_m[@]}")
echo "median first paint: vexal-ide $at ms, bare webview $rt ms"
echo "median resident memory: vexal-ide $am KiB, bare webview $rm_ KiB"
awk -v a="$at" -v r="$rt" 'BEGIN { printf "first-paint ratio (vexal-ide / bare): %.2f\n", a / r }'
awk -v a="$am" -v r="$rm_" 'BEGIN { printf "memory ratio (vexal-ide / bare): %.2f\n", a / r }'
# Each run's pair taken together, min / median / max over the runs.
spread() { paste -d' ' <(printf '%s\n' "${!1}") <(printf '%s\n' "${!2}") | awk '{print $1 / $2}' | sort -g |
  awk '{a[NR]=$1} END {printf "%.2f / %.2f / %.2f", a[1], a[int((NR+1)/2)], a[NR]}'; }
echo "per run, min / median / max: first-paint ratio $(spread 'app_t[@]' 'ref_t[@]'), memory ratio $(spread 'app_m[@]' 'ref_m[@]')"
