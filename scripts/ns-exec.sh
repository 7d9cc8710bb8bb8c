#!/usr/bin/env bash
# ns-exec.sh BUILD_DIR COMMAND [ARG...]
# Runs COMMAND as root inside a throwaway mount+pid namespace: the helper's
# fixed places (/private, /Library, /Applications, /run, /var/log) are empty
# tmpfs mounts and
# /usr/bin (and so /bin) carries the stand-in codesign and launchctl from
# BUILD_DIR on an overlay. Nothing done inside is visible outside, and the
# stray-process sweep inside sees only the namespace's own processes.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "ns-exec: must run as root" >&2; exit 1; }
build=$(cd "$1" && pwd)
shift
mkdir -p /private /Library /Applications  # empty mount points on the host
up=$(mktemp -d /tmp/tun-ns.XXXXXX)
trap 'rm -rf "$up"' EXIT
mkdir -p "$up/bin" "$up/work"
for t in codesign launchctl; do
  if [ -x "$build/$t" ]; then cp "$build/$t" "$up/bin/$t"; fi
done
export TUN_NS_UPPER="$up" TUN_IN_NAMESPACE=1
unshare --mount --pid --fork --mount-proc --propagation private -- bash -c '
  set -e
  for d in /private /Library /Applications /run /var/log; do mount -t tmpfs -o mode=0755 tmpfs "$d"; done
  mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$TUN_NS_UPPER/bin,workdir=$TUN_NS_UPPER/work" /usr/bin
  # bash stays pid 1 of the namespace so that orphans (daemons started in the
  # background) are reaped instead of lingering as zombies.
  "$@" || exit $?  # not the last command, so bash does not exec it away' ns-exec "$@"
