#!/usr/bin/env bash
# What one logged-in robot costs while nothing happens, on its own process
# against mirvo-standin: wake-ups a second of each of its threads (voluntary
# context switches, by thread name) and of the whole robot, and its CPU.
# Usage: idle_bench.sh [BUILD_DIR]  (MIRVO_IDLE_SECONDS: the idle run, default 60)
set -euo pipefail
build="$(realpath "${1:-build}")"
idle_seconds="${MIRVO_IDLE_SECONDS:-60}"
work="$(mktemp -d /tmp/mirvo-idle-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/standin/mirvo-standin" --scan-after 0 --confirm-after 0 --control-port -1 \
  --state-dir "$work/standin" --write-settings "$work/settings.ini" --password bench \
  >"$work/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  [ -s "$work/settings.ini" ] && break
  sleep 0.1
done
(cd "$work" && MIRVO_PASSWORD=bench exec "$build/app/mirvo-robot" --headless \
  --settings "$work/settings.ini" --site mirvo --account agent --reply-all) \
  >"$work/robot.out" 2>"$work/robot.err" &
robot=$!
pids+=("$robot")
for _ in $(seq 1 3000); do
  grep -q '^running;' "$work/robot.out" 2>/dev/null && break
  if ! kill -0 "$robot" 2>/dev/null; then
    echo "the robot ended before it ran:" >&2
    cat "$work/robot.err" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^running;' "$work/robot.out" || { echo "the robot did not come up" >&2; exit 1; }
# The start's own work (first sync, contacts, head images) settles first.
sleep 5

# tid comm voluntary-switches, one line per thread.
switches() {
  for t in /proc/"$robot"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
      "$(awk '$1 == "voluntary_ctxt_switches:" {print $2}' "$t/status")"
  done 2>/dev/null
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$robot/stat"; }

switches >"$work/before"
t0=$(cpu_ticks)
sleep "$idle_seconds"
t1=$(cpu_ticks)
switches >"$work/after"

echo "e2e idle robot over $idle_seconds s, wake-ups a second by thread:"
awk -v s="$idle_seconds" '
  NR == FNR { was[$1] = $3; next }
  { d = $3 - ($1 in was ? was[$1] : 0); total += d
    printf "  %-16s %-8s %7.2f /s\n", $2, $1, d / s }
  END { printf "e2e idle wake-ups of the whole robot: %.2f /s (goal <= 2)\n", total / s }
' "$work/before" "$work/after"
awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" \
  'BEGIN {printf "e2e idle CPU of the robot: %.3f %% of one core (goal <= 0.02)\n", 100 * d / hz / s}'
echo "e2e idle threads (ps -L):"
ps -L -o tid,comm -p "$robot" | sed 's/^/  /'
if [ -n "${MIRVO_IDLE_STRACE:-}" ] && command -v strace >/dev/null; then
  echo "e2e idle system calls over 10 s (strace -f -c):"
  timeout -s INT 10 strace -f -c -p "$robot" 2>&1 | sed 's/^/  /' || true
fi
kill -TERM "$robot"
code=0
wait "$robot" || code=$?
echo "  (SIGTERM: exit code $code)"
