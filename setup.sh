#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine (as root) and
# cross-builds the third-party libraries. Safe to run again: it skips what is done.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  cmake ninja-build python3 dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev
  juce-modules-source googletest
  wine wine64 xvfb xauth x11-utils xdotool imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

bash cmake/build-deps.sh
echo "setup: done"
