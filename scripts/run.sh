#!/usr/bin/env bash
# Sets up (Debian packages), builds, starts the bundled stand-in services in demo
# mode and runs the robot against them: the desktop program when a display is
# there, headless otherwise, with --headless or with MIRVO_GUI=0. Extra
# arguments go to the robot.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
./scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target mirvo-robot mirvo-standin

run_dir="${MIRVO_RUN_DIR:-$root/run}"
mkdir -p "$run_dir"
cd "$run_dir"
rm -f settings.ini standin.log
# In a session of its own: Ctrl+C in the terminal reaches the robot alone, and
# the stand-in is still there to answer its logout (the trap ends it after).
setsid "$root/build/standin/mirvo-standin" --demo --state-dir "$run_dir/standin" \
  --write-settings "$run_dir/settings.ini" --site demo --account agent --password demo \
  >standin.log 2>&1 &
standin_pid=$!
trap 'kill $standin_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q 'Ctrl+C stops' standin.log 2>/dev/null && break
  sleep 0.1
done
if ! grep -q 'Ctrl+C stops' standin.log 2>/dev/null; then
  echo "run.sh: the stand-in did not start:" >&2
  cat standin.log >&2
  exit 1
fi
# Config files, chat records, downloads and the log stay in the run folder.
printf '\n[platform]\ndownload_dir = %s/downloads\n\n[files]\nprogram_dir = %s\n' \
  "$run_dir" "$run_dir" >>settings.ini

# In the desktop program the user ticks the contacts to answer; headless,
# --reply-all does it for the scripted talk.
mode=(--headless --reply-all)
if [ "${MIRVO_GUI:-1}" != 0 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  mode=()
  for arg in "$@"; do
    [ "$arg" = --headless ] && mode=(--reply-all)
  done
fi
code=0
MIRVO_PASSWORD=demo "$root/build/app/mirvo-robot" "${mode[@]}" --settings "$run_dir/settings.ini" \
  --site demo --account agent "$@" || code=$?
exit "$code"
