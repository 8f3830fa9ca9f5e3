#!/usr/bin/env bash
# Smoke test of a built program, as the macOS workflow runs it on the program
# inside the disk image: starts it on loopback with its own data folder and
# home (scans on loopback, no browser), fetches the control page and
# "/status.json", asks the local print API on its loopback address, stops it
# through the page's stop action and expects exit status 0 and the stop in its
# log. Any further arguments come before the program (e.g. arch -x86_64).
#   bash scripts/smoke_program.sh PROGRAM [PREFIX...]
set -euo pipefail
prog=$1
shift

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "smoke: $*" >&2
  for f in "$work/stdout" "$work/stderr" "$work/data/zendoor.log"; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

ui="127.0.0.1:$(free_port)"
lan="127.0.0.1:$(free_port)"
mkdir -p "$work/home"
env KOVRA_ZENDOOR_DIR="$work/data" HOME="$work/home" KOVRA_ZENDOOR_UI="$ui" KOVRA_ZENDOOR_LAN="$lan" \
  KOVRA_ZENDOOR_SCAN="127.0.0.1:1" KOVRA_ZENDOOR_NOBROWSER=1 \
  "$@" "$prog" >"$work/stdout" 2>"$work/stderr" </dev/null &
pid=$!

for _ in $(seq 1 300); do
  curl -fsS -o "$work/status.json" "http://$ui/status.json" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before serving its page"
  sleep 0.1
done
[ -s "$work/status.json" ] || fail "no status document from http://$ui/status.json within 30 s"
grep -q '^{"connected":false,' "$work/status.json" || fail "unexpected status document: $(cat "$work/status.json")"

curl -fsS -o "$work/page.html" "http://$ui/" || fail "no control page at http://$ui/"
grep -q 'Kovra Zendoor' "$work/page.html" || fail "the control page does not name Kovra Zendoor"
key=$(sed -n 's/.*name="key" value="\([0-9a-f]\{32\}\)".*/\1/p' "$work/page.html" | head -n 1)
[ -n "$key" ] || fail "no form key on the control page"

# Unpaired, the local print API refuses the request, but it answers.
lan_code=$(curl -sS -o /dev/null -w '%{http_code}' "http://$lan/lokaal/status" || true)
case "$lan_code" in 401 | 403) ;; *) fail "local print API on $lan answered $lan_code" ;; esac

# The page opener runs 0.4 s after the start; without a browser it prints the address.
for _ in $(seq 1 100); do
  grep -q "Scherm: http://$ui/" "$work/stdout" && break
  sleep 0.1
done
grep -q "Scherm: http://$ui/" "$work/stdout" || fail "the control page's address was not printed"

code=$(curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/x-www-form-urlencoded' \
  --data "key=$key&do=stop" "http://$ui/actie")
[ "$code" = 303 ] || fail "the stop action answered $code"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 10 s after the stop action"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "exit status $rc after the stop action"
grep -q 'Gestopt via het scherm' "$work/data/zendoor.log" || fail "the log does not show the stop"
echo "smoke: ${*:+$* }$prog served its page and stopped cleanly"
