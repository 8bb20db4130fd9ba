#!/usr/bin/env bash
# Sets up (Debian packages), builds and runs every benchmark; each prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
for b in $(find build/bench -type f -executable -name '*_bench' | sort); do
  echo "== ${b#build/bench/}"
  "$b"
done
echo "== e2e/process_bench.sh"
bench/e2e/process_bench.sh build
