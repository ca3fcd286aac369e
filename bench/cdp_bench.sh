#!/usr/bin/env bash
# Sets up a local relay, the host stand-in with headless Chromium, a pairing
# and `qor cdp`, then runs bench/cdp_bench.mjs against Chromium's own DevTools
# endpoint and against qor's, and tears everything down. Not a test.
#
#   bash bench/cdp_bench.sh [ROUNDS]     (QOR_BENCH_BUILD_DIR: build directory, default build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD_DIR:-$here/build}
rounds=${1:-5}
for bin in app/qor tools/relay tools/host; do
  [[ -x $build/$bin ]] || { echo "build first: $build/$bin is missing (scripts/test.sh or demo.sh builds it)" >&2; exit 1; }
done

source "$here/bench/lib.sh"
export QOR_CONFIG_DIR=$work/config

"$build/tools/relay" --port 0 >"$work/relay.out" &
pids+=($!)
relay="ws://$(wait_line "$work/relay.out" '^listening on ' | sed 's/^listening on //')"
QOR_LOG=info "$build/tools/host" pair --relay "$relay" --name bench-vm --backend chromium >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
code=$(wait_line "$work/host.out" '^[0-9]{4}-')
"$build/app/qor" pair "$code" --relay "$relay" >/dev/null
direct="http://$(wait_line "$work/host.err" 'browser DevTools on ' | sed -E 's#.*browser DevTools on ([0-9.:]+)/.*#\1#')"
"$build/app/qor" cdp --peer bench-vm --port 0 >"$work/cdp.out" 2>"$work/cdp.err" &
pids+=($!)
via_qor=$(wait_line "$work/cdp.out" '^CDP endpoint: ' | sed 's/^CDP endpoint: //')
for _ in $(seq 300); do node -e "fetch('$via_qor/json/version').then(r=>process.exit(r.ok?0:1),()=>process.exit(1))" && break; sleep 0.1; done

echo "direct: $direct   through qor: $via_qor"
node "$here/bench/cdp_bench.mjs" --direct "$direct" --qor "$via_qor" --rounds "$rounds"
