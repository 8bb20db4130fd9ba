#!/usr/bin/env bash
# Idle cost and resident memory of the running headless robot, measured on its
# own process against mirvo-standin:
#   3. CPU of the logged-in robot over 60 s with nothing happening, and its
#      wake-ups a second (voluntary context switches) by thread name and in
#      all, with the list of its threads;
#   4. resident memory with the full-capacity account (5,000 friends, 500
#      groups of 510 members) loaded, and the Qt libraries it maps (none: the
#      desktop UI is a module loaded only to show windows).
# Usage: process_bench.sh [BUILD_DIR] [idle]  (idle: part 3 alone;
# MIRVO_IDLE_SECONDS shortens the idle run; MIRVO_IDLE_STRACE=1 adds a 10 s
# count of its system calls, where strace is installed)
set -euo pipefail
build="$(realpath "${1:-build}")"
only="${2:-}"
idle_seconds="${MIRVO_IDLE_SECONDS:-60}"
work="$(mktemp -d /tmp/mirvo-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a stand-in with the scenario and the robot against it; sets robot_pid.
start_pair() {
  local dir="$work/$1"
  mkdir -p "$dir"
  "$build/standin/mirvo-standin" --scenario "$1" --scan-after 0 --confirm-after 0 \
    --control-port -1 --state-dir "$dir/standin" --write-settings "$dir/settings.ini" \
    --password bench >"$dir/standin.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do
    [ -s "$dir/settings.ini" ] && break
    sleep 0.1
  done
  (cd "$dir" && MIRVO_PASSWORD=bench exec "$build/app/mirvo-robot" --headless \
    --settings "$dir/settings.ini" --site mirvo --account agent --reply-all) \
    >"$dir/robot.out" 2>"$dir/robot.err" &
  robot_pid=$!
  pids+=("$robot_pid")
  for _ in $(seq 1 3000); do
    grep -q '^running;' "$dir/robot.out" 2>/dev/null && return 0
    if ! kill -0 "$robot_pid" 2>/dev/null; then
      echo "the robot ended before it ran:" >&2
      cat "$dir/robot.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "the robot did not come up within 300 s" >&2
  exit 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# Ends the robot the way an operator does and reports its exit code.
stop_robot() {
  kill -TERM "$robot_pid"
  local code=0
  wait "$robot_pid" || code=$?
  echo "  (SIGTERM: exit code $code)"
}

# tid, name and voluntary context switches of each thread of the robot.
switches() {
  for t in /proc/"$robot_pid"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
      "$(awk '$1 == "voluntary_ctxt_switches:" {print $2}' "$t/status")"
  done 2>/dev/null
}

start_pair basic
# The start's own work (first sync, contacts) settles first.
sleep 5
switches >"$work/before"
t0=$(cpu_ticks "$robot_pid")
sleep "$idle_seconds"
t1=$(cpu_ticks "$robot_pid")
switches >"$work/after"
hz=$(getconf CLK_TCK)
awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$idle_seconds" \
  'BEGIN {printf "e2e idle CPU of the logged-in robot over %d s: %.3f %% of one core (goal <= 0.02)\n", s, 100 * d / hz / s}'
awk -v s="$idle_seconds" '
  NR == FNR { was[$1] = $3; next }
  { d = $3 - ($1 in was ? was[$1] : 0); total += d
    printf "  wake-ups of thread %-16s %8s: %6.2f /s\n", $2, $1, d / s }
  END { printf "e2e idle wake-ups of the logged-in robot: %.2f /s (goal <= 2)\n", total / s }
' "$work/before" "$work/after"
echo "e2e idle robot's threads (ps -L -o tid,comm):"
ps -L -o tid,comm -p "$robot_pid" | sed 's/^/  /'
if [ -n "${MIRVO_IDLE_STRACE:-}" ] && command -v strace >/dev/null; then
  echo "e2e idle robot's system calls over 10 s (strace -f -c):"
  timeout -s INT 10 strace -f -c -p "$robot_pid" 2>&1 | sed 's/^/  /' || true
fi
stop_robot
[ "$only" = idle ] && exit 0

start_pair full
sleep 5
echo "e2e resident memory with the full-capacity account: $(($(status_kb "$robot_pid" VmRSS) / 1024)) MB" \
  "(goal <= 40 MB; $(($(status_kb "$robot_pid" RssFile) / 1024)) MB of it mapped files)," \
  "peak $(($(status_kb "$robot_pid" VmHWM) / 1024)) MB (goal <= 60 MB)"
echo "e2e Qt library mappings of the headless robot: $(grep -c Qt6 "/proc/$robot_pid/maps" || true) (goal 0)"
stop_robot
