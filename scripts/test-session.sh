#!/usr/bin/env bash
# Runs a command in a private desktop session: a temporary HOME and XDG folders, its own D-Bus
# session, an unlocked keyring and a virtual X display. Tests never touch the real user's files.
set -euo pipefail

if [[ -z "${VT_TEST_SESSION_INNER:-}" ]]; then
  session_home=$(mktemp -d /tmp/vellumtrack-test-home.XXXXXX)
  # Desktop portals may mount a FUSE file system under the runtime folder; unmount it first.
  cleanup() {
    fusermount -u "$session_home/runtime/doc" 2>/dev/null || true
    rm -rf "$session_home" 2>/dev/null || true
  }
  trap cleanup EXIT
  mkdir -p "$session_home"/{.config,.local/share,.cache,Downloads,runtime}
  chmod 700 "$session_home/runtime"
  export HOME="$session_home"
  export XDG_CONFIG_HOME="$session_home/.config"
  export XDG_DATA_HOME="$session_home/.local/share"
  export XDG_CACHE_HOME="$session_home/.cache"
  export XDG_RUNTIME_DIR="$session_home/runtime"
  export XDG_DOWNLOAD_DIR="$session_home/Downloads"
  export VT_TEST_SESSION_INNER=1
  export NO_AT_BRIDGE=1
  export GTK_USE_PORTAL=0
  # The status code of the command is the script's, so no exec here: the trap must still run.
  status=0
  dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" "$0" "$@" || status=$?
  exit $status
fi

printf 'vellumtrack-test\n' | gnome-keyring-daemon --daemonize --login >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null
exec "$@"
