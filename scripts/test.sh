#!/usr/bin/env bash
# Builds and runs every test: the macOS compile gate, the whole suite under
# ASan+UBSan, the concurrency tests under ThreadSanitizer, a Release build as a
# packager makes it and its Debian package, the Windows program and installer
# under Wine (scripts/windows_tests.sh), the browser tests in headless
# Chromium, and the fuzz targets for a bounded time. Installs what it needs when
# missing. Our own builds treat warnings as errors (ZENDOOR_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

source scripts/test_env.sh
# The end-to-end tests mostly wait on sockets and timers: run more than the cores.
par=$(( cores * 3 ))
[ "$par" -lt 6 ] && par=6

echo "== macOS compile gate (the tools, tests, benchmarks and fuzz targets for aarch64-macos)"
# The program's own files are compiled in full for both processors by the link
# check right after, so the gate leaves them out instead of compiling them twice.
bash scripts/macos_gate.sh --without-program

echo "== macOS link check (the program for aarch64-macos and x86_64-macos, against macOS 11's libcurl, libcups and libSystem)"
bash scripts/macos_link.sh

echo "== ASan+UBSan build and tests"
cmake -S . -B build-asan -G Ninja -DZENDOOR_TESTS=ON -DZENDOOR_SANITIZE=address -DZENDOOR_WERROR=ON >/dev/null
cmake --build build-asan
# The Windows stage's libraries (RE2 and libcurl from Debian's sources, minutes
# of compiling when not cached) build meanwhile: these tests mostly wait on
# sockets and timers.
ZENDOOR_WIN_DEPS_ONLY=1 bash scripts/build_windows.sh >build-asan/win-deps.log 2>&1 &
win_deps=$!
ctest --test-dir build-asan --output-on-failure -j "$par" --timeout 600 --no-tests=error

echo "== Release build with GCC as a packager makes it, and the Debian package"
# Warnings are not errors here, as in a distribution's build; but a warning must
# not go unnoticed either: the build starts from scratch (ccache replays each
# file's warnings) and its log must hold none.
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DZENDOOR_WERROR=OFF >/dev/null
cmake --build build-rel --clean-first 2>&1 | tee build-rel/build.log
if grep -q "warning:" build-rel/build.log; then
  echo "the Release build has compiler warnings (see above)" >&2
  exit 1
fi
(cd build-rel && cpack -G DEB >/dev/null)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build-rel/CPackConfig.cmake)
bash tests/package/deb_test.sh "build-rel/kovra-zendoor_${version}_$(dpkg --print-architecture).deb" "$version"
# The smoke test the macOS workflow runs on the program in the disk image.
bash scripts/smoke_program.sh build-rel/kovra-zendoor

# The Windows program, its unit tests and its installer (mingw-w64), run under
# Wine; the end-to-end tests of build-asan drive the real .exe.
if ! wait "$win_deps"; then
  tail -n 40 build-asan/win-deps.log >&2
  echo "building the Windows libraries failed (build-asan/win-deps.log)" >&2
  exit 1
fi
bash scripts/windows_tests.sh

echo "== ThreadSanitizer: the concurrency tests"
cmake -S . -B build-tsan -G Ninja -DZENDOOR_TESTS=ON -DZENDOOR_SANITIZE=thread -DZENDOOR_WERROR=ON >/dev/null

cmake --build build-tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$par" --timeout 600 --no-tests=error

echo "== Browser tests (headless Chromium)"
node tests/browser/run.mjs build-asan/kovra-zendoor

echo "== Fuzz targets (bounded)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZENDOOR_FUZZ=ON -DZENDOOR_WERROR=ON >/dev/null
cmake --build build-fuzz --target fuzzers
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  echo "-- $f"
  dict="fuzz/$(basename "$f" | sed 's/^fuzz_//').dict"
  extra=()
  [ -f "$dict" ] && extra=(-dict="$dict")
  "$f" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 ${extra[@]+"${extra[@]}"} 2>&1 | tail -n 2
done
echo "All tests passed."
