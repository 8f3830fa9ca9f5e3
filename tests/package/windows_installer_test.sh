#!/usr/bin/env bash
# Checks the Windows installer: a silent install puts the program, the
# uninstaller and the Start menu entry in place and adds the firewall rule
# (inbound, private networks only); the installed program's first start writes
# its login start value; a silent uninstall, while that bridge runs, ends it and
# removes the program, the value and the rule.
# Runs under Wine on Debian (scripts/windows_tests.sh) and natively in MSYS2's
# bash on Windows (.github/workflows/windows.yml). Wine's own netsh accepts
# "advfirewall" and does nothing, so under Wine a recording stand-in
# (windows/fake_netsh.c, built here) takes its place in the prefix and the test
# checks what the installer asks of the firewall; on Windows it asks the
# firewall itself.
# Usage: tests/package/windows_installer_test.sh INSTALLER
# Under Wine: runs in $WINEPREFIX; the caller keeps wineserver running.
# On Windows: needs an administrator (the hosted runners are).
set -euo pipefail
installer=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
case "$(uname -s)" in
  MINGW* | MSYS*) native=1 ;;
  *) native=0 ;;
esac
if [ "$native" = 1 ]; then
  root=/c
  # Windows programs take their options as given ("/S", "/v"), not as MSYS paths.
  run=(env "MSYS2_ARG_CONV_EXCL=*")
  winpath() { cygpath -w "$1"; }
else
  : "${WINEPREFIX:?set WINEPREFIX to the Wine prefix to install into}"
  export WINEDEBUG=-all
  root="$WINEPREFIX/drive_c"
  run=(wine)
  winpath() { echo "Z:${1//\//\\}"; }
fi
win() { "${run[@]}" "$@"; }
fail() {
  echo "windows_installer_test: $*" >&2
  for f in "$work"/*.txt; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
  exit 1
}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  if [ -f "$work/netsh.orig" ]; then cp "$work/netsh.orig" "$root/windows/system32/netsh.exe"; fi
  rm -rf "$work"
}
trap cleanup EXIT

dir="$root/Program Files/Kovra Zendoor"
menu="$root/ProgramData/Microsoft/Windows/Start Menu/Programs/Kovra Zendoor"
runkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
exe='C:\Program Files\Kovra Zendoor\kovra-zendoor.exe'
# "reg query" output, written to a file (Wine's output is never piped). Wine
# on a busy machine now and then fails to start reg.exe at all: that is no
# answer, so it is asked again rather than read as a missing value.
run_value() {
  local _
  for _ in 1 2 3 4 5; do
    win reg query "$runkey" /v "Kovra Zendoor" >"$work/reg.txt" 2>&1 || true
    grep -q "ShellExecuteEx failed" "$work/reg.txt" || break
    sleep 2
  done
  # Called as $(run_value): a text that is neither the value nor empty fails
  # both the check for the value and the check for its absence.
  if grep -q "ShellExecuteEx failed" "$work/reg.txt"; then
    echo "(reg.exe could not be started)"
    return
  fi
  sed -n 's/^ *Kovra Zendoor *REG_SZ *//p' "$work/reg.txt" | tr -d '\r'
}

if [ "$native" = 0 ]; then
  cp "$root/windows/system32/netsh.exe" "$work/netsh.orig"
  x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -o "$work/netsh.exe" "$here/windows/fake_netsh.c"
  cp "$work/netsh.exe" "$root/windows/system32/netsh.exe"
  export WINEDLLOVERRIDES="netsh.exe=n"
  export ZENDOOR_NETSH_LOG
  ZENDOOR_NETSH_LOG=$(winpath "$work/netsh.txt")
fi
: >"$work/netsh.txt"
# The firewall rule as the installer left it: under Wine the calls it made since
# the last check; on Windows the rule's own record (empty: no rule).
firewall() {
  if [ "$native" = 0 ]; then
    tr -d '\r' <"$work/netsh.txt"
    : >"$work/netsh.txt"
  else
    win netsh advfirewall firewall show rule name="Kovra Zendoor" verbose >"$work/rule.txt" 2>&1 || true
    grep -q "^Rule Name:" "$work/rule.txt" && tr -d '\r' <"$work/rule.txt"
    true
  fi
}

