#!/usr/bin/env bash
# Cross-builds the static Windows libraries that Debian's JUCE leaves out (libpng, libjpeg-turbo)
# and GoogleTest, from Debian's own sources, into a cache folder the build finds. Idempotent.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${TARNVEL_DEPS_DIR:-$repo/.cache/deps}
prefix=$cache/mingw
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)
mkdir -p "$cache" "$prefix"

# Debian's source packages through a private apt configuration: the deb-src entries are the
# machine's own deb entries, so no host name is written down here.
fetch_source() {   # package -> unpacked source folder under $cache/src
  local pkg=$1 aptdir=$cache/apt
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$cache/src"
  if ! ls -d "$cache/src/$pkg"-*/ >/dev/null 2>&1; then
    if [ ! -s "$aptdir/sources.list.d/src.sources" ]; then
      : > "$aptdir/sources.list.d/src.sources"
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        sed -n '/^Types:.*\bdeb\b/,/^$/p' "$f" | sed 's/^Types:.*/Types: deb-src/' >> "$aptdir/sources.list.d/src.sources"
        echo >> "$aptdir/sources.list.d/src.sources"
      done
      if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$aptdir/sources.list.d/src.list" || true
      fi
    fi
    local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
                -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -q)
    mkdir -p "$aptdir/cache/archives/partial"
    [ -n "$(ls "$aptdir/lists" | grep -i sources || true)" ] || apt-get "${opts[@]}" update >&2
    (cd "$cache/src" && apt-get "${opts[@]}" source --download-only "$pkg" >&2 \
       && dpkg-source -x --no-check "$(ls "$pkg"_*.dsc | head -n 1)" >&2)
  fi
  ls -d "$cache/src/$pkg"-*/ | head -n 1
}

cmake_cross() {   # source build-dir [cmake args...]
  local src=$1 bld=$2; shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$bld" -j "$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

if [ ! -f "$prefix/lib/libjpeg.a" ]; then
  src=$(fetch_source libjpeg-turbo)
  cmake_cross "$src" "$cache/build/jpeg" -DENABLE_SHARED=OFF -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
  cp "$src/jpegint.h" "$prefix/include/"
  # On Windows jconfig.h skips its boolean typedef once rpcndr.h was read; JUCE needs it either way.
  python3 - "$prefix/include/jconfig.h" <<'PY'
import re, sys
p = sys.argv[1]; t = open(p).read()
t = t.replace("typedef unsigned char boolean;\n", "")
t = t.replace("#ifndef __RPCNDR_H__", "typedef unsigned char boolean;\n#ifndef __RPCNDR_H__", 1) \
    if "#ifndef __RPCNDR_H__" in t else t + "\ntypedef unsigned char boolean;\n"
open(p, "w").write(t)
PY
  echo "libjpeg-turbo: built"
fi

if [ ! -f "$prefix/lib/libpng.a" ] && [ ! -f "$prefix/lib/libpng16.a" ]; then
  src=$(fetch_source libpng1.6)
  cmake_cross "$src" "$cache/build/png" -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
  echo "libpng: built"
fi

if [ ! -f "$prefix/lib/libgtest.a" ]; then
  cmake_cross /usr/src/googletest "$cache/build/gtest" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
  echo "googletest: built"
fi
