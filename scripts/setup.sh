#!/usr/bin/env bash
# Installs everything qor needs to build and test on Debian 12 (run as root).
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libssl-dev libsodium-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-spake2 python3-dissononce python3-cryptography
  chromium nodejs npm openssl
  clang-16 libclang-rt-16-dev  # the fuzz targets (scripts/fuzz.sh): clang with libFuzzer
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere on a prepared machine; only ask apt when it is absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser clients for the end-to-end tests, pinned by tests/e2e/package.json.
if [[ -f $here/tests/e2e/package.json ]]; then
  (cd "$here/tests/e2e" && npm install --no-audit --no-fund --loglevel=error)
fi
