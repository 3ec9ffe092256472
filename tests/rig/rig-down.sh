#!/usr/bin/env bash
# After the tests: stops the rig's wineserver and Xvfb, and any test process left behind.
rig=$1
export WINEPREFIX="$rig/wineprefix"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
if [ -f "$rig/xvfb.pid" ]; then
  kill "$(cat "$rig/xvfb.pid")" 2>/dev/null || true
  rm -f "$rig/xvfb.pid" "$rig/display"
fi
exit 0
