#!/usr/bin/env bash
# The rebuild after a change of one page source: scripts/build.sh after one
# .tsx file changed (a comment added, taken out again at the end), split into
# the page's build and the native build; against the same script with nothing
# changed, and the page table made from its cache against made from nothing.
#   bench/rebuild/run.sh [runs]      (default 3; uses build/, which must be built)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
runs="${1:-3}"
file=ui/components/workbench/QuickOpen.tsx
[ -f build/CMakeCache.txt ] || { echo "build first: bash scripts/build.sh"; exit 1; }
backup="$(mktemp)"
cp "$file" "$backup"
restore() { cp "$backup" "$file"; rm -f "$backup"; }
trap restore EXIT
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
bash scripts/build.sh >/dev/null 2>&1  # everything up to date first

total=(); page=(); native=(); noop=(); cold=(); warm=()
gen=build/tools/vexal-page-table-gen
for i in $(seq 1 "$runs"); do
  printf '\n// rebuild benchmark %s\n' "$i-$$" >>"$file"
  t0=$(now)
  bash scripts/build.sh 2>&1 | while IFS= read -r line; do
    [ "$line" = "[build] native programs" ] && now >"$backup.mark"
    :
  done
  t2=$(now)
  t1=$(cat "$backup.mark")
  total+=("$(secs "$t0" "$t2")"); page+=("$(secs "$t0" "$t1")"); native+=("$(secs "$t1" "$t2")")
  t0=$(now); bash scripts/build.sh >/dev/null 2>&1; noop+=("$(secs "$t0" "$(now)")")
  # The page table alone: from its cache, and from an empty cache.
  scratch="$(mktemp -d)"
  t0=$(now); "$gen" ui/out "$scratch/out" app build/page-cache/app >/dev/null; warm+=("$(secs "$t0" "$(now)")")
  t0=$(now); "$gen" ui/out "$scratch/out" app "$scratch/cache" >/dev/null; cold+=("$(secs "$t0" "$(now)")")
  rm -rf "$scratch"
  cp "$backup" "$file"
  echo "run $i: rebuild ${total[-1]} s (page ${page[-1]} s, native ${native[-1]} s); nothing changed ${noop[-1]} s; page table from cache ${warm[-1]} s, from nothing ${cold[-1]} s"
done
rm -f "$backup.mark"
bash scripts/build.sh >/dev/null 2>&1  # back to the sources as they were
stat3() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {printf "%.1f / %.1f / %.1f", a[1], a[int((NR+1)/2)], a[NR]}'; }
ratio3() { paste -d' ' <(printf '%s\n' "${!1}") <(printf '%s\n' "${!2}") | awk '{print $1 / $2}' | sort -g |
  awk '{a[NR]=$1} END {printf "%.3f / %.3f / %.3f", a[1], a[int((NR+1)/2)], a[NR]}'; }
echo "over $runs runs, min / median / max:"
echo "  rebuild after one .tsx changed: $(stat3 "${total[@]}") s (goal 20 s); page $(stat3 "${page[@]}") s, native $(stat3 "${native[@]}") s"
echo "  same script, nothing changed: $(stat3 "${noop[@]}") s"
echo "  rebuild / goal (20 s): $(printf '%s\n' "${total[@]}" | awk '{print $1 / 20}' | sort -g | awk '{a[NR]=$1} END {printf "%.2f / %.2f / %.2f", a[1], a[int((NR+1)/2)], a[NR]}')"
echo "  page table from its cache / from nothing: $(ratio3 'warm[@]' 'cold[@]')"
