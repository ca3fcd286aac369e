#!/usr/bin/env bash
# Tries the README's two commands as a new user would: on a clean clone of
# this checkout's HEAD inside a minimal Debian 12 root (debootstrap minbase,
# nothing preinstalled), with a clean environment, it runs
# `bash scripts/test.sh` and then `bash scripts/demo.sh --no-wait`, prints
# the last lines of each and fails if either fails. Run as root; it takes many
# minutes (packages, a full build and every test), so it is not part of CI.
#
#   bash scripts/fresh-debian.sh            # a fresh copy of the cached root
#   bash scripts/fresh-debian.sh --rebuild  # debootstrap the cached root anew
#
# QOR_FRESH_DIR   where the root, its copy and the logs live
#                 (default /var/tmp/qor-fresh-debian)
# QOR_FRESH_CPUS  CPUs to run on, as for `taskset -c` (e.g. 0-3); the build
#                 and the tests size their parallelism by them
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${QOR_FRESH_DIR:-/var/tmp/qor-fresh-debian}
rebuild=0
case ${1:-} in
  '') ;;
  --rebuild) rebuild=1 ;;
  *) echo "usage: $0 [--rebuild]" >&2; exit 2 ;;
esac
[[ $(id -u) == 0 ]] || { echo "fresh-debian: run as root (debootstrap, chroot and mounts need it)" >&2; exit 1; }
# The real path: mounts and process roots are listed by it.
mkdir -p "$dir"
dir=$(cd "$dir" && pwd -P)
base=$dir/base   # debootstrap's result, never run in
root=$dir/root   # this run's copy

say() { printf '\n==> %s\n' "$*"; }

# --- Mounts and cleanup -----------------------------------------------------

mounted=()
mount_in() {  # mount_in TARGET MOUNT-ARGS...: mounts and remembers TARGET
  local target=$1; shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}
