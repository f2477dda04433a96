#!/usr/bin/env bash
# Starts the program under a virtual display with a tray host; a second launch must hand over and
# end with code 0; a click on the tray icon must open the menu, and Quit in it must end the program
# with code 0 and log its exit once.
#   tests/app/tray_smoke_test.sh PROGRAM
set -euo pipefail
program=$1
work=$(mktemp -d)
children=()

cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- program output:" >&2
  cat "$work/out" >&2 || true
  exit 1
}

# wait_for SECONDS COMMAND...: runs the command every 0.1 s until it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

program_windows() { xdotool search --onlyvisible --classname '^tolvin-pellarine$' 2>/dev/null; }
# The first visible window that was not there before the click: the menu (the sign-in
# notification's balloon is another window of the program).
menu_window() { program_windows | grep -vxF "$before_click" | head -n1 | grep .; }

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
children+=($!)
wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

trayer --edge top --align right --widthtype request --height 32 >"$work/trayer.log" 2>&1 &
children+=($!)
wait_for 10 xdotool search --classname '^trayer$' >/dev/null || fail "the tray host did not start"

# A private home and no session bus: the tray is the X11 (XEmbed) one that trayer hosts, and the
# program writes nothing outside $work.
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
# libxkbcommon-x11 hands strndup names that are not NUL-terminated, which AddressSanitizer's strict
# string check reports although strndup reads no further than its bound.
program_env=(ASAN_OPTIONS="${ASAN_OPTIONS:-}:strict_string_checks=0" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config"
  XDG_STATE_HOME="$work/home/.local/state" DBUS_SESSION_BUS_ADDRESS="disabled:")

env "${program_env[@]}" "$program" >"$work/out" 2>&1 &
app=$!
children+=("$app")

# The icon: the program's window no taller than the tray host's 32-pixel panel (the sign-in
# notification's balloon is taller).
tray_icon() {
  local window
  for window in $(program_windows); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    [ "$HEIGHT" -le 32 ] && echo "$window" && return 0
  done
  return 1
}
wait_for 10 tray_icon >/dev/null || fail "no tray icon appeared"
icon=$(tray_icon)

second=0
timeout 10 env "${program_env[@]}" "$program" tolvin-pellarine://auth >"$work/second" 2>&1 || second=$?
[ "$second" -eq 0 ] || fail "a second launch ended with $second: $(cat "$work/second")"
! grep -q "starting" "$work/second" || fail "a second launch ran its set-up: $(cat "$work/second")"
kill -0 "$app" 2>/dev/null || fail "the first instance ended after a second launch"
# Start-up is over once device detection has reported; the notification is up by then.
wait_for 10 grep -q "Device detection is not available" "$work/out" || fail "start-up did not finish"
before_click=$(program_windows)
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove --window "$icon" $((WIDTH / 2)) $((HEIGHT / 2)) click 1
wait_for 10 menu_window >/dev/null || fail "a left click on the icon opened no menu"
menu=$(menu_window)

# "Quit" is the last of the menu's entries.
eval "$(xdotool getwindowgeometry --shell "$menu")"
xdotool mousemove --window "$menu" $((WIDTH / 2)) $((HEIGHT - 8)) click 1
wait_for 10 sh -c "! kill -0 $app 2>/dev/null" || fail "the program did not end after Quit"
status=0
wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "exit code $status"

count=$(grep -c "App exiting, signalling background tasks to shut down" "$work/out" || true)
[ "$count" -eq 1 ] || fail "the exit was logged $count times"
echo "PASS"
