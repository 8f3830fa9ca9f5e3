#!/usr/bin/env bash
# The Windows stage of scripts/test.sh, also runnable alone: builds the Windows
# program and installer (scripts/build_windows.sh) and the Windows unit tests,
# then under Wine, in a prefix of its own inside build-windows-tests:
#   1. the Windows unit tests through ctest (wine as the cross build's emulator);
#   2. end-to-end tests of a Linux build (build-asan) driving the real .exe
#      (ZENDOOR_BRIDGE_RUNNER=wine): the fake backoffice, fake printers and a
#      private cupsd on loopback; what cannot run under Wine is left out below,
#      each with its reason (docs/windows.md lists them);
#   3. the smoke test of the program (page, status, local print API, stop);
#   4. the installer: silent install, first start, silent uninstall.
# wineserver runs persistently during the stage (-p), so each Windows process
# starts in a fraction of a second, and is stopped at the end. Wine's output
# always goes to files: its background services would keep a pipe open.
#   bash scripts/windows_tests.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/test_env.sh
par=$(( cores * 2 ))
[ "$par" -lt 4 ] && par=4
started=$(date +%s)
lap() { echo "-- $1: $(( $(date +%s) - started )) s since the stage began"; }

# The Linux side's test tools (cupsd, Chromium, the browser driver); the
# Windows side's (mingw-w64, Wine, NSIS) come with scripts/build_windows.sh.
bash scripts/setup.sh test