mounts_under() {  # the mount points at or below $1, deepest first
  awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
# Ends whatever still runs inside the root (a relay, Chromium, a test), so
# that its mounts can go.
stop_inside() {
  local r=$1 p link
  for p in /proc/[0-9]*; do
    link=$(readlink "$p/root" 2>/dev/null) || continue
    [[ $link == "$r" ]] && kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
}
unmount_all() {
  local r=$1 target i
  [[ -d $r ]] || return 0
  stop_inside "$r"
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
  # Anything left (a run that was killed, debootstrap's own mounts).
  while read -r target; do
    [[ -n $target ]] && { umount "$target" 2>/dev/null || umount -l "$target" || true; }
  done < <(mounts_under "$r")
}
remove_root() {  # removes a root only once nothing is mounted inside it
  local r=$1
  unmount_all "$r"
  if [[ -n $(mounts_under "$r") ]]; then
    echo "fresh-debian: still mounted under $r, not removing it:" >&2
    mounts_under "$r" >&2
    exit 1
  fi
  rm -rf --one-file-system "$r"
}
cleanup() {
  unmount_all "$root"
  unmount_all "$base.new"
}
trap cleanup EXIT
trap 'echo "fresh-debian: interrupted" >&2; exit 130' INT TERM

# --- This machine's Debian mirror, CA bundle and proxy ----------------------

# The first URI this machine's apt uses for a suite, from one-line (.list)
# and deb822 (.sources) entries.
apt_uri() {
  local suite=$1
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk -v s="$suite" '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } if ($(i + 1) == s) print $i }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk -v s="$suite" '
        function flush() { if (deb && on && uri != "" && index(" " suites " ", " " s " ")) print uri
                           deb = 0; on = 1; uri = ""; suites = "" }
        BEGIN { on = 1 }
        /^[ \t]*$/ { flush(); next }
        /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        /^Enabled:/ { on = ($2 != "no") }
        /^URIs:/ { uri = $2 }
        /^Suites:/ { $1 = ""; suites = $0 }
        END { flush() }'
  } | head -n 1
}
mirror=$(apt_uri bookworm)
mirror=${mirror:-http://deb.debian.org/debian}
security=$(apt_uri bookworm-security)
security=${security:-http://deb.debian.org/debian-security}

# The CA bundle this machine trusts: npm's cafile, else OpenSSL's.
npm_cafile=$(npm config get cafile 2>/dev/null || true)
[[ $npm_cafile == null || $npm_cafile == undefined ]] && npm_cafile=''
ca_bundle=${npm_cafile:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}
[[ -f $ca_bundle ]] || ca_bundle=''

# What is passed into the root's clean environment besides PATH, HOME, TERM.
passed_vars=(http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
             SSL_CERT_FILE SSL_CERT_DIR NODE_EXTRA_CA_CERTS)

# --- The cached root --------------------------------------------------------

if ((rebuild)) || [[ ! -f $base/.complete ]]; then
  if ! command -v debootstrap >/dev/null; then
    say "Installing debootstrap"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  say "Building a minimal Debian 12 root from $mirror (debootstrap --variant=minbase)"
  remove_root "$base.new"
  debootstrap --variant=minbase bookworm "$base.new" "$mirror" >"$dir/debootstrap.log" 2>&1 || {
    tail -n 20 "$dir/debootstrap.log" >&2
    echo "fresh-debian: debootstrap failed (log: $dir/debootstrap.log)" >&2
    exit 1
  }
  touch "$base.new/.complete"
  remove_root "$base"
  mv "$base.new" "$base"
fi

say "Copying the root to $root"
remove_root "$root"
cp -a "$base" "$root"
rm -f "$root/.complete"

# What every installed system has and a minimal root lacks.
cat >"$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
apt_proxy=$(apt-config dump Acquire::http::Proxy 2>/dev/null | sed -n 's/^Acquire::http::Proxy "\(.*\)";$/\1/p')
if [[ -n $apt_proxy ]]; then
  echo "Acquire::http::Proxy \"$apt_proxy\";" >"$root/etc/apt/apt.conf.d/80proxy"
fi

# Trust what this machine trusts (behind an intercepting proxy, that is what
# reaches the package registries): its bundle both as the root's bundle and
# as a local CA, which the root's ca-certificates keeps when it rebuilds the
# bundle; npm's cafile, proxy and registry as root's npm settings.
if [[ -n $ca_bundle ]]; then
  mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
  cp -L "$ca_bundle" "$root/etc/ssl/certs/ca-certificates.crt"
  cp -L "$ca_bundle" "$root/usr/local/share/ca-certificates/host-trust.crt"
fi
for file in "$npm_cafile" "${SSL_CERT_FILE:-}" "${NODE_EXTRA_CA_CERTS:-}"; do
  [[ -n $file && -f $file && ! -e $root$file ]] || continue
  mkdir -p "$(dirname "$root$file")"
  cp -L "$file" "$root$file"
done
{
  [[ -n $npm_cafile ]] && echo "cafile=$npm_cafile"
  for key in proxy https-proxy registry; do
    value=$(npm config get "$key" 2>/dev/null || true)
    [[ -n $value && $value != null && $value != undefined ]] || continue
    [[ $key == registry && $value == https://registry.npmjs.org/ ]] && continue
    echo "$key=$value"
  done
} >"$root/root/.npmrc"

# A clean clone of this checkout's HEAD, where a user would put it.
head=$(git -C "$here" rev-parse HEAD)
say "Cloning $(git -C "$here" log -1 --format='%h %s') into /root/qor"
[[ -z $(git -C "$here" status --porcelain) ]] ||
  echo "note: uncommitted changes in $here are not part of the clone"
git clone --quiet --no-hardlinks "$here" "$root/root/qor"
git -C "$root/root/qor" checkout --quiet --detach "$head"

# --- The two commands -------------------------------------------------------

mount_in "$root/proc" -t proc proc
mount_in "$root/sys" --bind /sys
mount_in "$root/dev" --bind /dev
mount_in "$root/dev/pts" --bind /dev/pts
mount_in "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev shm

env_args=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "TERM=${TERM:-dumb}")
for var in "${passed_vars[@]}"; do
  [[ -n ${!var:-} ]] && env_args+=("$var=${!var}")
done
cpus=()
[[ -n ${QOR_FRESH_CPUS:-} ]] && cpus=(taskset -c "$QOR_FRESH_CPUS")

status=0
run_inside() {  # run_inside NAME COMMAND: runs COMMAND in /root/qor, logs to $dir/NAME.log
  local name=$1 command=$2 log=$dir/$1.log rc=0 start=$SECONDS
  say "Running \`$command\` in the fresh root (log: $log)"
  # In the background, so that Ctrl-C reaches the trap at once.
  "${cpus[@]}" chroot "$root" /usr/bin/env -i "${env_args[@]}" \
    /bin/bash -c "cd /root/qor && $command" </dev/null >"$log" 2>&1 &
  wait $! || rc=$?
  echo "--- last lines of $name ---"
  tail -n 25 "$log"
  if ((rc == 0)); then
    echo "--- $name passed in $((SECONDS - start)) s"
  else
    echo "--- $name FAILED (exit $rc) after $((SECONDS - start)) s"
    status=1
  fi
}
run_inside test 'bash scripts/test.sh'
run_inside demo 'bash scripts/demo.sh --no-wait'

if ((status == 0)); then
  say "Both commands passed in a fresh Debian 12 root"
else
  say "A command failed in the fresh Debian 12 root (it stays in $root until the next run)"
fi
exit "$status"
