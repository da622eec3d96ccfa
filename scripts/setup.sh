#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test harborvault; skips what is present.
# Usage: scripts/setup.sh [--interop]   (--interop also installs the npm packages of tests/interop)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

if [ "${1:-}" = "--interop" ] && [ -f tests/interop/package.json ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: npm is needed for the interop tests" >&2
    exit 1
  fi
  if [ ! -d tests/interop/node_modules ] || [ tests/interop/package.json -nt tests/interop/node_modules ]; then
    echo "setup: installing interop test packages" >&2
    (cd tests/interop && npm install --no-audit --no-fund --silent >&2)
    touch tests/interop/node_modules
  fi
fi
