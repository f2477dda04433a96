#!/bin/sh
# with-xvfb.sh COMMAND [ARGS...]
# Runs COMMAND with DISPLAY set to a virtual X display of its own (Xvfb picks a free display
# number itself), which ends when COMMAND ends; COMMAND's status is returned.
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/xvfb.XXXXXX")
xvfb=""
cleanup() {
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
xvfb=$!
tries=100
until [ -s "$scratch/display" ]; do
  tries=$((tries - 1))
  if [ "$tries" -le 0 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(head -n1 "$scratch/display")"
export DISPLAY
unset WAYLAND_DISPLAY

status=0
"$@" || status=$?
exit "$status"
