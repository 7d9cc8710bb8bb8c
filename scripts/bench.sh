#!/usr/bin/env bash
# Builds the benchmarks (release flags) and runs every one of them. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "bench.sh: run as root" >&2; exit 1; }
bash scripts/deps.sh >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTUN_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
for b in build-bench/bench/bench_*; do
  echo "=== $(basename "$b")"
  "$b"
done
