#!/usr/bin/env bash
# Sets up one headless Chromium behind the host stand-in and three ways to
# reach its DevTools endpoint, then runs two benchmarks over all three in
# turn and tears everything down. Not a test.
#
#   bench/cdp_bench.mjs   through Playwright's CDP sessions (what a user sees;
#                         Playwright's own cost, about 0.5 ms a call, hides
#                         most of the transport)
#   cdp_raw_bench         raw WebSocket clients: round trips, 8 MiB results
#                         and a 1 MiB text echo, with the CPU of qor, the
#                         relay and host stand-ins, ssh and sshd
#
#   direct  Chromium's own endpoint
#   ssh     `ssh -N -L` through a private sshd on loopback (its own config,
#           host key and authorized key in a temporary directory, a free
#           port), the way users forward a port today
#   qor     `qor cdp` through the local relay and the host stand-in
#
# A second host stand-in with the echo back end, and a second `qor cdp` for
# it, serve the WebSocket echo workload through qor; cdp_raw_bench's echo
# server serves it directly and through ssh.
#
# Every process (Chromium, sshd, ssh, relay, hosts, qor, node) is pinned to
# the same CPUs, so the paths compete for the same cores.
#
#   bash bench/cdp_bench.sh [ROUNDS]
#     QOR_BENCH_BUILD_DIR  build directory (default: build)
#     QOR_BENCH_CPUS       CPU list for taskset (default: 0-3)
#     QOR_BENCH_PLAYWRIGHT 0 skips the Playwright part (raw clients only)
#
# The ssh path needs openssh-server and openssh-client (Debian packages):
# installed here when missing and run as root. The sshd used is our own,
# started from a temporary configuration; the package's system service is
# not needed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD_DIR:-$here/build}
rounds=${1:-5}
cpus=${QOR_BENCH_CPUS:-0-3}
for bin in app/qor tools/relay tools/host bench/cdp_raw_bench; do
  [[ -x $build/$bin ]] || { echo "build first: $build/$bin is missing (scripts/test.sh or demo.sh builds it)" >&2; exit 1; }
done
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
if [[ ! -x $sshd_bin || ! -x $(command -v ssh || echo /usr/bin/ssh) ]] && ((EUID == 0)) && command -v apt-get >/dev/null; then
  echo "installing openssh-server and openssh-client for the ssh path" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssh-server openssh-client >/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssh-server openssh-client >/dev/null; }
fi
[[ -x $sshd_bin ]] || { echo "the ssh path needs sshd: apt-get install openssh-server" >&2; exit 1; }
pin() { taskset -c "$cpus" "$@"; }
# In the background, taskset itself must be the job ($! is then the program).

source "$here/bench/lib.sh"
export QOR_CONFIG_DIR=$work/config

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# --- relay, hosts, pairings, qor -------------------------------------------
taskset -c "$cpus" "$build/tools/relay" --port 0 >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
pids+=($relay_pid)
relay="ws://$(wait_line "$work/relay.out" '^listening on ' | sed 's/^listening on //')"

QOR_LOG=info taskset -c "$cpus" "$build/tools/host" pair --relay "$relay" --name bench-vm --backend chromium \
  >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
pids+=($host_pid)
code=$(wait_line "$work/host.out" '^[0-9]{4}-')
"$build/app/qor" pair "$code" --relay "$relay" >/dev/null
direct="http://$(wait_line "$work/host.err" 'browser DevTools on ' | sed -E 's#.*browser DevTools on ([0-9.:]+)/.*#\1#')"

QOR_LOG=info taskset -c "$cpus" "$build/tools/host" pair --relay "$relay" --name bench-echo --backend echo \
  >"$work/echo-host.out" 2>"$work/echo-host.err" &
echo_host_pid=$!
pids+=($echo_host_pid)
code=$(wait_line "$work/echo-host.out" '^[0-9]{4}-')
"$build/app/qor" pair "$code" --relay "$relay" >/dev/null

