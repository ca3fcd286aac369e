#!/usr/bin/env bash
# Sets up the gateway benchmark on this machine and runs bench/gateway_bench.mjs:
#   - a headless Chromium with the Playwright MCP server in front of it, reached
#     directly;
#   - a local relay, the host stand-in with headless Chromium on a fresh session
#     token, and `qor gateway` running the same Playwright MCP server for it;
#   - the light MCP stand-in (bench/mcp_standin.mjs) reached directly, and a
#     second `qor gateway` that runs it for 32 sessions, each with a host
#     stand-in (echo back end) on a token of its own.
# Then tears everything down. Not a test.
#
#   bash bench/gateway_bench.sh [ROUNDS]     (QOR_BENCH_BUILD_DIR: build directory, default build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD_DIR:-$here/build}
rounds=${1:-1000}
sessions=32
for bin in app/qor tools/relay tools/host; do
  [[ -x $build/$bin ]] || { echo "build first: $build/$bin is missing (scripts/test.sh or demo.sh builds it)" >&2; exit 1; }
done
[[ -d $here/tests/e2e/node_modules/@playwright/mcp ]] || { echo "run scripts/setup.sh first (npm packages of tests/e2e)" >&2; exit 1; }
chromium=$(command -v chromium || command -v chromium-browser) || { echo "chromium is missing" >&2; exit 1; }

source "$here/bench/lib.sh"
# A fresh session token: "qor_" and 32 random bytes in lower-case base32.
new_token() { python3 -c 'import base64, os; print("qor_" + base64.b32encode(os.urandom(32)).decode().rstrip("=").lower())'; }
# The port in a "... 127.0.0.1:PORT" line.
port_of() { sed -E 's#.*127\.0\.0\.1:([0-9]+).*#\1#'; }

# Directly: Chromium, and the Playwright MCP server in front of it.
mkdir -p "$work/profile" "$work/direct-out"
"$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/profile" --remote-debugging-port=0 about:blank \
  >"$work/chromium.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [[ -s $work/profile/DevToolsActivePort ]] && break; sleep 0.1; done
cdp_port=$(head -1 "$work/profile/DevToolsActivePort")
"$here/tests/e2e/bin/playwright-mcp" --port 0 --host 127.0.0.1 --cdp-endpoint "http://127.0.0.1:$cdp_port" \
  --output-dir "$work/direct-out" >"$work/mcp-direct.log" 2>&1 &
pids+=($!)
direct="http://127.0.0.1:$(wait_line "$work/mcp-direct.log" '^Listening on ' | port_of)/mcp"
node "$here/bench/mcp_standin.mjs" --port 0 --host 127.0.0.1 >"$work/standin-direct.log" 2>&1 &
pids+=($!)
standin_direct="http://127.0.0.1:$(wait_line "$work/standin-direct.log" '^Listening on ' | port_of)/mcp"

# Through qor: relay, host stand-ins, two gateways.
"$build/tools/relay" --port 0 >"$work/relay.out" &
pids+=($!)
relay="ws://$(wait_line "$work/relay.out" '^listening on ' | sed 's/^listening on //')"
token=$(new_token)
"$build/tools/host" serve --relay "$relay" --token "$token" --backend chromium >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
tokens=()
for i in $(seq "$sessions"); do
  tokens+=("$(new_token)")
  "$build/tools/host" serve --relay "$relay" --token "${tokens[-1]}" --backend echo >"$work/host-$i.out" 2>"$work/host-$i.err" &
  pids+=($!)
done
printf '#!/bin/sh\nexec node %q "$@"\n' "$here/bench/mcp_standin.mjs" >"$work/mcp-standin"
chmod +x "$work/mcp-standin"

# Each gateway in a session of its own, so that a Ctrl-C in the terminal does
# not reach it on top of the clean-up's.
TMPDIR=$work setsid "$build/app/qor" gateway --listen 127.0.0.1:0 --relay "$relay" \
  --mcp-bin "$here/tests/e2e/bin/playwright-mcp" 2>"$work/gateway.err" &
gateways+=($!)
gateway="http://127.0.0.1:$(wait_line "$work/gateway.err" 'qor gateway listening on ' | port_of)/mcp"
TMPDIR=$work setsid "$build/app/qor" gateway --listen 127.0.0.1:0 --relay "$relay" --mcp-bin "$work/mcp-standin" \
  2>"$work/gateway2.err" &
standin_gateway_pid=$!
gateways+=($!)
standin_gateway="http://127.0.0.1:$(wait_line "$work/gateway2.err" 'qor gateway listening on ' | port_of)/mcp"
wait_line "$work/host.out" '^host ready' >/dev/null
for i in $(seq "$sessions"); do wait_line "$work/host-$i.out" '^host ready' >/dev/null; done

urls=$(printf "$standin_gateway/%s," "${tokens[@]}")
echo "direct: $direct   through qor gateway: $gateway/TOKEN"
# Room for the flood of connections of the last measurement.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
node "$here/bench/gateway_bench.mjs" --direct "$direct" --gateway "$gateway/$token" --gateway-pid "${gateways[0]}" \
  --rounds "$rounds" \
  --standin-direct "$standin_direct" --standin-gateway-pid "$standin_gateway_pid" --standin-urls "${urls%,}"
