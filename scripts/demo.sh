#!/usr/bin/env bash
# Installs what is needed, builds qor and shows it working, all on this
# machine: a local relay, a stand-in for the remote VM's host program in
# front of a headless Chromium, `qor pair` with the code the host prints,
# `qor cdp`, and Playwright driving the "remote" browser through it.
#
#   bash scripts/demo.sh            # in a terminal: keeps running until Ctrl-C
#   bash scripts/demo.sh --no-wait  # stops after the Playwright run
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
cleanup() {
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

cat <<EOF

${bold}Connect your own tools to $endpoint${off}
  Playwright (Node.js):
    const browser = await require('playwright-core').chromium.connectOverCDP('$endpoint');
  Puppeteer:
    const browser = await puppeteer.connect({ browserURL: '$endpoint' });
  An MCP client (stdio), e.g. in its configuration:
    { "command": "$build/app/qor", "args": ["mcp", "--peer", "demo-vm"],
      "env": { "QOR_CONFIG_DIR": "$QOR_CONFIG_DIR" } }
    (stop this demo's qor cdp first: one qor client per paired host at a time)
EOF

if ! ((wait_for_ctrl_c)); then
  printf '\n%sStopping now (run it in a terminal without --no-wait to keep it up).%s\n' "$dim" "$off"
  exit 0
fi
printf '\n%sRunning; press Ctrl-C to stop the relay, the host, Chromium and qor.%s\n' "$dim" "$off"
wait "${pids[2]}" || true
