#!/usr/bin/env bash
# Runs the demo: builds everything, then under Wine a DAW stand-in hosts the plug-in while the companion stand-in plays a chord through it.
set -euo pipefail
cd "$(dirname "$0")"

build=$PWD/build/release
rig=$build/rig
out=$build/demo
start=$SECONDS

mkdir -p "$out"

# Runs one stage with its output in a log, shown only if the stage fails.
stage() {
  local title=$1 log=$out/$2.log t=$SECONDS
  shift 2
  printf 'demo: %s ... ' "$title"
  if ! "$@" >"$log" 2>&1; then
    echo "failed; the end of $log:"
    tail -n 40 "$log"
    exit 1
  fi
  echo "done ($((SECONDS - t)) s)"
}

winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

stage "setting up (setup.sh; minutes on a fresh machine)" setup bash setup.sh
stage "configuring (cmake --preset release)" configure cmake --preset release
stage "building the module, the demo host and tarnvel-send" build \
  cmake --build --preset release -j "$(nproc)" --target TarnvelBridge_VST3 tarnvel-demo tarnvel-send

# The rig (Wine prefix, wineserver, Xvfb) comes down however this script ends.
trap 'bash tests/rig/rig-down.sh "$rig" >/dev/null 2>&1' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
stage "bringing the test rig up (Wine prefix, wineserver, Xvfb)" rig bash tests/rig/rig-up.sh "$rig"

source "$build/tools/demohost/demo-paths.sh"
rm -f "$out/tarnvel-demo.png"
echo "demo: running tarnvel-demo.exe under Wine on display $(cat "$rig/display")"
echo
status=0
"$rig/wine-run" "$host" "$(winpath "$module")" "$(winpath "$companion")" "$(winpath "$out")" || status=$?
echo

if [ "$status" -ne 0 ] || [ ! -s "$out/tarnvel-demo.png" ]; then
  echo "demo: FAILED (tarnvel-demo exit code $status) after $((SECONDS - start)) s"
  exit 1
fi
echo "demo: screenshot of the plug-in window with the chord's keys lit: ${out#"$PWD"/}/tarnvel-demo.png"
echo "demo: done in $((SECONDS - start)) s"
