#!/usr/bin/env bash
# macOS only: opening the application through LaunchServices, twice, as a
# double-click does. The first open must leave a bridge running in a detached
# process of its own (its parent launchd, the launched process gone); the
# second open must start a new process that finds that bridge and shows its
# page ("Scherm: URL" with KOVRA_ZENDOOR_NOBROWSER), and leave one bridge.
# Every variable that keeps the bridge on loopback is handed over with
# `open --env`; without that option nothing is opened at all.
#   bash scripts/smoke_reopen_macos.sh "/Volumes/Kovra Zendoor/Kovra Zendoor.app"
set -euo pipefail
app=$1
exe="$app/Contents/MacOS/Kovra Zendoor"
[ "$(uname -s)" = Darwin ] || { echo "smoke reopen: macOS only" >&2; exit 1; }
if ! open --help 2>&1 | grep -q -- '--env'; then
  echo "smoke reopen: this open has no --env; not opening a bridge without its loopback settings" >&2
  exit 1
fi

work=$(mktemp -d)
bridge=
cleanup() {
  if [ -n "$bridge" ] && kill -0 "$bridge" 2>/dev/null; then kill -9 "$bridge" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "smoke reopen: $*" >&2
  for f in "$work"/*.out "$work/data/zendoor.log"; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ui="127.0.0.1:$(free_port)"
mkdir -p "$work/home"
open_app() {
  open --stdout "$work/$1.out" --stderr "$work/$1.err" \
    --env KOVRA_ZENDOOR_DIR="$work/data" --env HOME="$work/home" --env KOVRA_ZENDOOR_UI="$ui" \
    --env KOVRA_ZENDOOR_LAN=uit --env KOVRA_ZENDOOR_SCAN=127.0.0.1:1 --env KOVRA_ZENDOOR_NOBROWSER=1 "$app"
}
bridges() { pgrep -f "$exe" || true; }

open_app first
for _ in $(seq 1 300); do
  curl -fsS -o /dev/null "http://$ui/status.json" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null "http://$ui/status.json" || fail "no bridge on $ui after the first open"
bridge=$(lsof -nP -tiTCP:"${ui##*:}" -sTCP:LISTEN | head -n 1)
[ -n "$bridge" ] || fail "cannot find the process that serves $ui"
sleep 1
[ "$(ps -o ppid= -p "$bridge" | tr -d ' ')" = 1 ] || fail "the bridge $bridge is not detached (parent $(ps -o ppid= -p "$bridge"))"
[ "$(bridges | wc -l | tr -d ' ')" = 1 ] || fail "more than one process after the first open: $(bridges | tr '\n' ' ')"

open_app second
for _ in $(seq 1 100); do
  grep -q "Scherm: http://$ui/" "$work/second.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "Scherm: http://$ui/" "$work/second.out" || fail "the second open did not show the page of the running bridge"
sleep 1
[ "$(bridges | tr -d ' \n')" = "$bridge" ] || fail "after the second open: $(bridges | tr '\n' ' '), expected only $bridge"

key=$(curl -fsS "http://$ui/" | sed -n 's/.*name="key" value="\([0-9a-f]\{32\}\)".*/\1/p' | head -n 1)
curl -fsS -o /dev/null -H 'Content-Type: application/x-www-form-urlencoded' --data "key=$key&do=stop" "http://$ui/actie"
for _ in $(seq 1 100); do
  kill -0 "$bridge" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$bridge" 2>/dev/null && fail "the bridge still runs after the stop action"
bridge=
echo "smoke reopen: the first open handed off, the second showed the running bridge's page"
