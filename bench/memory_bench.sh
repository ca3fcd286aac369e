#!/usr/bin/env bash
# What `qor cdp` holds when its host or a local client misbehaves: a client
# that drops its connection while a large answer is coming, a hostile host
# that sends its answer after a million empty chunks, a client that never
# reads while the host sends it 40 messages of 8 MiB, a client that never
# reads small answers whose ends the host holds back while other clients get
# 16 MiB answers (pool), 8 clients whose host never finishes its answers of
# nearly 64 MiB (streams), and what qor gives back after 100 idle clients
# and 8 MiB results from a Chromium (idle). Each scenario gets a fresh qor;
# bench/memory_bench.mjs prints qor's resident set size. Not a test.
#
#   bash bench/memory_bench.sh
#     QOR_BENCH_BUILD_DIR    build directory (default: build)
#     QOR_BENCH_QOR          the qor program to measure (default: the build's)
#     QOR_BENCH_ONLY         one scenario: abort, chunks, noread, pool, streams or idle
#     QOR_BENCH_POOL_ROUNDS  small answers of the pool scenario (default 300)
#     QOR_BENCH_AFTER_MS     how long after a scenario its "after" figure is read (default 500)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD_DIR:-$here/build}
qor=${QOR_BENCH_QOR:-$build/app/qor}
for bin in "$qor" "$build/tools/relay" "$build/tools/host"; do
  [[ -x $bin ]] || { echo "build first: $bin is missing" >&2; exit 1; }
done

source "$here/bench/lib.sh"
export QOR_CONFIG_DIR=$work/config

"$build/tools/relay" --port 0 >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
relay="ws://$(wait_line "$work/relay.out" '^listening on ' | sed 's/^listening on //')"

# name, then extra host options
pair_host() {
  "$build/tools/host" pair --relay "$relay" --name "$1" "${@:2}" \
    >"$work/$1.out" 2>"$work/$1.err" &
  pids+=($!)
  local code
  code=$(wait_line "$work/$1.out" '^[0-9]{4}-')
  "$qor" pair "$code" --relay "$relay" >/dev/null
}
pair_host echo-vm
pair_host chunky-vm --empty-chunks 1000000
pair_host copying-vm --copies 40
pair_host unfinished-vm --unfinished
pair_host pool-vm --copies "${QOR_BENCH_POOL_ROUNDS:-300}" --last-chunk-delay 100
pair_host chromium-vm --backend chromium

# mode, peer
scenario() {
  "$qor" cdp --peer "$2" --port 0 >"$work/cdp-$1.out" 2>"$work/cdp-$1.err" &
  local pid=$!
  pids+=($pid)
  local url
  url=$(wait_line "$work/cdp-$1.out" '^CDP endpoint: ' | sed 's/^CDP endpoint: //')
  for _ in $(seq 300); do
    node -e "fetch('$url/json/version').then(r=>process.exit(r.ok?0:1),()=>process.exit(1))" && break
    sleep 0.1
  done
  node "$here/bench/memory_bench.mjs" "$1" "$url" "$pid"
  kill "$pid" 2>/dev/null || true
}
[[ -z ${QOR_BENCH_ONLY:-} || ${QOR_BENCH_ONLY} == abort ]] && scenario abort echo-vm
[[ -z ${QOR_BENCH_ONLY:-} || ${QOR_BENCH_ONLY} == chunks ]] && scenario chunks chunky-vm
[[ -z ${QOR_BENCH_ONLY:-} || ${QOR_BENCH_ONLY} == noread ]] && scenario noread copying-vm
[[ -z ${QOR_BENCH_ONLY:-} || ${QOR_BENCH_ONLY} == pool ]] && scenario pool pool-vm
[[ -z ${QOR_BENCH_ONLY:-} || ${QOR_BENCH_ONLY} == streams ]] && scenario streams unfinished-vm
[[ -z ${QOR_BENCH_ONLY:-} || ${QOR_BENCH_ONLY} == idle ]] && scenario idle chromium-vm
