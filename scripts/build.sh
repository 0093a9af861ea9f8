#!/usr/bin/env bash
# Builds the page (ui/out) and the three native programs into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
: "${NEXT_PUBLIC_VEXAL_API_URL:=http://127.0.0.1:8787}"
export NEXT_PUBLIC_VEXAL_API_URL
echo "[build] page (ui/out)"
(cd ui && npm run build --silent)
echo "[build] native programs"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
