#!/usr/bin/env bash
# Prepares everything the Windows cross-build needs and prints the prefix
# that holds the cross-built libraries (the toolchain file reads it from
# VESK_MINGW_PREFIX).
#
# Debian ships the mingw-w64 compilers, wine64 and zlib; the rest is built
# here from Debian's own source packages, at the versions of the Linux
# -dev packages the native build uses, so both programs link the same code:
#   OpenSSL    static, mingw64 target, libraries only (no tests, apps, docs)
#   ICU        the common library only, with the stub data library: case
#              mapping and character properties are compiled into it, and
#              wine has no icu.dll to stand in for Windows' own
#   giflib     the library sources
#   qrcodegen  the C++ library
#   libcurl    static, with Schannel: the HTTP client keeps one source for
#              both programs, while TLS and the trust store are Windows'
#              own (the embedded roots through CURLOPT_CAINFO_BLOB)
#   GoogleTest from /usr/src/googletest, for the unit tests under wine
# Boost, nlohmann-json and date are header-only: the Linux headers are
# linked into the prefix. TLS and HTTP use the system's WinHTTP/Schannel,
# time zones the system's own API, so neither curl nor the tz database is
# built.
#
# Each library is built once per (source version, recipe revision) and
# kept in the cache ($VESK_MINGW_CACHE, default
# /var/cache/lumivane-vesk/mingw); a warm run only checks the stamps.
#   scripts/cross-deps-windows.sh            install, build what is missing
#   scripts/cross-deps-windows.sh --prefix   only print the prefix
set -euo pipefail

cache=${VESK_MINGW_CACHE:-/var/cache/lumivane-vesk/mingw}
jobs=${VESK_MINGW_JOBS:-8}
host=x86_64-w64-mingw32
log() { echo "cross-deps-windows: $*" >&2; }

# The source version of the installed Debian package that provides $1.
src_version() { dpkg-query -W -f='${source:Version}' "$1"; }

toolchain_key() {
  local v
  v=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
  echo "gcc-mingw-${v//[^A-Za-z0-9.+-]/_}"
}

if [[ "${1:-}" != "--prefix" ]]; then "$(dirname "$0")/install-deps.sh" --windows; fi
prefix="$cache/$(toolchain_key)"
if [[ "${1:-}" == "--prefix" ]]; then echo "$prefix"; exit 0; fi

mkdir -p "$prefix"/{include,lib,stamps} "$cache/src" "$cache/build"
# One builder at a time per cache: parallel worktrees share the result.
exec 9>"$cache/.lock"
flock 9

# A private apt configuration with deb-src entries for the mirrors the
# system uses; the system's own apt configuration is left as it is.
aptdir="$cache/apt"
apt_private() {
  apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptdir/sources.list.d" \
    -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache" \
    -o Debug::NoLocking=1 "$@"
}
apt_private_cache() {
  apt-cache -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptdir/sources.list.d" \
    -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache" "$@"
}
apt_prepare() {
  # Once per run (callers are subshells, so the mark is a file).
  [[ -f "$aptdir/.updated-$$" ]] && return 0
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  rm -f "$aptdir/sources.list.d/"*
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$aptdir/sources.list.d/system-src.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$aptdir/sources.list.d/$(basename "$f")"
  done
  log "updating the private deb-src index"
  rm -f "$aptdir"/.updated-*
  apt_private update -qq >/dev/null
  touch "$aptdir/.updated-$$"
}

