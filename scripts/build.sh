#!/usr/bin/env bash
# Builds the page (ui/out) and the three native programs into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The page is built for the local backend that scripts/start.sh runs; its
# browser sign-in goes to that backend's development identity provider.
# Set these to build for a deployed backend and the real provider instead.
: "${NEXT_PUBLIC_VEXAL_API_URL:=http://127.0.0.1:8787}"
: "${NEXT_PUBLIC_VEXAL_WEB_ORIGIN:=$NEXT_PUBLIC_VEXAL_API_URL}"
: "${NEXT_PUBLIC_VEXAL_GOOGLE_CLIENT_ID:=vexal-dev-client}"
: "${NEXT_PUBLIC_VEXAL_GOOGLE_AUTH_URL:=$NEXT_PUBLIC_VEXAL_API_URL/dev/oauth/authorize}"
export NEXT_PUBLIC_VEXAL_API_URL NEXT_PUBLIC_VEXAL_WEB_ORIGIN NEXT_PUBLIC_VEXAL_GOOGLE_CLIENT_ID NEXT_PUBLIC_VEXAL_GOOGLE_AUTH_URL
echo "[build] page (ui/out)"
(cd ui && npm run build --silent)
echo "[build] native programs"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
