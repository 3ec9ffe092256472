#!/usr/bin/env bash
# Before any test: makes the Wine prefix (once, serially), keeps a wineserver running for the
# whole test run and starts an Xvfb for the tests that open windows.
set -euo pipefail
rig=$1
mkdir -p "$rig"
export WINEPREFIX="$rig/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

if [ ! -f "$WINEPREFIX/.tarnvel-ready" ]; then
  rm -rf "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
  # No window manager under Xvfb: unmanaged windows close at once instead of after 2 s.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.tarnvel-ready"
fi

# Xvfb on the first free display; another server may hold a number without a visible lock.
if [ -f "$rig/xvfb.pid" ] && kill -0 "$(cat "$rig/xvfb.pid")" 2>/dev/null; then
  :
else
  for n in $(seq 91 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >"$rig/xvfb.log" 2>&1 &
    pid=$!
    sleep 0.5
    if kill -0 "$pid" 2>/dev/null; then
      echo "$pid" > "$rig/xvfb.pid"
      echo ":$n" > "$rig/display"
      break
    fi
  done
  [ -f "$rig/display" ] || { echo "no display for Xvfb" >&2; exit 1; }
fi

export DISPLAY=$(cat "$rig/display")
wineserver -p </dev/null >/dev/null 2>&1 || true   # already running on a second call
wineboot </dev/null >/dev/null 2>&1 || true   # warms the persistent server up
echo "wine prefix $WINEPREFIX, display $DISPLAY"
