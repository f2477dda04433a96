#!/bin/sh
# with-secret-service.sh COMMAND [ARGS...]
# Runs COMMAND against a private Secret Service: a throw-away HOME and XDG directories, a private
# D-Bus session bus and a gnome-keyring daemon on it whose "login" keyring (the default
# collection) is created and unlocked with an empty line as its password. The desktop session's
# bus, keyring and display are never reached. The bus and the keyring daemon end when COMMAND
# ends; its status is returned.
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/secret-service.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No way back to the desktop session: its bus, its keyring sockets, a display for unlock prompts.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY
# Tests that write to the Secret Service refuse to run without this.
export TOLVIN_PRIVATE_SECRET_SERVICE=1

dbus-run-session -- sh -eu -c '
  bus_call() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@"
  }

  # --unlock takes all of standard input as the login password and creates the login keyring
  # with it (nothing at all is created for empty input): an empty line, kept as "\n".
  echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  trap "kill \$keyring 2>/dev/null || true; wait \$keyring 2>/dev/null || true" EXIT
  trap "exit 143" TERM
  trap "exit 130" INT

  # Wait for the daemon to own the Secret Service name; the first client would otherwise start a
  # second daemon through D-Bus activation.
  tries=0
  until bus_call org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 200 ] || ! kill -0 "$keyring" 2>/dev/null; then
      echo "with-secret-service: gnome-keyring-daemon did not start" >&2
      exit 1
    fi
    sleep 0.05
  done

  if ! dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default | grep -q "/collection/login"; then
    echo "with-secret-service: no default login keyring" >&2
    exit 1
  fi

  status=0
  "$@" || status=$?
  exit "$status"
' with-secret-service "$@"
