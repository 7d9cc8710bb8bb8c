#!/usr/bin/env bash
# The main job, end to end, on this machine: builds the project, then inside a
# throwaway namespace (scripts/ns-exec.sh) installs the helper at its fixed
# path, runs the real daemon, and talks to it with the client tool as a real
# user would. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "demo.sh: run as root" >&2; exit 1; }
bash scripts/deps.sh >/dev/null
if [ ! -x build/taverin-tun-helper ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$(nproc)" >/dev/null
exec bash scripts/ns-exec.sh build bash scripts/demo-inner.sh "$(pwd)/build"
