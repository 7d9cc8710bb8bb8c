#!/usr/bin/env bash
# Runs inside the demo namespace (see demo.sh). $1 is the build directory.
set -euo pipefail
build=$1
helper=/Library/PrivilegedHelperTools/com.taverin.cloud.tunhelper
sock=/var/run/com.taverin.cloud.tunhelper.sock
log=/var/log/com.taverin.cloud.tunhelper.log
ctl=$build/taverin-tun-ctl
user=1001

say() { printf '\n== %s\n' "$*"; }
as_user() { setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"; }

say "placing the helper at $helper"
mkdir -p "$(dirname "$helper")"
install -m 0755 "$build/taverin-tun-helper" "$helper"
"$helper" version

say "starting the daemon: $helper serve --uid $user (log: $log)"
"$helper" serve --uid "$user" 2>>"$log" &
daemon=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
ls -l "$sock"

say "user $user asks for the version, the status, a cleanup"
as_user "$user" "$ctl" version
as_user "$user" "$ctl" status
as_user "$user" "$ctl" cleanup
say "user $user sends an unknown command (status 1 expected)"
as_user "$user" "$ctl" --raw send '{"cmd":"reboot"}' || echo "(client exit status $?)"
say "user 1002 is not on the allow-list (status 1 expected)"
as_user 1002 "$ctl" --raw version || echo "(client exit status $?)"

say "SIGTERM to the daemon"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
echo "daemon exit status: $status; socket present afterwards: $([ -e "$sock" ] && echo yes || echo no)"

say "the daemon's log"
cat "$log"
