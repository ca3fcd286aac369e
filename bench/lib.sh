# Shared by the benchmark scripts (sourced): a scratch directory `work`,
# background processes that end with the script, and waiting for a log line.
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-bench-XXXXXX")
pids=()      # ended with SIGTERM
gateways=()  # `qor gateway`s: they close their sessions on Ctrl-C only
cleanup() {
  for pid in "${gateways[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${gateways[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_line() {  # file pattern -> first matching line
  for _ in $(seq 600); do
    grep -Eq "$2" "$1" 2>/dev/null && { grep -Em1 "$2" "$1"; return; }
    sleep 0.1
  done
  echo "timed out waiting for /$2/ in $1:" >&2; cat "$1" >&2; exit 1
}
