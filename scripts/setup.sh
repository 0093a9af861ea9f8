#!/usr/bin/env bash
# Installs what the build (and, asked for, the tests) need on a fresh Debian
# machine. Safe to run again: it only installs what is missing.
#   setup.sh [test]          Debian packages, then the npm packages of the page
#                            (with test: also those of the test suites)
#   setup.sh system [test]   Debian packages only (the part that needs root)
set -euo pipefail
cd "$(dirname "$0")/.."

system_only=false
with_tests=false
for arg in "$@"; do
  case "$arg" in
    system) system_only=true ;;
    test) with_tests=true ;;
    *) echo "usage: setup.sh [system] [test]" >&2; exit 2 ;;
  esac
done

# What the programs and the page are built from and run with. The C++ test
# frameworks are here too: configuring the build looks for them.
APT_PACKAGES=(
  build-essential cmake pkg-config git python3
  libwebkit2gtk-4.1-dev nlohmann-json3-dev libbrotli-dev brotli libcpp-httplib-dev
  libsqlite3-dev libpq-dev libsodium-dev libssl-dev libgtest-dev libgmock-dev
  curl desktop-file-utils xdg-utils libglib2.0-bin fonts-noto-color-emoji
  nodejs npm
)
# What only the tests, the checks and the benchmarks need.
TEST_APT_PACKAGES=(
  clang clang-format clang-tidy libclang-rt-dev
  xvfb xauth openbox webkit2gtk-driver oathtool procps openssl
  x11-utils xdotool sqlite3 imagemagick ripgrep stress-ng
  postgresql haproxy
)
if $with_tests; then APT_PACKAGES+=("${TEST_APT_PACKAGES[@]}"); fi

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

$system_only && exit 0

npm_install() { # folder
  local dir=$1
  [ -f "$dir/package.json" ] || return 0
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "[setup] npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
npm_install ui
if $with_tests; then
  npm_install tests/e2e
  npm_install bridge/tests/servers
  # The MCP conformance suite with the Node 22 it needs, for its own run only.
  npm_install bridge/tests/conformance
fi
