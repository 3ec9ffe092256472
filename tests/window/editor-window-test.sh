#!/usr/bin/env bash
# The plug-in window on screen: runs the Windows window host (EditorWindowHost.cpp) under Wine on
# the rig's Xvfb, captures the screen with ImageMagick, checks the picture and the keyboard pixel
# by pixel (check_screen.py), sends notes through the pipe and checks that their keys light up,
# clicks "Launch" with xdotool and checks that the stand-in companion registered in the uninstall
# entry started as it should.
# Usage: editor-window-test.sh RIG_DIR HOST_EXE STANDIN_EXE SENDER_EXE PICTURE_PNG CHECKER_PY WORK_DIR
set -euo pipefail
rig=$1 host_exe=$2 standin_exe=$3 sender_exe=$4 picture=$5 checker=$6 work=$7

export WINEPREFIX="$rig/wineprefix"
export DISPLAY
DISPLAY=$(cat "$rig/display")

winpath() { printf 'Z:%s' "${1//\//\\}"; }

key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{3A9C1E70-6B2D-4F58-9E14-C07D2B5A8F36}_is1'
install_root="$WINEPREFIX/drive_c/tarnvel-window-test"
install_unix="$install_root/companion dir"
install_win='C:\tarnvel-window-test\companion dir'
mark='set by the window test'
host_pid=

fail() { echo "FAIL: $*" >&2; exit 1; }

cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    touch "$work/close" "$work/release"
    for _ in $(seq 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$host_pid" 2>/dev/null || true
  fi
  "$rig/wine-run" reg delete "$key" /f /reg:64 >/dev/null 2>&1 || true
  rm -rf "$install_root"
}
trap cleanup EXIT

# Until the command succeeds, at most $1 seconds.
wait_for() {
  local seconds=$1; shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
host_alive() { kill -0 "$host_pid" 2>/dev/null; }
records() { find "$work/records" -name '*.rec' | sort; }
has_records() { [ "$(records | wc -l)" -ge "$1" ]; }

rm -rf "$work"
mkdir -p "$work/records" "$install_unix"
cp "$standin_exe" "$install_unix/tarnvel.exe"
"$rig/wine-run" reg add "$key" /v InstallLocation /t REG_SZ /d "$install_win" /f /reg:64 >/dev/null

# What the plug-in passes on to the companion: the host's environment.
export TARNVEL_WINDOW_WORK TARNVEL_STANDIN_RECORDS TARNVEL_STANDIN_WAIT_FOR TARNVEL_TEST_MARK="$mark"
TARNVEL_WINDOW_WORK=$(winpath "$work")
TARNVEL_STANDIN_RECORDS=$(winpath "$work/records")
TARNVEL_STANDIN_WAIT_FOR=$(winpath "$work/release")

# The pointer starts away from the window, so that no key or button shows the hover colour.
xdotool mousemove 5 5

"$rig/wine-run" "$host_exe" --gtest_color=no >"$work/host.log" 2>&1 &
host_pid=$!

wait_for 90 test -f "$work/window.txt" || { cat "$work/host.log"; fail "the window host never showed the window"; }
read -r x y w h < "$work/window.txt"
echo "window at $x,$y size ${w}x$h"
[ "$w" = 660 ] && [ "$h" = 100 ] || fail "window is ${w}x$h, not 660x100"

# The host redraws every 40 ms; give it a few rounds after the pointer move.
sleep 0.5
import -window root "$work/screen.png"
python3 "$checker" "$work/screen.png" "$picture" "$x" "$y" || fail "the window's pixels are wrong (see $work)"

# Notes from a companion through the pipe light their keys: the lowest and the highest visible one.
"$rig/wine-run" "$sender_exe" --connect-timeout 20000 24/1/100 83/1/100 >"$work/sender.log" 2>&1 \
  || { cat "$work/sender.log"; fail "the notes could not be sent"; }
lit() {
  import -window root "$work/screen-notes.png"
  python3 "$checker" "$work/screen-notes.png" "$picture" "$x" "$y" 24,83 >"$work/notes-check.txt"
}
wait_for 20 lit || { cat "$work/notes-check.txt"; fail "the received notes do not show on the keyboard (see $work)"; }
cat "$work/notes-check.txt"

# A real click in the middle of the "Launch" button (5, 70, 70 x 20 in the window).
xdotool mousemove $((x + 40)) $((y + 80)) click 1
wait_for 30 has_records 1 || { cat "$work/host.log"; fail "the click started no companion"; }
sleep 1.5
[ "$(records | wc -l)" = 1 ] || fail "one click started $(records | wc -l) companions"

record=$(records | head -1)
cat "$record"
expect_line() { grep -qxF -- "$1" "$record" || fail "record lacks: $1"; }
expect_line "commandline=\"$install_win\\tarnvel.exe\" --fromdaw"
expect_line "directory=$install_win"
expect_line "exe=$install_win\\tarnvel.exe"
expect_line "mark=$mark"

touch "$work/close"
host_rc=0
wait_for 60 bash -c "! kill -0 $host_pid 2>/dev/null" || fail "the window host did not end"
wait "$host_pid" || host_rc=$?
host_pid=
cat "$work/host.log"
[ "$host_rc" = 0 ] || fail "the window host failed ($host_rc)"
grep -q '^\[  PASSED  \] 1 test' "$work/host.log" || fail "the window host's test did not pass"
echo "editor window test passed"
