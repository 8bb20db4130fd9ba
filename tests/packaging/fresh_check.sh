#!/usr/bin/env bash
# The README's test command on a fresh minimal Debian 12, as a new user meets
# it: a `debootstrap --variant=minbase` bookworm root, a clone of this checkout
# (its committed HEAD) in it, and `./scripts/test.sh` from a clean build, twice:
# in a chroot with an empty environment (env -i and a login shell, as a fresh
# login on a minimal machine has it: no locale, no runtime folder; this
# run also installs the packages) and under systemd-nspawn (a container, as
# under a service manager: NOTIFY_SOCKET set). Prints each ctest summary and
# exits non-zero when either run fails. Needs root and Debian's mirror; it is
# run by hand, not by CI. The two runs share the root's ccache.
# Usage: fresh_check.sh
#   MIRVO_MINBASE_ROOT  the cached clean root (default /var/tmp/mirvo-deb12-minbase)
#   MIRVO_FRESH_CPUS    CPUs the runs may use, as taskset takes them (e.g. 0-5)
#   MIRVO_FRESH_KEEP=1  keep the work folder (logs, root, builds)
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "fresh_check: run as root" >&2; exit 1; }
src="$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"
clean="${MIRVO_MINBASE_ROOT:-/var/tmp/mirvo-deb12-minbase}"

need=()
command -v debootstrap >/dev/null || need+=(debootstrap)
command -v systemd-nspawn >/dev/null || need+=(systemd-container)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [ ! -x "$clean/usr/bin/apt-get" ]; then
  rm -rf "$clean.part"
  debootstrap --variant=minbase bookworm "$clean.part"
  mv "$clean.part" "$clean"
fi

work="$(mktemp -d /var/tmp/mirvo-fresh-XXXXXX)"
run="$work/root"
cleanup() {
  # Its own mounts, and any a test made inside (ip netns binds /run/netns),
  # innermost first.
  findmnt -rno TARGET | grep "^$run/" | sort -r | while read -r m; do
    umount -l "$m" || true
  done
  if [ "${MIRVO_FRESH_KEEP:-0}" = 1 ]; then
    echo "fresh_check: kept $work"
  elif findmnt -rno TARGET | grep -q "^$run"; then
    echo "fresh_check: $run still has mounts; not removed" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cp -a "$clean" "$run"
cp /etc/resolv.conf "$run/etc/resolv.conf"

cpus=()
[ -n "${MIRVO_FRESH_CPUS:-}" ] && cpus=(taskset -c "$MIRVO_FRESH_CPUS")

# A new clone for each run, so each build starts from nothing.
clone() {
  rm -rf "$run/root/mirvo"
  git -c safe.directory='*' clone -q "$src" "$run/root/mirvo"
}

# Prints the run's ctest summary (or the end of its log when it got no further).
summary() {
  local name="$1" log="$2" code="$3"
  echo "== $name: ./scripts/test.sh ended with status $code"
  if grep -q 'tests passed, ' "$log"; then
    sed -n '/tests passed, /,$p' "$log"
  else
    tail -n 40 "$log"
  fi
}

status=0
clone
mount -t proc proc "$run/proc"
mount -t sysfs sys "$run/sys"
mount --rbind /dev "$run/dev"
mount --make-rslave "$run/dev"
code=0
"${cpus[@]}" chroot "$run" /usr/bin/env -i /bin/bash -lc 'cd /root/mirvo && ./scripts/test.sh' \
  </dev/null >"$work/chroot.log" 2>&1 || code=$?
for m in dev sys proc; do umount -R "$run/$m"; done
summary "chroot, empty environment" "$work/chroot.log" "$code"
[ "$code" -eq 0 ] || status=1

clone
nspawn=(systemd-nspawn --quiet --register=no --keep-unit --as-pid2 --console=pipe --resolv-conf=copy-host
  -D "$run" --chdir=/root/mirvo)
[ -n "${MIRVO_FRESH_CPUS:-}" ] && nspawn+=(--cpu-affinity="$MIRVO_FRESH_CPUS")
code=0
"${nspawn[@]}" ./scripts/test.sh </dev/null >"$work/nspawn.log" 2>&1 || code=$?
summary "systemd-nspawn" "$work/nspawn.log" "$code"
[ "$code" -eq 0 ] || status=1
exit "$status"
