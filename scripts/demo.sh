#!/usr/bin/env bash
# Installs what is needed, builds qor and shows it working, all on this
# machine: a local relay, a stand-in for the remote VM's host program in
# front of a headless Chromium, `qor pair` with the code the host prints,
# `qor cdp`, and Playwright driving the "remote" browser through it; then
# `qor gateway` with a session token that a second host stand-in serves, and
# an MCP client speaking streamable HTTP to the Playwright MCP server that
# the gateway starts for that token.
#
#   bash scripts/demo.sh            # in a terminal: keeps running until Ctrl-C
#   bash scripts/demo.sh --no-wait  # stops after the MCP run
# QOR_DEMO_BUILD_DIR chooses the build directory (default: build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_DEMO_BUILD_DIR:-$here/build}
wait_for_ctrl_c=1
[[ ${1:-} == --no-wait || ! -t 0 ]] && wait_for_ctrl_c=0

bold=$'\e[1m' dim=$'\e[2m' green=$'\e[32m' off=$'\e[0m'
[[ -t 1 ]] || bold='' dim='' green='' off=''
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$off"; }

step "Installing dependencies (Debian packages, npm packages for the clients)"
bash "$here/scripts/setup.sh"

step "Building qor and its local test doubles"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target qor relay host

work=$(mktemp -d "${TMPDIR:-/tmp}/qor-demo-XXXXXX")
export QOR_CONFIG_DIR=$work/config
pids=()
gateway_pid=
cleanup() {
  # The gateway closes its sessions (MCP servers, session directories) on Ctrl-C.
  if [[ -n $gateway_pid ]] && kill -INT "$gateway_pid" 2>/dev/null; then
    for _ in $(seq 100); do kill -0 "$gateway_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Waits until `file` has a line matching `pattern` and prints that line.
wait_line() {
  local file=$1 pattern=$2 what=$3
  for _ in $(seq 600); do
    if grep -Eq "$pattern" "$file" 2>/dev/null; then grep -Em1 "$pattern" "$file"; return; fi
    sleep 0.1
  done
  echo "timed out waiting for $what; its log:" >&2
  cat "$file" "$file.err" >&2 2>/dev/null || true
  exit 1
}

step "Starting a local relay"
"$build/tools/relay" --port 0 >"$work/relay.out" 2>"$work/relay.out.err" &
pids+=($!)
relay_addr=$(wait_line "$work/relay.out" '^listening on ' "the relay" | sed 's/^listening on //')
relay_url="ws://$relay_addr"
echo "relay at $relay_url"

step "Starting the host (the program inside the VM) with a headless Chromium"
"$build/tools/host" pair --relay "$relay_url" --name demo-vm --backend chromium \
  >"$work/host.out" 2>"$work/host.out.err" &
pids+=($!)
code=$(wait_line "$work/host.out" '^[0-9]{4}-[a-z]+-[a-z]+-[a-z]+$' "the host's pairing code")
echo "the host prints its pairing code: $bold$code$off"

step "Pairing: qor pair $code --relay $relay_url"
"$build/app/qor" pair "$code" --relay "$relay_url"
"$build/app/qor" peers

step "Serving the VM's browser locally: qor cdp --peer demo-vm"
port=9222
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then port=0; fi  # 9222 taken: let the system pick
"$build/app/qor" cdp --peer demo-vm --port "$port" >"$work/cdp.out" 2>"$work/cdp.out.err" &
pids+=($!)
endpoint_line=$(wait_line "$work/cdp.out" '^CDP endpoint: ' "qor cdp")
endpoint=${endpoint_line#CDP endpoint: }
echo "$endpoint_line"
# The version document appears once the tunnel to the host is up.
echo "${dim}GET $endpoint/json/version${off}"
node -e '
  const url = process.argv[1] + "/json/version";
  (async () => {
    for (let i = 0; i < 300; i++) {
      const res = await fetch(url).catch(() => null);
      if (res && res.ok) { console.log(await res.text()); return; }
      await new Promise((r) => setTimeout(r, 100));
    }
    console.error("the host did not connect"); process.exit(1);
  })();' "$endpoint"

step "Driving it with Playwright (tests/e2e/cdp_playwright.mjs)"
node "$here/tests/e2e/cdp_playwright.mjs" "$endpoint" | node -e '
  const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
  console.log(`  browser       ${r.product}`);
  console.log(`  page title    ${r.title}`);
  console.log(`  heading       ${r.heading}`);
  console.log(`  evaluate      [1,2,3,4].reduce(+) * 7 = ${r.sum}`);
  console.log(`  screenshot    ${r.screenshotBytes} bytes of PNG`);'
printf '%sIt works: that browser ran inside the "VM", reached only through the encrypted tunnel.%s\n' "$green" "$off"

step "Hosted MCP endpoints: qor gateway --relay $relay_url"
gport=8090
if (exec 3<>"/dev/tcp/127.0.0.1/$gport") 2>/dev/null; then gport=0; fi  # 8090 taken: let the system pick
# --mcp-bin: the Playwright MCP server that setup.sh installed (without it, the
# gateway runs `npx -y @playwright/mcp@latest`). In a session of its own, so
# that only the clean-up's Ctrl-C reaches it: a second one would cut its
# shutdown short.
setsid "$build/app/qor" gateway --listen "127.0.0.1:$gport" --relay "$relay_url" \
  --mcp-bin "$here/tests/e2e/bin/playwright-mcp" >"$work/gateway.out" 2>"$work/gateway.out.err" &
gateway_pid=$!
pids+=($!)
listening=$(wait_line "$work/gateway.out.err" 'qor gateway listening on ' "qor gateway")
gateway_addr=${listening##* }
echo "qor gateway listening on $gateway_addr"

step "A browser-extension session: the host serves a fresh session token"
# A session token is "qor_" and 32 random bytes in lower-case base32; the host
# and the gateway derive the relay channel and the tunnel's keys from it.
token=$(python3 -c 'import base64, os; print("qor_" + base64.b32encode(os.urandom(32)).decode().rstrip("=").lower())')
"$build/tools/host" serve --relay "$relay_url" --token "$token" --backend chromium \
  >"$work/host-session.out" 2>"$work/host-session.out.err" &
pids+=($!)
wait_line "$work/host-session.out" '^host ready' "the host's session" >/dev/null
mcp_url="http://$gateway_addr/mcp/$token"
echo "MCP endpoint: $mcp_url"

step "An MCP client over streamable HTTP (tests/e2e/mcp_http.mjs)"
echo "${dim}initialize, tools/list, GET event stream, browser_navigate, browser_snapshot, DELETE${off}"
node "$here/tests/e2e/mcp_http.mjs" "$mcp_url" | node -e '
  const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
  console.log(`  server        ${r.server} (MCP ${r.protocol}), ${r.tools} tools`);
  console.log(`  page title    ${r.title}`);
  console.log("  snapshot");
  for (const line of r.snapshot.split("\n")) if (!/Page URL/.test(line)) console.log(`    ${line}`);
  console.log(`  event stream  ${r.streamEvents.join(", ")}`);
  console.log(`  DELETE        HTTP ${r.delete}: that MCP session is over (HTTP ${r.afterDelete} for it afterwards)`);'
printf '%sIt works: an MCP client drove the browser of the "VM" through qor gateway and its session'"'"'s tunnel.%s\n' "$green" "$off"

cat <<EOF

${bold}Connect your own tools${off}
  to $endpoint (CDP):
    Playwright (Node.js):
      const browser = await require('playwright-core').chromium.connectOverCDP('$endpoint');
    Puppeteer:
      const browser = await puppeteer.connect({ browserURL: '$endpoint' });
    An MCP client (stdio), e.g. in its configuration:
      { "command": "$build/app/qor", "args": ["mcp", "--peer", "demo-vm"],
        "env": { "QOR_CONFIG_DIR": "$QOR_CONFIG_DIR" } }
      (stop this demo's qor cdp first: one qor client per paired host at a time)
  to $mcp_url (MCP over streamable HTTP):
    An MCP client's configuration: { "url": "$mcp_url" }
EOF

if ! ((wait_for_ctrl_c)); then
  printf '\n%sStopping now (run it in a terminal without --no-wait to keep it up).%s\n' "$dim" "$off"
  exit 0
fi
printf '\n%sRunning; press Ctrl-C to stop the relay, the hosts, Chromium, qor cdp and qor gateway.%s\n' "$dim" "$off"
wait "${pids[2]}" || true
