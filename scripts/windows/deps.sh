#!/usr/bin/env bash
# Cross-builds the libraries Debian has no mingw package for: RE2 (no Abseil,
# its Unicode tables made anew from unicode-data as Debian does) and a static
# libcurl with Schannel (Windows' own TLS and certificate store), both from
# Debian's source packages. They are kept outside the clone in
# ~/.cache/kovra-zendoor/win-deps/<key>, the key naming the versions and this
# script, so a warm run reuses them without touching the network.
# Prints the folder on its last line.
#   usage: scripts/windows/deps.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake

re2_version=20220601
curl_version=7.88.1
stamp=$(cat "$0" "$toolchain" | sha256sum | cut -c1-10)
cache=${KOVRA_ZENDOOR_CACHE:-$HOME/.cache/kovra-zendoor}
key=re2-${re2_version}_curl-${curl_version}_${stamp}
out=$cache/win-deps/$key
if [ -f "$out/done" ]; then
  echo "$out"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zd-win-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=${ZENDOOR_JOBS:-4}

# Debian's source packages through a private sources list, state and cache:
# the system's apt set-up stays as it is.
apt_dir=$work/apt
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$work/src"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
cat > "$apt_dir/sources.list" <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $suite-security main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State=$apt_dir/state" -o Dir::State::status=/var/lib/dpkg/status
  -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
echo "win-deps: fetching Debian's sources of re2 and curl" >&2
apt-get "${apt_opts[@]}" -qq update </dev/null >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
# The newest Debian revision of each upstream version (security updates of curl).
pick() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' \
    | grep "^$2" | sort -V | tail -1
}
re2_deb=$(pick re2 "$re2_version")
curl_deb=$(pick curl "$curl_version")
if [ -z "$re2_deb" ] || [ -z "$curl_deb" ]; then
  echo "win-deps: Debian offers no re2 $re2_version or curl $curl_version source" >&2
  exit 1
fi
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --download-only "re2=$re2_deb" "curl=$curl_deb" \
  </dev/null >"$work/apt.log" 2>&1) || { cat "$work/apt.log" >&2; exit 1; }
dpkg-source -x "$work"/src/re2_*.dsc "$work/re2" >/dev/null
dpkg-source -x "$work"/src/curl_*.dsc "$work/curl" >/dev/null

prefix=$out.part
rm -rf "$prefix"
mkdir -p "$prefix"
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

echo "win-deps: RE2 $re2_deb" >&2
# The tables the source package leaves out, made as Debian's build does.
(cd "$work/re2" && perl re2/make_perl_groups.pl > re2/perl_groups.cc \
  && python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc \
  && python3 re2/make_unicode_groups.py > re2/unicode_groups.cc)
cmake -S "$work/re2" -B "$work/re2-build" "${cross[@]}" -DRE2_BUILD_TESTING=OFF >"$work/re2.log" 2>&1 \
  && cmake --build "$work/re2-build" -j"$jobs" >>"$work/re2.log" 2>&1 \
  && cmake --install "$work/re2-build" >>"$work/re2.log" 2>&1 || { tail -40 "$work/re2.log" >&2; exit 1; }

echo "win-deps: libcurl $curl_deb (Schannel, static)" >&2
# HTTP and HTTPS only: the bridge speaks nothing else, and each extra protocol
# or library is code a shop's computer runs for nothing.
cmake -S "$work/curl" -B "$work/curl-build" "${cross[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATICLIB=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF \
  -DENABLE_MANUAL=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none \
  >"$work/curl.log" 2>&1 \
  && cmake --build "$work/curl-build" -j"$jobs" >>"$work/curl.log" 2>&1 \
  && cmake --install "$work/curl-build" >>"$work/curl.log" 2>&1 || { tail -40 "$work/curl.log" >&2; exit 1; }

printf 're2 %s\ncurl %s\n' "$re2_deb" "$curl_deb" > "$prefix/versions.txt"
touch "$prefix/done"
rm -rf "$out"
mv "$prefix" "$out"
echo "$out"