taskset -c "$cpus" "$build/app/qor" cdp --peer bench-vm --port 0 >"$work/cdp.out" 2>"$work/cdp.err" &
qor_pid=$!
pids+=($qor_pid)
via_qor=$(wait_line "$work/cdp.out" '^CDP endpoint: ' | sed 's/^CDP endpoint: //')
taskset -c "$cpus" "$build/app/qor" cdp --peer bench-echo --port 0 >"$work/cdp-echo.out" 2>"$work/cdp-echo.err" &
qor_echo_pid=$!
pids+=($qor_echo_pid)
echo_qor=$(wait_line "$work/cdp-echo.out" '^CDP endpoint: ' | sed 's/^CDP endpoint: //')
for url in "$via_qor" "$echo_qor"; do
  for _ in $(seq 300); do
    node -e "fetch('$url/json/version').then(r=>process.exit(r.ok?0:1),()=>process.exit(1))" && break
    sleep 0.1
  done
done

# --- the local echo server, and ssh -L to it and to Chromium ---------------
taskset -c "$cpus" "$build/bench/cdp_raw_bench" --echo-server >"$work/echo.out" 2>&1 &
pids+=($!)
echo_port=$(wait_line "$work/echo.out" '^echo server on ' | sed 's/^echo server on //')

mkdir -p "$work/ssh" /run/sshd 2>/dev/null || mkdir -p "$work/ssh"
chmod 700 "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user_key"
cp "$work/ssh/user_key.pub" "$work/ssh/authorized_keys"
ssh_port=$(free_port)
cat >"$work/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding local
X11Forwarding no
PrintMotd no
EOF
taskset -c "$cpus" "$sshd_bin" -D -e -f "$work/ssh/sshd_config" 2>"$work/sshd.err" &
sshd_pid=$!
pids+=($sshd_pid)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$ssh_port) 2>/dev/null && break; sleep 0.1; done

chrome_port=${direct##*:}
ssh_cdp_port=$(free_port)
ssh_echo_port=$(free_port)
taskset -c "$cpus" ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -o ExitOnForwardFailure=yes -i "$work/ssh/user_key" -p "$ssh_port" \
  -L "$ssh_cdp_port:127.0.0.1:$chrome_port" -L "$ssh_echo_port:127.0.0.1:$echo_port" \
  "$(id -un)@127.0.0.1" 2>"$work/ssh.err" &
ssh_pid=$!
pids+=($ssh_pid)
for _ in $(seq 300); do
  node -e "fetch('http://127.0.0.1:$ssh_cdp_port/json/version').then(r=>process.exit(r.ok?0:1),()=>process.exit(1))" && break
  sleep 0.1
done

echo "direct: $direct   ssh -L: http://127.0.0.1:$ssh_cdp_port   qor: $via_qor   (CPUs $cpus)"
if [[ ${QOR_BENCH_PLAYWRIGHT:-1} != 0 ]]; then
  pin node "$here/bench/cdp_bench.mjs" --rounds "$rounds" \
    --direct "$direct" --ssh "http://127.0.0.1:$ssh_cdp_port" --qor "$via_qor" \
    --qor-pid "$qor_pid" --ssh-pid "$ssh_pid"
fi
pin "$build/bench/cdp_raw_bench" --rounds "$rounds" \
  --direct "$direct" --ssh "http://127.0.0.1:$ssh_cdp_port" --qor "$via_qor" \
  --direct-echo "ws://127.0.0.1:$echo_port/" --ssh-echo "ws://127.0.0.1:$ssh_echo_port/" \
  --qor-echo "${echo_qor/http:/ws:}/devtools/browser/echo" \
  --qor-pid "$qor_pid" --qor-echo-pid "$qor_echo_pid" --relay-pid "$relay_pid" --host-pid "$host_pid" \
  --echo-host-pid "$echo_host_pid" --ssh-pid "$ssh_pid" --sshd-pid "$sshd_pid"
