#!/usr/bin/env bash
# Builds the Windows program on Debian with mingw-w64 (posix threads):
# build-windows/kovra-zendoor.exe, self-contained (static C++ runtime, libgcc,
# winpthread, RE2 and libcurl with Schannel; it imports only Windows' own
# DLLs), and the installer build-windows/Kovra-Zendoor-<version>-win64.exe (NSIS).
# Installs what it needs when missing; the cross-built libraries are kept in
# ~/.cache/kovra-zendoor/win-deps (scripts/windows/deps.sh).
#
#   usage: scripts/build_windows.sh [cmake configure arguments...]
#   ZENDOOR_WIN_BUILD      build folder (default build-windows)
#   ZENDOOR_WIN_TARGETS    targets to build (default all)
#   ZENDOOR_WIN_INSTALLER  0: no installer
#   ZENDOOR_JOBS           parallel jobs (default 4)
#   ZENDOOR_WIN_DEPS_ONLY  1: only install what the build needs and build the
#                          libraries (scripts/test.sh does that while other
#                          tests wait on sockets)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ZENDOOR_WIN_BUILD:-build-windows}
jobs=${ZENDOOR_JOBS:-4}

# The cross compiler, Wine (to run it), NSIS, what deps.sh needs to build RE2
# and libcurl from Debian's sources, and the header-only libraries.
need=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 nsis unicode-data python3-six dpkg-dev
  cmake ninja-build ccache perl python3 libboost-dev nlohmann-json3-dev libfmt-dev libspdlog-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build_windows: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

deps=$(bash scripts/windows/deps.sh | tail -1)
[ "${ZENDOOR_WIN_DEPS_ONLY:-0}" = 1 ] && exit 0

# Only the header-only libraries, never all of /usr/include (Linux's own
# headers would come before mingw's). One folder beside every build folder, so
# the program's units compile with the same paths in each (ccache hits).
include=$root/build-win-include
mkdir -p "$include"
for lib in boost fmt nlohmann spdlog; do
  ln -sfn "/usr/include/$lib" "$include/$lib"
done

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DZENDOOR_WIN_DEPS="$deps" -DZENDOOR_WIN_INCLUDE="$include" \
  -DCMAKE_BUILD_TYPE=Release -DZENDOOR_TOOLS=OFF "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" ${ZENDOOR_WIN_TARGETS:+--target $ZENDOOR_WIN_TARGETS}

exe=$build/kovra-zendoor.exe
if [ -f "$exe" ]; then
  # Self-contained: every DLL it imports must be one of Windows' own.
  allowed='^(kernel32|user32|advapi32|shell32|ole32|ws2_32|mswsock|iphlpapi|bcrypt|crypt32|secur32|winspool\.drv|psapi|msvcrt|normaliz|wldap32|api-ms-win-[a-z0-9-]+)(\.dll)?$'
  bad=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | grep -Ev "$allowed" || true)
  if [ -n "$bad" ]; then
    echo "build_windows: $exe imports DLLs that are not Windows' own: $bad" >&2
    exit 1
  fi
fi

if [ "${ZENDOOR_WIN_INSTALLER:-1}" != 0 ] && [ -z "${ZENDOOR_WIN_TARGETS:-}" ]; then
  (cd "$build" && cpack -G NSIS >/dev/null)
  ls "$build"/Kovra-Zendoor-*-win64.exe
fi
echo "$exe"
