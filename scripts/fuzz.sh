#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/: libFuzzer, ASan and UBSan, with clang) into build-fuzz/ and
# runs each for the given seconds (default 5), starting from its seed corpus in
# fuzz/corpus/<target>. What a run finds new stays in build-fuzz/corpus; an input that breaks
# a target is kept as build-fuzz/artifacts/<target>-crash-… and the script fails.
#   scripts/fuzz.sh [seconds] [target...]      e.g. scripts/fuzz.sh 60 json_strict url
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/timed.sh
seconds=${1:-5}
shift || true
out=build-fuzz
bash scripts/setup.sh system test >/dev/null || { echo "[fuzz] setup failed"; exit 1; }
build_targets() {
  if [ ! -f "$out/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$out" -DVEXAL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
      { echo "[fuzz] configure failed"; return 1; }
  fi
  echo "[fuzz] building the fuzz targets"
  cmake --build "$out" --target fuzzers -j"${VEXAL_BUILD_JOBS:-$(nproc)}" >"$out/build.log" 2>&1 ||
    { tail -n 40 "$out/build.log"; echo "[fuzz] build failed"; return 1; }
}
timed fuzz-build build_targets || exit 1

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
mkdir -p "$out/artifacts" "$out/logs" "$out/dict"
# Targets whose input is JSON get its tokens; some have words of their own.
json_targets=" json_strict json_canonical backend_body backend_offline backend_requests bridge_answer bridge_config host_stores host_permissions "
failed=()
run_targets() {
  for t in "${targets[@]}"; do
    bin="$out/bin/fuzz_$t"
    [ -x "$bin" ] || { echo "[fuzz] no target $t"; failed+=("$t"); continue; }
    mkdir -p "$out/corpus/$t"
    dict="$out/dict/$t.dict"
    : >"$dict"
    [[ "$json_targets" == *" $t "* ]] && cat fuzz/dict/json.dict >>"$dict"
    [ -f "fuzz/dict/$t.dict" ] && cat "fuzz/dict/$t.dict" >>"$dict"
    dict_flag=()
    [ -s "$dict" ] && dict_flag=(-dict="$dict")
    # New inputs go to the first folder; the seeds in the tree are only read.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 "${dict_flag[@]}" \
      -artifact_prefix="$out/artifacts/$t-" "$out/corpus/$t" "fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -n 1)
    if ((rc == 0)); then
      printf '[fuzz] %-18s %10s runs in %ss, no failure\n' "$t" "${runs:-?}" "$seconds"
    else
      echo "[fuzz] $t FAILED (exit $rc); log: $out/logs/$t.log"
      grep -E 'ERROR: |property failed|runtime error|Test unit written' "$out/logs/$t.log" | head -n 5
      failed+=("$t")
    fi
  done
}
timed fuzz-run run_targets
if ((${#failed[@]})); then
  echo "[fuzz] failed: ${failed[*]}"
  exit 1
fi
echo "[fuzz] ${#targets[@]} targets, no failure"
