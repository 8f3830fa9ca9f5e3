#!/usr/bin/env bash
# The demo: a demo backoffice, a virtual receipt printer and the bridge, all on
# this computer's loopback address. Pair on the control page and watch the
# sample receipts arrive as text, HTML and pictures in demo-out/ ($DEMO_OUT).
# The bridge gets a temporary data folder of its own, so the real configuration
# is never touched, and it scans only the virtual printer, never a real network.
# Ctrl-C stops all three.
#
# Environment: DEMO_OUT (output folder), DEMO_CODE (pairing code, 8 x A-Z0-9),
# DEMO_NOBROWSER (set: print the page address instead of opening a browser),
# DEMO_BUILD (build folder, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

bash scripts/setup.sh
build="${DEMO_BUILD:-build}"
cmake -S . -B "$build" -G Ninja
cmake --build "$build"

bridge="$build/kovra-zendoor"
for p in "$bridge" "$build/demo-backoffice" "$build/virtual-printer"; do
  [ -x "$p" ] || { echo "demo: $p ontbreekt na het bouwen" >&2; exit 1; }
done

# A port is taken when something on 127.0.0.1 accepts a connection there.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
chosen=""
# The preferred port when it is free, else a free one from the upper range.
pick_port() {
  local p=$1 tries=0
  while port_taken "$p" || [[ " $chosen " == *" $p "* ]]; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ]; then echo "demo: geen vrije poort gevonden" >&2; exit 1; fi
    p=$((20000 + RANDOM % 40000))
  done
  echo "$p"
}
bo_port=$(pick_port 8765); chosen="$chosen $bo_port"
printer_port=$(pick_port 9100); chosen="$chosen $printer_port"
ui_port=$(pick_port 9180); chosen="$chosen $ui_port"
lan_port=$(pick_port 9181); chosen="$chosen $lan_port"

code="${DEMO_CODE:-}"
if [ -z "$code" ]; then
  code=$(LC_ALL=C tr -dc 'A-Z0-9' </dev/urandom | head -c 8 || true)
fi
out="${DEMO_OUT:-$root/demo-out}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
data="$(mktemp -d "${TMPDIR:-/tmp}/zendoor-demo.XXXXXX")"
chmod 700 "$data"

pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]+"${pids[@]}"}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]+"${pids[@]}"}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$data"
  echo
  echo "Demo gestopt. De bonnen staan in $out"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

wait_port() {  # port, pid, name
  local i
  for i in $(seq 1 100); do
    port_taken "$1" && return 0
    kill -0 "$2" 2>/dev/null || { echo "demo: $3 is gestopt" >&2; return 1; }
    sleep 0.1
  done
  echo "demo: $3 luistert niet op poort $1" >&2
  return 1
}

# The bridge identifies a printer by SNMP (port 161) and its web page (port 80).
# Only root may open those; then the virtual printer answers there on loopback.
printer_args=(--listen "127.0.0.1:$printer_port" --out "$out" --width 42 --quiet)
printer_pid=""
if [ "$(id -u)" -eq 0 ] && ! port_taken 80; then
  "$build/virtual-printer" "${printer_args[@]}" --snmp 127.0.0.1:161 --web 127.0.0.1:80 --model "TM-T20III" &
  printer_pid=$!
  if ! wait_port "$printer_port" "$printer_pid" "de virtuele printer" 2>/dev/null; then
    kill -TERM "$printer_pid" 2>/dev/null || true
    wait "$printer_pid" 2>/dev/null || true
    printer_pid=""
  fi
fi
if [ -z "$printer_pid" ]; then
  "$build/virtual-printer" "${printer_args[@]}" &
  printer_pid=$!
fi
pids+=("$printer_pid")
wait_port "$printer_port" "$printer_pid" "de virtuele printer"

"$build/demo-backoffice" --listen "127.0.0.1:$bo_port" --printer "127.0.0.1:$printer_port" --code "$code" \
  --zendoor "127.0.0.1:$lan_port" &
bo_pid=$!
pids+=("$bo_pid")
wait_port "$bo_port" "$bo_pid" "de demo-backoffice"

# The website is filled in already; login start is marked as chosen, so pairing
# never writes a launch agent for this throw-away bridge.
umask 077
printf '{"server":"http://127.0.0.1:%s","token":"","location":0,"name":"","autostart":false,"autostart_gekozen":true}' \
  "$bo_port" >"$data/config.json"

bridge_env=(KOVRA_ZENDOOR_DIR="$data" KOVRA_ZENDOOR_UI="127.0.0.1:$ui_port"
  KOVRA_ZENDOOR_LAN="127.0.0.1:$lan_port" KOVRA_ZENDOOR_SCAN="127.0.0.1:$printer_port")
if [ -n "${DEMO_NOBROWSER:-}" ]; then bridge_env+=(KOVRA_ZENDOOR_NOBROWSER=1); fi
# Its process log lines, marked, between the others.
env "${bridge_env[@]}" "$bridge" 2> >(while IFS= read -r line; do printf 'zendoor: %s\n' "$line"; done >&2) &
bridge_pid=$!
pids+=("$bridge_pid")
wait_port "$ui_port" "$bridge_pid" "de zendoor"

cat <<EOF

====================================================================
  Kovra Zendoor demo
--------------------------------------------------------------------
  1. Open de zendoor:   http://127.0.0.1:$ui_port/
  2. Website:           http://127.0.0.1:$bo_port
  3. Koppelcode:        $code
  4. Klik op Koppelen. De voorbeeldbonnen komen uit de virtuele
     printer, als tekst, HTML en plaatje (PNG), in
     $out
  Meer bonnen: de kassa op http://127.0.0.1:$bo_port/kassa/
     (ook offline: die print dan via de lokale print-API van de zendoor)
  Stoppen: Ctrl-C
====================================================================

EOF

# Until Ctrl-C, or until one of the three stops by itself.
while :; do
  for pid in "${pids[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: een van de programma's is gestopt; de demo stopt ook." >&2
      exit 1
    fi
  done
  # A trapped signal ends the wait at once.
  sleep 1 &
  wait $! || true
done
