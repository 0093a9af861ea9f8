#!/usr/bin/env bash
# Builds the page (ui/out) and everything native into build/ (the three
# programs, their tests and the benchmarks), each only when something it is
# made from changed since the last build. "build.sh programs" builds
# only the page and the three programs, and installs only what they need.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/timed.sh
only_programs=false
case "${1:-}" in
  programs) only_programs=true ;;
  "") ;;
  *) echo "usage: build.sh [programs]" >&2; exit 2 ;;
esac
if $only_programs; then timed setup bash scripts/setup.sh; else timed setup bash scripts/setup.sh test; fi
# The page is built for the local backend that scripts/start.sh runs (the
# settings and how to build for another: scripts/lib/page-settings.sh).
. scripts/lib/page-settings.sh

# What the page is made from: its sources (tests and generated files left
# out), the locked dependencies, the shared ports and the build settings above. The build is
# skipped when these hash to what the last successful build recorded.
page_inputs_hash() {
  {
    env | grep '^NEXT_PUBLIC_' | LC_ALL=C sort
    sha256sum config/ports.json
    (cd ui && find . \
      \( -path ./node_modules -o -path ./out -o -path ./.next -o -path ./.next-dev -o -path ./public/monaco \) -prune -o \
      -type f ! -name '*.test.ts' ! -name '*.test.tsx' ! -name 'next-env.d.ts' ! -name 'tsconfig.tsbuildinfo' ! -name '.typecheck.tsbuildinfo' \
      -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
  } | sha256sum | cut -d' ' -f1
}
build_page() {
  local stamp=build/page-inputs.sha256 want types
  want=$(page_inputs_hash)
  if [ -f ui/out/index.html ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    echo "[build] page (ui/out): up to date"
    return 0
  fi
  echo "[build] page (ui/out)"
  rm -f "$stamp"
  # The type check runs beside the build (incremental, ui/tsconfig.typecheck.json;
  # the route types that next build generates as it goes are left out);
  # a type error fails the build as before.
  (cd ui && npx tsc --noEmit -p tsconfig.typecheck.json) &
  types=$!
  (cd ui && npm run build --silent) || { wait "$types"; return 1; }
  wait "$types" || { echo "[build] the page has type errors (above)"; return 1; }
  mkdir -p build
  printf '%s\n' "$want" >"$stamp"
}
timed page build_page

build_native() {
  # Once configured, the build itself configures again when a CMake file changes.
  # A configure that stopped half way (a package was missing) left a cache but
  # no build files: it runs again.
  [ -f build/Makefile ] || [ -f build/build.ninja ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
    return 1
  if $only_programs; then
    echo "[build] native programs"
    cmake --build build -j"${VEXAL_BUILD_JOBS:-$(nproc)}" --target vexal-ide vexal-backend vexal-mcp-bridge
  else
    echo "[build] native programs, tests and benchmarks"
    cmake --build build -j"${VEXAL_BUILD_JOBS:-$(nproc)}" || return 1
    # Every benchmark program, so none falls behind the code it measures (they are not run here).
    cmake --build build -j"${VEXAL_BUILD_JOBS:-$(nproc)}" --target benches
  fi
}
timed native build_native
