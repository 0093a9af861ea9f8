#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/: libFuzzer, ASan and UBSan, with clang) into build-fuzz/ and
# runs each for the given seconds (default 5), several at once (VEXAL_FUZZ_JOBS, default: the
# number of processors), starting from its seed corpus in fuzz/corpus/<target>. What a run finds
# new stays in build-fuzz/corpus; an input that breaks a target is kept as
# build-fuzz/artifacts/<target>-crash-… and the script fails.
#   scripts/fuzz.sh [seconds] [target...]      e.g. scripts/fuzz.sh 60 json_strict url
# The built targets are kept once per machine, under VEXAL_FUZZ_CACHE (default
# ~/.cache/vexal-ide/fuzz/) by a hash of the sources they are built from and of the compiler: a
# clone or worktree whose sources hash the same runs them without building (the three newest
# builds are kept).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/timed.sh
seconds=${1:-5}
shift || true
out=build-fuzz
bash scripts/setup.sh system test >/dev/null || { echo "[fuzz] setup failed"; exit 1; }

# What the targets are built from: the C++ and CMake files of the programs, common/ and fuzz/
# (not the seeds, dictionaries or tests), this script, and the compiler.
sources_hash() {
  {
    clang++ --version
    git ls-files -co --exclude-standard -- CMakeLists.txt cmake common backend bridge src tools fuzz scripts/fuzz.sh \
      ':!fuzz/corpus' ':!fuzz/dict' ':!**/tests/**' ':!*.md' | LC_ALL=C sort | xargs -r sha256sum
  } | sha256sum | cut -d' ' -f1
}
cache_home=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
cache=${VEXAL_FUZZ_CACHE:-${cache_home:-$out}/vexal-ide/fuzz}
key=$(sources_hash)
bin="$cache/$key/bin"

build_targets() {
  if [ -f "$cache/$key/complete" ]; then
    echo "[fuzz] the fuzz targets of these sources are built already ($cache/$key)"
    return 0
  fi
  if [ ! -f "$out/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$out" -DVEXAL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
      { echo "[fuzz] configure failed"; return 1; }
  fi
  echo "[fuzz] building the fuzz targets"
  cmake --build "$out" --target fuzzers -j"${VEXAL_BUILD_JOBS:-$(nproc)}" >"$out/build.log" 2>&1 ||
    { tail -n 40 "$out/build.log"; echo "[fuzz] build failed"; return 1; }
  # Kept for the next run on this machine; another run may be keeping the same build meanwhile.
  local staging="$cache/$key.$$"
  if ! { mkdir -p "$staging" && cp -r "$out/bin" "$staging/bin" && : >"$staging/complete"; }; then
    rm -rf "$staging"
    echo "[fuzz] could not keep the build in $cache"
    return 1
  fi
  mv -T "$staging" "$cache/$key" 2>/dev/null || rm -rf "$staging"
  # The three newest builds stay.
  find "$cache" -mindepth 1 -maxdepth 1 -type d -regextype egrep -regex '.*/[0-9a-f]{64}' -printf '%T@ %p\n' |
    sort -rn | tail -n +4 | cut -d' ' -f2- | while read -r old; do rm -rf "$old"; done
}
timed fuzz-build build_targets || exit 1

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
mkdir -p "$out/artifacts" "$out/logs" "$out/dict"
# Targets whose input is JSON get its tokens; some have words of their own.
json_targets=" json_strict json_canonical backend_body backend_offline backend_requests bridge_answer bridge_config host_stores host_permissions "

# Runs one target; its exit code goes to logs/<target>.rc.
run_target() {
  local t=$1 dict="$out/dict/$1.dict"
  rm -f "$out/logs/$t.rc"
  [ -x "$bin/fuzz_$t" ] || { echo 127 >"$out/logs/$t.rc"; return 0; }
  mkdir -p "$out/corpus/$t"
  : >"$dict"
  [[ "$json_targets" == *" $t "* ]] && cat fuzz/dict/json.dict >>"$dict"
  [ -f "fuzz/dict/$t.dict" ] && cat "fuzz/dict/$t.dict" >>"$dict"
  local dict_flag=()
  [ -s "$dict" ] && dict_flag=(-dict="$dict")
  # New inputs go to the first folder; the seeds in the tree are only read.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 "${dict_flag[@]}" \
    -artifact_prefix="$out/artifacts/$t-" "$out/corpus/$t" "fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1
  echo $? >"$out/logs/$t.rc"
}
export -f run_target
export out bin seconds json_targets

failed=()
run_targets() {
  printf '%s\0' "${targets[@]}" | xargs -0 -n1 -P"${VEXAL_FUZZ_JOBS:-$(nproc)}" bash -c 'run_target "$0"'
  for t in "${targets[@]}"; do
    rc=$(cat "$out/logs/$t.rc" 2>/dev/null || echo 1)
    if ((rc == 127)) && [ ! -x "$bin/fuzz_$t" ]; then
      echo "[fuzz] no target $t"
      failed+=("$t")
      continue
    fi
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
