#!/usr/bin/env bash
# Sets up (Debian packages), builds, starts the bundled stand-in services in demo
# mode and runs the robot against them: the desktop UI when a display is
# available, the headless runner otherwise. Extra arguments go to the robot.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target mirvo-robot mirvo-standin

run_dir="${MIRVO_RUN_DIR:-$PWD/run}"
mkdir -p "$run_dir"
cd "$run_dir"
"$OLDPWD/build/standin/mirvo-standin" --demo --state-dir "$run_dir/standin" \
  --write-settings "$run_dir/settings.ini" --password demo >"$run_dir/standin.log" 2>&1 &
standin_pid=$!
trap 'kill $standin_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$run_dir/settings.ini" ] && break
  sleep 0.1
done

mode=(--headless)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$OLDPWD/build/app/mirvo-robot" ]; then
  mode=()
fi
MIRVO_PASSWORD=demo "$OLDPWD/build/app/mirvo-robot" "${mode[@]}" --settings "$run_dir/settings.ini" \
  --site demo --account agent "$@"