echo "== Windows: the program and the installer (mingw-w64)"
bash scripts/build_windows.sh -DZENDOOR_WERROR=ON
version=$(sed -n 's/^project(kovra_zendoor VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
exe=$root/build-windows/kovra-zendoor.exe
installer=$root/build-windows/Kovra-Zendoor-$version-win64.exe
[ -f "$exe" ] && [ -f "$installer" ] || { echo "build_windows.sh made no $exe or $installer" >&2; exit 1; }
lap "program and installer"

echo "== Windows: the unit tests (mingw-w64)"
# The program's own units compile exactly as in build-windows (the same flags
# and header folder), so ccache hands them over instead of compiling twice.
ZENDOOR_WIN_BUILD=build-windows-tests ZENDOOR_WIN_TARGETS=unit_tests ZENDOOR_WIN_INSTALLER=0 \
  bash scripts/build_windows.sh -DZENDOOR_TESTS=ON -DZENDOOR_WERROR=ON
lap "unit tests built"

echo "== Linux test programs that drive the Windows program"
if [ ! -f build-asan/CMakeCache.txt ]; then
  cmake -S . -B build-asan -G Ninja -DZENDOOR_TESTS=ON -DZENDOOR_SANITIZE=address -DZENDOOR_WERROR=ON >/dev/null
fi
cmake --build build-asan --target test_e2e test_cups
lap "Linux test programs"

# Wine: a prefix of this build's own, 64-bit, without the Mono and Gecko
# installers a new prefix would offer.
export WINEPREFIX=$root/build-windows-tests/wine
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# A server left by an interrupted run would make "-p" fail: end it first.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p >"$root/build-windows-tests/wineserver.log" 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >"$root/build-windows-tests/wineboot.log" 2>&1
# Wine's spooler keeps the CUPS queues it once listed (the CUPS tests' own) in
# the prefix: start every run, and every test after the CUPS tests, with none.
# Wine now and then fails to start reg.exe at all ("ShellExecuteEx failed:
# Internal error") on a busy machine: a few tries.
forget_printers() {
  local key='HKLM\System\CurrentControlSet\Control\Print\Printers'
  for _ in 1 2 3 4 5; do
    wine reg delete "$key" /f >"$root/build-windows-tests/reg.log" 2>&1 || true
    wine reg add "$key" /f >>"$root/build-windows-tests/reg.log" 2>&1 && return 0
    sleep 2
  done
  cat "$root/build-windows-tests/reg.log" >&2
  return 1
}
forget_printers
lap "Wine prefix ready"

echo "== Windows unit tests under Wine"
ctest --test-dir build-windows-tests --output-on-failure -j "$par" --timeout 600 --no-tests=error
lap "unit tests under Wine"

echo "== End-to-end tests against the Windows program under Wine"
# All of them but these, each left out for its reason (docs/windows.md):
#   WorkLoop.SelfSignedBackofficeIsNeverTrusted: libcurl with Schannel under Wine accepts an
#     untrusted certificate (Wine's TLS, not the program); the hosted workflow checks it on Windows.
#   WorkLoop.ReceiptIsReportedPrintedOnlyWhenItArrived: the Windows program cannot yet tell
#     that a printer acknowledged every byte (no send-queue count on Windows); open.
#   Startup.FirstStartFromAnInstalledPlace*, LongRun.ProgramReplacedWhileRunning*,
#   LongRun.PathThatIsNotUtf8*: the Linux autostart entry (Windows: the Run value, checked by
#     the installer test below).
#   Startup.FailingOpener*: replaces xdg-open on PATH; Windows opens the page with ShellExecuteW.
#   Flood.SlowBodiesUnderALowDescriptorLimit*, DescriptorLimit.*: a POSIX descriptor limit
#     (setrlimit); Windows has none to raise.
#   DemoBackoffice.*: the demo backoffice alone, no bridge.
e2e_filter='*-WorkLoop.SelfSignedBackofficeIsNeverTrusted:WorkLoop.ReceiptIsReportedPrintedOnlyWhenItArrived'
e2e_filter+=':Startup.FirstStartFromAnInstalledPlace*:LongRun.ProgramReplacedWhileRunning*'
e2e_filter+=':LongRun.PathThatIsNotUtf8*:Startup.FailingOpener*:Flood.SlowBodiesUnderALowDescriptorLimit*:DescriptorLimit.*'
e2e_filter+=':DemoBackoffice.*'
export ZENDOOR_BINARY=$exe ZENDOOR_BRIDGE_RUNNER=wine
out=$root/build-windows-tests/e2e
mkdir -p "$out"
# One program per test case, side by side, each with its own log.
mapfile -t cases < <(build-asan/tests/test_e2e --gtest_list_tests --gtest_filter="$e2e_filter" |
  awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
failed=()
running=0
for c in "${cases[@]}"; do
  ( build-asan/tests/test_e2e --gtest_filter="$c" >"$out/${c//\//_}.log" 2>&1 ) &
  running=$(( running + 1 ))
  if [ "$running" -ge "$par" ]; then wait -n || true; running=$(( running - 1 )); fi
done
wait || true
for c in "${cases[@]}"; do
  grep -q "^\[  PASSED  \] 1 test" "$out/${c//\//_}.log" || failed+=("$c")
done
echo "${#cases[@]} end-to-end tests against the Windows program, ${#failed[@]} failed"
for c in "${failed[@]}"; do
  echo "--- $c"
  tail -n 40 "$out/${c//\//_}.log"
done
[ "${#failed[@]}" -eq 0 ]
lap "end-to-end tests"

echo "== The spooler path: Windows printers from a private cupsd (Wine's winspool prints through CUPS)"
# The queue ports are fixed (9101 on): one at a time.
build-asan/tests/test_cups >"$out/cups.log" 2>&1 || { tail -n 60 "$out/cups.log"; exit 1; }
grep -E "^\[  (PASSED|SKIPPED) " "$out/cups.log"
forget_printers
lap "spooler tests"

echo "== Browser tests (headless Chromium) against the Windows program under Wine"
# The demo's point-of-sale test takes the Linux build's demo backoffice.
cmake --build build-asan --target demo-backoffice
ZD_TOOLS_DIR=$root/build-asan node tests/browser/run.mjs "$exe"
lap "browser tests"

echo "== Smoke test of the Windows program"
unset ZENDOOR_BINARY ZENDOOR_BRIDGE_RUNNER
bash scripts/smoke_program.sh "$exe" wine
lap "smoke test"

echo "== The installer under Wine"
bash tests/package/windows_installer_test.sh "$installer"
lap "installer"
echo "Windows stage passed."
