#!/usr/bin/env bash
# Installs what the project needs, builds from scratch and runs every test tier:
# unit, root (in-process as root), black-box (real binaries in throwaway
# namespaces), the same suite under ASan+UBSan, the concurrency tests under
# TSan, and each libFuzzer target for a short time. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "test.sh: run as root (the tests use real owners, uids and namespaces)" >&2; exit 1; }
jobs=$(nproc)
fuzz_seconds=${TUN_FUZZ_SECONDS:-20}
passed=0
failed=0
step() {  # step NAME COMMAND...
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "=== $name FAILED"; fi
}

bash scripts/deps.sh

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
step "tests (unit, root, blackbox)" ctest --test-dir build --output-on-failure

build build-asan -DTUN_SANITIZE=address -DTUN_BENCH=OFF
step "tests under ASan+UBSan" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure

build build-tsan -DTUN_SANITIZE=thread -DTUN_BENCH=OFF
step "concurrency tests under TSan" env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  GTEST_FILTER='*Concurrency*:*Slot*:*Session*:*Server*' ctest --test-dir build-tsan -L '^root$' --output-on-failure

CC=clang CXX=clang++ build build-fuzz -DTUN_FUZZ=ON -DTUN_TESTS=OFF -DTUN_BENCH=OFF -DTUN_WERROR=OFF
for f in build-fuzz/fuzz_*; do
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=tests/fuzz/corpus/$name
  step "fuzz $name (${fuzz_seconds}s)" "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 "$corpus" $( [ -d "$seeds" ] && echo "$seeds" )
  rm -rf "$corpus"
done

echo "summary: $passed passed, $failed failed"
[ "$failed" = 0 ]
