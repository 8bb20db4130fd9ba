#!/usr/bin/env bash
# Sets up (Debian packages, clang among them), builds the fuzz targets (every
# library instrumented) and runs each for SECONDS (default 60) from its
# committed seeds in fuzz/corpus/<target>; new inputs go to a scratch corpus,
# never into the seeds. Prints each target's
# executions per second and coverage; ends non-zero on the first finding (the
# crashing input is left in the build folder's fuzz/findings).
#   scripts/fuzz.sh [SECONDS]      (MIRVO_FUZZ_BUILD: build folder, default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${MIRVO_FUZZ_BUILD:-build-fuzz}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
./scripts/setup-deps.sh --fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVO_BUILD_GUI=OFF \
  -DMIRVO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets=$(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $targets
findings="$PWD/$build/fuzz/findings"
mkdir -p "$findings"
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
for t in $targets; do
  work=$(mktemp -d)
  seeds="$PWD/fuzz/corpus/$t"  # absolute: the harnesses change their working folder
  [ -d "$seeds" ] || seeds=""
  log="$PWD/$build/fuzz/$t.log"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$t-" "$work" $seeds >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $t found a fault; input in $findings"
    rm -rf "$work"
    exit 1
  fi
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)
  execs=$(grep -o 'average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
  runs=$(grep -o 'number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  echo "fuzz: $t ${seconds}s: ${runs} runs, ${execs} execs/s, coverage ${cov} edges, ${ft} features, no finding"
  rm -rf "$work"
done
