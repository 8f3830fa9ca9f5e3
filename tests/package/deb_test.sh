#!/usr/bin/env bash
# Checks a built Debian package: its fields, its files, the menu entry, and
# that the program unpacked from it starts and serves the control page.
# Usage: tests/package/deb_test.sh path/to/kovra-zendoor_VERSION_ARCH.deb VERSION
set -euo pipefail
deb="$1"
version="$2"
fail() {
  echo "deb_test: $*" >&2
  exit 1
}

info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "kovra-zendoor" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', want $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
# Worked out by dpkg-shlibdeps from the program's libraries.
for lib in libc6 libcurl4 libssl3 libre2 libcups2; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -q "Printbrug voor bonprinters" <<<"$info" || fail "no Dutch description"
grep -q "print bridge for receipt printers" <<<"$info" || fail "no English description"

# Exactly the program, its menu entry and its icon (plus their folders).
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $NF}' <<<"$listing" | sort)
want=$(printf '%s\n' ./usr/bin/kovra-zendoor ./usr/share/applications/kovra-zendoor.desktop \
  ./usr/share/icons/hicolor/scalable/apps/kovra-zendoor.svg | sort)
[ "$files" = "$want" ] || fail "files differ:"$'\n'"$files"
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/kovra-zendoor$' <<<"$listing" || fail "program not 0755 root"

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$tmp/root"

entry="$tmp/root/usr/share/applications/kovra-zendoor.desktop"
[ "$(head -n1 "$entry")" = "[Desktop Entry]" ] || fail "desktop entry has no group header"
for line in "Type=Application" "Name=Kovra Zendoor" "Exec=kovra-zendoor" "Icon=kovra-zendoor" "Terminal=false"; do
  grep -qx "$line" "$entry" || fail "desktop entry lacks '$line'"
done
if command -v desktop-file-validate >/dev/null 2>&1; then desktop-file-validate "$entry"; fi
grep -q '<svg' "$tmp/root/usr/share/icons/hicolor/scalable/apps/kovra-zendoor.svg" || fail "icon is no SVG"

# Run the unpacked program on loopback only, with temporary folders. A port that
# turns out to be taken makes it end at once (a second start): try another.
mkdir -p "$tmp/home" "$tmp/data"
served=""
for _ in 1 2 3 4 5; do
  port=$(( 20000 + RANDOM % 30000 ))
  env -i PATH=/usr/bin:/bin HOME="$tmp/home" KOVRA_ZENDOOR_DIR="$tmp/data" \
    KOVRA_ZENDOOR_UI="127.0.0.1:$port" KOVRA_ZENDOOR_LAN=uit KOVRA_ZENDOOR_SCAN=127.0.0.1:1 CUPS_SERVER=127.0.0.1:1 \
    KOVRA_ZENDOOR_NOBROWSER=1 "$tmp/root/usr/bin/kovra-zendoor" >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  for _ in $(seq 1 100); do
    if page=$(curl -sf --max-time 5 "http://127.0.0.1:$port/"); then
      served=yes
      break 2
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
[ -n "$served" ] || fail "the unpacked program did not serve its page: $(cat "$tmp/err")"
grep -q "Kovra Zendoor" <<<"$page" || fail "page without the product name"
grep -q "$version" <<<"$page" || fail "page without version $version"
grep -q "Kovra Zendoor $version gestart" "$tmp/data/zendoor.log" || fail "no start line in the log"
echo "deb_test: $deb passed"
