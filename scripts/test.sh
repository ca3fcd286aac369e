#!/usr/bin/env bash
# Installs what is needed, builds qor and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$here/build" -j "$(nproc)"
ctest --test-dir "$here/build" --output-on-failure -j "$(nproc)"
