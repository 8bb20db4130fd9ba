#!/usr/bin/env bash
# Sets up (Debian packages), builds and runs every benchmark; each prints its
# figures, those with a goal on one line with it, and the goal lines are
# repeated together at the end.
# Usage: bench.sh [BUILD_DIR]  (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
./scripts/setup-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
out="$(mktemp /tmp/mirvo-bench-out-XXXXXX)"
trap 'rm -f "$out"' EXIT
# Every benchmark runs even when one before it missed a goal or failed; those
# are named at the end and the script then exits non-zero.
{
  for b in $(find "$build/bench" -type f -executable -name '*_bench' | sort); do
    echo "== ${b#"$build"/bench/}"
    "$b" || echo "!! ${b#"$build"/bench/} ended with status $?"
  done
  echo "== e2e/process_bench.sh"
  bench/e2e/process_bench.sh "$build" || echo "!! e2e/process_bench.sh ended with status $?"
} 2>&1 | tee "$out"
echo "== figures with goals"
grep -i 'goal' "$out" || true
if grep '^!! ' "$out"; then exit 1; fi
