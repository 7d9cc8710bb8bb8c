#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent; root).
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  libssl-dev openssl libyaml-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  util-linux procps hyperfine
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "deps: all ${#pkgs[@]} packages present"
fi
