#!/usr/bin/env bash
# Sets everything up, builds the benchmarks and runs them under Wine: pipe ingest and latency, processBlock cost, shutdown.
set -euo pipefail
cd "$(dirname "$0")"
bash setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target benchmarks

rig="$PWD/build/release/rig"
trap 'bash tests/rig/rig-down.sh "$rig"' EXIT
bash tests/rig/rig-up.sh "$rig"

echo "# TarnvelBridge benchmarks ($(nproc) cores, $(wine --version 2>/dev/null))"
echo
for benchmark in bench-pipe bench-process-block bench-shutdown; do
  "$rig/wine-run" "build/release/bench/$benchmark.exe"
done
