#!/usr/bin/env bash
# Builds the container image of packaging/container/Containerfile with the
# built headless package and runs it against a stand-in on the host: /readyz
# turns 200, an answer is relayed, SIGTERM ends it with 0 and the session kept,
# and a second start resumes that session without a scan. Needs root and
# podman (or buildah to build), and runc where cgroups are mounted hybrid
# (crun refuses those); when no image registry is reachable the base is made
# by debootstrap and imported. Run by hand, not by CI.
# Usage: container_check.sh [BUILD_DIR]   (the packages are made in BUILD_DIR
# with `cmake --build BUILD_DIR --target package`; MIRVO_MINBASE_ROOT: a clean
# `debootstrap --variant=minbase bookworm` folder to import instead of a new one)
set -euo pipefail
src="$(realpath "$(dirname "$0")/../..")"
build="$(realpath "${1:-build}")"
deb="$(ls "$build"/mirvo-robot_*_amd64.deb | tail -n 1)"
image=localhost/mirvo-robot:check
name=mirvo-robot-check
work="$(mktemp -d /var/tmp/mirvo-container-XXXXXX)"
standin_pid=
cleanup() {
  podman rm -f "$name" >/dev/null 2>&1 || true
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "container_check: FAILED: $*" >&2
  podman logs "$name" 2>&1 | tail -40 >&2 || true
  exit 1
}
# crun cannot run on a hybrid cgroup mount; runc can.
runtime=()
if grep -q '^cgroup2 /sys/fs/cgroup/unified ' /proc/mounts; then
  command -v runc >/dev/null || { echo "container_check: cgroups are hybrid here: install runc" >&2; exit 1; }
  runtime=(--runtime runc)
fi
podman() { command podman "${runtime[@]}" "$@"; }
# podman asks for more open files and processes than a root without
# CAP_SYS_RESOURCE may give (inside a container, say): ask for what this shell
# has, the processes bounded as podman bounds its own.
nproc=$(ulimit -Hu)
[ "$nproc" = unlimited ] || [ "$nproc" -gt 32768 ] && nproc=32768
limits=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit "nproc=$nproc:$nproc")
wait_for() {  # seconds, then a command that must come true
  local n=$1
  shift
  for _ in $(seq "$((n * 5))"); do "$@" && return 0; sleep 0.2; done
  return 1
}

# The base: Debian's slim image, or the same release made here and imported.
base=docker.io/library/debian:bookworm-slim
if ! podman image exists "$base" && ! podman pull -q "$base" >/dev/null 2>&1; then
  base=localhost/debian:bookworm-debootstrap
  if ! podman image exists "$base"; then
    root="${MIRVO_MINBASE_ROOT:-$work/base}"
    [ -x "$root/usr/bin/apt-get" ] || debootstrap --variant=minbase bookworm "$root"
    tar -C "$root" -c . | podman import - "$base" >/dev/null
  fi
fi
mkdir "$work/context"
cp "$deb" "$work/context/"
if command -v podman >/dev/null; then
  podman build -q "${limits[@]}" --build-arg BASE="$base" -f "$src/packaging/container/Containerfile" \
    -t "$image" "$work/context"
else
  buildah bud -q "${limits[@]}" --build-arg BASE="$base" -f "$src/packaging/container/Containerfile" \
    -t "$image" "$work/context"
fi
podman run --rm "${limits[@]}" --entrypoint dpkg-query "$image" -W -f '${Package}\n' | grep -E 'qt6|fonts-' &&
  fail "Qt or a font is in the image"
[ "$(podman run --rm "${limits[@]}" --entrypoint id "$image" -u)" != 0 ] || fail "the image runs as root"

# The stand-in on the host; the container shares the host's network.
"$build/standin/mirvo-standin" --demo --scan-after 0 --confirm-after 0 --state-dir "$work/standin" \
  --write-settings "$work/settings.ini" --site demo --account agent --password demo \
  >"$work/standin.log" 2>&1 &
standin_pid=$!
wait_for 10 test -s "$work/settings.ini" || fail "the stand-in did not start"
mkdir -m 700 "$work/state"
sed "s|^ca_file = .*|ca_file = /var/lib/mirvo-robot/robot/ca.pem|" "$work/settings.ini" \
  >"$work/state/settings.ini"
cp "$work/standin/ca.pem" "$work/state/"
chown -R 999:999 "$work/state"
# The robot's user reads the secret, as an orchestrator mounts it for the pod.
install -m 600 -o 999 -g 999 /dev/stdin "$work/password" <<<'demo'
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start() {
  podman run -d "${limits[@]}" --name "$name" --network host -v "$work/state:/var/lib/mirvo-robot/robot" \
    -v "$work/password:/run/secrets/mirvo-robot/password:ro" "$image" \
    --site demo --account agent --reply-all --metrics "127.0.0.1:$port" >/dev/null
}
ready() {
  [ "$(podman inspect -f '{{.State.Running}}' "$name")" = true ] || fail "the robot ended"
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/readyz")" = 200 ]
}
logs_have() { podman logs "$name" 2>&1 | grep -q "$1"; }

say() { echo "container_check: $*"; }
start
wait_for 60 ready || fail "/readyz did not turn 200"
say "/readyz: $(curl -s -w ' (%{http_code})' "http://127.0.0.1:$port/readyz" | tr -d '\n')"
wait_for 60 logs_have '^answered ' || fail "no answer relayed"
say "relayed: $(podman logs "$name" 2>&1 | grep -m 1 '^answered ')"
podman stop -t 30 "$name" >/dev/null
code=$(podman inspect -f '{{.State.ExitCode}}' "$name")
say "SIGTERM: exit $code"
[ "$code" = 0 ] || fail "SIGTERM did not end with 0"
logs_have 'WeChat session kept for the next start' || fail "the session was not kept"
[ -s "$work/state/session_0.json" ] || fail "no kept session in the volume"
say "kept: $(podman logs "$name" 2>&1 | grep -m 1 'WeChat session kept'); in the volume: $(cd "$work/state" && echo *)"
podman rm "$name" >/dev/null
start
wait_for 60 ready || fail "/readyz did not turn 200 after the second start"
logs_have 'resuming the stored WeChat session' || fail "the second start did not resume"
logs_have 'qr-shown' && fail "the second start asked for the QR code"
say "second start: $(podman logs "$name" 2>&1 | grep -m 1 'resuming the stored WeChat session'); /readyz $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/readyz")"
say "the image runs, answers, stops on SIGTERM and resumes its session"