# The source version to build for package $1 whose Linux build uses
# version $2: that one when the mirror still has it, else the mirror's
# newest (a security update may have replaced it). The choice is
# remembered so that warm runs need no network.
resolve_version() {
  local name=$1 want=$2 memo="$cache/resolved/$1-$2"
  if [[ -f "$memo" ]]; then cat "$memo"; return 0; fi
  apt_prepare
  local versions v best=""
  versions=$(apt_private_cache showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p')
  for v in $versions; do
    if [[ "$v" == "$want" ]]; then best=$v; break; fi
    if [[ -z "$best" ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  [[ -n "$best" ]] || { log "no source package $name on the mirror"; exit 1; }
  [[ "$best" == "$want" ]] || log "$name $want is no longer on the mirror; building $best"
  mkdir -p "$cache/resolved"; echo "$best" >"$memo"
  echo "$best"
}

# Unpacks Debian source package $1 at version $2 (with Debian's patches)
# and prints its directory.
fetch_source() {
  local name=$1 version=$2 dir="$cache/src/$1-$2"
  if [[ ! -f "$dir/.unpacked" ]]; then
    apt_prepare
    rm -rf "$dir"
    mkdir -p "$dir"
    log "fetching source $name=$version"
    (cd "$dir" && apt_private source -qq "$name=$version" >/dev/null 2>&1) || {
      # A .dsc can be missing on the mirror: unpack the upstream tarball.
      log "no .dsc for $name=$version; unpacking its .orig tarball"
      rm -rf "${dir:?}"/*
      (cd "$dir" && apt_private source -qq --download-only "$name=$version" >/dev/null 2>&1 || true)
      local orig
      orig=$(ls "$dir"/*.orig.tar.* 2>/dev/null | head -n1)
      [[ -n "$orig" ]] || { log "cannot fetch $name=$version"; exit 1; }
      mkdir -p "$dir/${name}-orig" && tar -xf "$orig" -C "$dir/${name}-orig" --strip-components=1
    }
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
}

# Runs a build command with its output in $cache/build/log, shown on failure.
quiet() {
  "$@" >"$cache/build/log" 2>&1 || { tail -n 40 "$cache/build/log" >&2; log "failed: $*"; exit 1; }
}

# Runs build step $2 for library $1 unless its stamp is present.
built() { [[ -f "$prefix/stamps/$1" ]]; }
stamp() { touch "$prefix/stamps/$1"; }

cc=$host-gcc-posix
cxx=$host-g++-posix
ar=$host-ar

# Compiles the listed sources in parallel into static library $1.
compile_archive() {
  local lib=$1 objdir=$2; shift 2
  mkdir -p "$objdir"
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} sh -c '
    src={}; obj="$0/$(echo "$src" | md5sum | cut -c1-12)-$(basename "$src").o"
    case "$src" in *.c) exec $CC_CMD -c "$src" -o "$obj" ;; *) exec $CXX_CMD -c "$src" -o "$obj" ;; esac' "$objdir"
  rm -f "$lib"
  $ar rcs "$lib" "$objdir"/*.o
}

t0=$SECONDS

# --- header-only libraries: the Linux headers are platform-neutral.
for h in boost nlohmann date; do
  ln -sfn "/usr/include/$h" "$prefix/include/$h"
done

# --- OpenSSL
v=$(resolve_version openssl "$(src_version libssl-dev)"); key="openssl-$v-r1"
if ! built "$key"; then
  src=$(fetch_source openssl "$v")
  b="$cache/build/openssl"; rm -rf "$b"; cp -a "$src" "$b"
  log "building OpenSSL $v"
  (cd "$b" && quiet ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-engine no-dso no-legacy \
    && quiet make -j"$jobs" build_libs && quiet make install_dev)
  rm -rf "$b" "$(dirname "$src")"; stamp "$key"
fi

# --- ICU common + stub data
v=$(resolve_version icu "$(src_version libicu-dev)"); key="icu-$v-r1"
if ! built "$key"; then
  src=$(fetch_source icu "$v")
  s="$src/source"; [[ -d "$s" ]] || s="$src/icu4c/source"
  b="$cache/build/icu"; rm -rf "$b"
  log "building ICU common $v"
  flags="-O2 -DU_STATIC_IMPLEMENTATION -DU_COMMON_IMPLEMENTATION -DU_ATTRIBUTE_DEPRECATED= -I$s/common"
  CC_CMD="$cc $flags" CXX_CMD="$cxx -std=c++17 $flags" \
    quiet compile_archive "$prefix/lib/libicuuc.a" "$b" "$s"/common/*.cpp "$s"/stubdata/stubdata.cpp
  rm -rf "$prefix/include/unicode"; cp -a "$s/common/unicode" "$prefix/include/unicode"
  rm -rf "$b" "$(dirname "$src")"; stamp "$key"
fi

# --- giflib
v=$(resolve_version giflib "$(src_version libgif-dev)"); key="giflib-$v-r1"
if ! built "$key"; then
  src=$(fetch_source giflib "$v")
  b="$cache/build/giflib"; rm -rf "$b"
  log "building giflib $v"
  CC_CMD="$cc -O2 -I$src" CXX_CMD="$cxx" quiet compile_archive "$prefix/lib/libgif.a" "$b" \
    "$src"/{dgif_lib,egif_lib,gifalloc,gif_err,gif_font,gif_hash,openbsd-reallocarray,quantize}.c
  cp "$src/gif_lib.h" "$prefix/include/"
  rm -rf "$b" "$(dirname "$src")"; stamp "$key"
fi

# --- qrcodegen (C++)
v=$(resolve_version qr-code-generator "$(src_version libqrcodegencpp-dev)"); key="qrcodegen-$v-r1"
if ! built "$key"; then
  src=$(fetch_source qr-code-generator "$v")
  b="$cache/build/qrcodegen"; rm -rf "$b"
  log "building qrcodegen $v"
  CC_CMD="$cc" CXX_CMD="$cxx -O2 -std=c++17" quiet compile_archive "$prefix/lib/libqrcodegencpp.a" "$b" \
    "$src/cpp/qrcodegen.cpp"
  mkdir -p "$prefix/include/qrcodegen"; cp "$src/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
  rm -rf "$b" "$(dirname "$src")"; stamp "$key"
fi

# --- libcurl with Schannel, HTTP(S) only
v=$(resolve_version curl "$(src_version libcurl4-openssl-dev)"); key="curl-$v-r1"
if ! built "$key"; then
  src=$(fetch_source curl "$v")
  b="$cache/build/curl"; rm -rf "$b"
  log "building libcurl $v"
  quiet cmake -S "$src" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DENABLE_UNICODE=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF
  quiet cmake --build "$b" -j "$jobs"
  quiet cmake --install "$b"
  rm -rf "$b" "$(dirname "$src")"; stamp "$key"
fi

# --- GoogleTest
v=$(src_version googletest); key="googletest-$v-r1"
if ! built "$key"; then
  b="$cache/build/googletest"; rm -rf "$b"
  log "building GoogleTest $v"
  quiet cmake -S /usr/src/googletest -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF
  quiet cmake --build "$b" -j "$jobs"
  quiet cmake --install "$b"
  rm -rf "$b"; stamp "$key"
fi

log "libraries ready in $prefix ($((SECONDS - t0)) s)"
echo "$prefix"
