#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine.
# Safe to run again: it only installs what is missing.
#   setup.sh          Debian packages, then the npm packages of the checkout
#   setup.sh system   Debian packages only (the part that needs root)
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake pkg-config git clang clang-format clang-tidy libclang-rt-dev python3
  libwebkit2gtk-4.1-dev nlohmann-json3-dev libbrotli-dev brotli libcpp-httplib-dev
  libsqlite3-dev libsodium-dev libssl-dev libgtest-dev libgmock-dev
  xvfb xauth openbox webkit2gtk-driver oathtool curl procps openssl
  desktop-file-utils xdg-utils libglib2.0-bin x11-utils xdotool sqlite3
  fonts-noto-color-emoji imagemagick ripgrep
  stress-ng
  nodejs npm
)

# One query for all packages: a start with nothing to install stays quick.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${APT_PACKAGES[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
# node and npm may come from elsewhere on the machine; only ask apt when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

[ "${1:-}" = system ] && exit 0

npm_install() { # folder
  local dir=$1
  [ -f "$dir/package.json" ] || return 0
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "[setup] npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
npm_install ui
npm_install tests/e2e
npm_install bridge/tests/servers