# A leftover from an earlier run would make this no fresh install.
if [ -e "$dir/Uninstall.exe" ]; then
  win "$dir/Uninstall.exe" /S _?="C:\\Program Files\\Kovra Zendoor" >"$work/old-uninstall.txt" 2>&1 || true
  rm -rf "$dir"
fi
win reg delete "$runkey" /v "Kovra Zendoor" /f >"$work/reg-clean.txt" 2>&1 || true

win "$installer" /S >"$work/install.txt" 2>&1 || fail "the silent install failed"
[ -f "$dir/kovra-zendoor.exe" ] || fail "no Program Files\\Kovra Zendoor\\kovra-zendoor.exe"
[ -f "$dir/Uninstall.exe" ] || fail "no uninstaller next to the program"
[ "$(cd "$dir" && ls | sort | tr '\n' ' ')" = "Uninstall.exe kovra-zendoor.exe " ] || fail "installed: $(ls "$dir")"
[ -f "$menu/Kovra Zendoor.lnk" ] || fail "no Start menu entry"
rule=$(firewall)
if [ "$native" = 0 ]; then
  [ "$rule" = 'netsh advfirewall firewall delete rule name="Kovra Zendoor"'$'\n''netsh advfirewall firewall add rule name="Kovra Zendoor" dir=in action=allow program="'"$exe"'" enable=yes profile=private' ] ||
    fail "the installer's firewall calls differ: $rule"
else
  for want in "Enabled: *Yes" "Direction: *In" "Profiles: *Private\$" "Program: *C:\\\\Program Files\\\\Kovra Zendoor\\\\kovra-zendoor.exe" "Action: *Allow"; do
    grep -q "^$want" <<<"$rule" || fail "the firewall rule lacks '$want': $rule"
  done
fi
[ -z "$(run_value)" ] || fail "the installer itself wrote the login start value"

# First start of the installed program, as from the Start menu (the page is
# printed, not opened): it turns start at login on.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mkdir -p "$work/data"
env KOVRA_ZENDOOR_DIR="$(winpath "$work/data")" KOVRA_ZENDOOR_UI="127.0.0.1:$(free_port)" KOVRA_ZENDOOR_LAN=uit \
  KOVRA_ZENDOOR_SCAN=127.0.0.1:1 CUPS_SERVER=127.0.0.1:1 KOVRA_ZENDOOR_NOBROWSER=1 \
  "${run[@]}" "$dir/kovra-zendoor.exe" >"$work/bridge-out.txt" 2>"$work/bridge-err.txt" </dev/null &
pid=$!
want="\"$exe\" -achtergrond"
value=""
for _ in $(seq 1 60); do
  value=$(run_value)
  [ -n "$value" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the installed program ended at its first start"
  sleep 0.5
done
[ "$value" = "$want" ] || fail "login start value is '$value', want '$want'"

# Silent uninstall while that bridge runs. The uninstaller copies itself to a
# temporary folder and returns at once: wait for its work.
win "$dir/Uninstall.exe" /S >"$work/uninstall.txt" 2>&1 || fail "the silent uninstall failed"
for _ in $(seq 1 120); do
  [ -e "$dir" ] || break
  sleep 0.5
done
[ ! -e "$dir" ] || fail "Program Files\\Kovra Zendoor is still there: $(ls "$dir")"
[ ! -e "$menu" ] || fail "the Start menu entry is still there"
for _ in $(seq 1 40); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.25
done
! kill -0 "$pid" 2>/dev/null || fail "the bridge still runs after the uninstall"
pid=""
[ -z "$(run_value)" ] || fail "the login start value is still there"
rule=$(firewall)
if [ "$native" = 0 ]; then
  [ "$rule" = 'netsh advfirewall firewall delete rule name="Kovra Zendoor"' ] || fail "the uninstaller's firewall calls differ: $rule"
else
  [ -z "$rule" ] || fail "the firewall rule is still there: $rule"
fi
echo "windows_installer_test: install, first start, uninstall: ok"
