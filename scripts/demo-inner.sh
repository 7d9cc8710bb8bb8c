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

say "user $user's home: a configuration, a cache and data files"
home=$(mktemp -d /tmp/tun-demo-home.XXXXXX)
mkdir -p "$home/providers" "$home/rules"
cat >"$home/config.yaml" <<'YAML'
# The sample core reads its "sample-core-*" lines; the helper reads only the
# providers (to know which directories to mirror).
sample-core-stdout: hello from the core, running as root
sample-core-report: ids
sample-core-stderr: a line on standard error
sample-core-cache: append demo run
sample-core-on-term: exit
sample-core-wait: any
rule-providers:
  ads:
    type: file
    path: ./providers/ads.yaml
YAML
echo "payload: [example.com]" >"$home/providers/ads.yaml"
echo "rule" >"$home/rules/local.yaml"
echo "geoip data" >"$home/GeoIP.dat"
printf 'cache from earlier runs\n' >"$home/cache.db"
ln -s /etc/shadow "$home/geosite.dat"   # never followed
chown -R "$user:$user" "$home"
ls -l "$home"

say "the client app with its core: /Applications/TaVerin Cloud.app"
app="/Applications/TaVerin Cloud.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources/bin"
install -m 0755 "$ctl" "$app/Contents/MacOS/TaVerinCloud"
install -m 0755 "$build/sample-core" "$app/Contents/Resources/bin/TaVerin-Core"

say "user $user starts a session (unsigned helper: any allowed user may do this)"
out=$(mktemp)
# (setpriv execs the client, so $! is the client itself and gets the SIGINT)
setpriv --reuid="$user" --regid="$user" --clear-groups "$ctl" start \
  --core "$app/Contents/Resources/bin/TaVerin-Core" --home "$home" --config "$home/config.yaml" >"$out" 2>&1 &
client=$!
for _ in $(seq 100); do grep -q "hello from the core" "$out" && break; sleep 0.05; done
as_user "$user" "$ctl" status
say "Ctrl-C in the client: it sends stop on the session"
kill -INT "$client"
cstatus=0
wait "$client" || cstatus=$?
cat "$out"
echo "client exit status: $cstatus (the core's exit code)"
say "the runtime directory the core ran in (root-owned)"
ls -l "/private/var/db/com.taverin.cloud.tunhelper/users/$user"
say "the cache written back into the home (owned by the user)"
ls -l "$home/cache.db"
cat "$home/cache.db"

say "SIGTERM to the daemon"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
echo "daemon exit status: $status; socket present afterwards: $([ -e "$sock" ] && echo yes || echo no)"

say "now signed: the helper and the app carry (stand-in) signatures of team ABCDE12345"
codesign -s ABCDE12345 -i com.taverin.cloud.tunhelper "$helper"
codesign -s ABCDE12345 -i com.taverin.cloud "$app/Contents/Resources/bin/TaVerin-Core"
codesign -s ABCDE12345 -i com.taverin.cloud "$app"
"$helper" serve --uid "$user" 2>>"$log" &
daemon=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
say "the app's own executable is admitted; the loose client tool is not (status 1 expected)"
as_user "$user" "$app/Contents/MacOS/TaVerinCloud" version
as_user "$user" "$ctl" version || echo "(client exit status $?)"
say "a signed session, stopped from the app"
setpriv --reuid="$user" --regid="$user" --clear-groups "$app/Contents/MacOS/TaVerinCloud" start \
  --core "$app/Contents/Resources/bin/TaVerin-Core" --home "$home" --config "$home/config.yaml" >"$out" 2>&1 &
client=$!
for _ in $(seq 100); do grep -q "hello from the core" "$out" && break; sleep 0.05; done
as_user "$user" "$app/Contents/MacOS/TaVerinCloud" stop
cstatus=0
wait "$client" || cstatus=$?
cat "$out"
echo "client exit status: $cstatus"
kill -TERM "$daemon"
wait "$daemon" || true

say "the daemon's log"
cat "$log"
rm -rf "$home" "$out"
