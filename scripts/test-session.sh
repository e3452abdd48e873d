#!/usr/bin/env bash
# Runs a command in a private desktop session: a temporary HOME and XDG folders, its own D-Bus
# session, an unlocked keyring, animations off, a virtual X display with a window manager, and
# beside it a headless Wayland compositor (weston) on the socket "vellumtrack-test-wayland", which
# the tests that run on Wayland name. Tests never touch the real user's files.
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
  # Animations off, as a user may set them: the pages' run animations, in every main window of
  # the tests side by side, otherwise keep the one virtual display busy drawing and the programs
  # waiting on it, so that a page took up to 14 s to answer a click with twelve of them on eight
  # cores. WebKitGTK hands the setting to the pages as prefers-reduced-motion.
  mkdir -p "$session_home/xdg/gtk-3.0"
  printf '[Settings]\ngtk-enable-animations=false\n' >"$session_home/xdg/gtk-3.0/settings.ini"
  export XDG_CONFIG_DIRS="$session_home/xdg:${XDG_CONFIG_DIRS:-/etc/xdg}"
  export NO_AT_BRIDGE=1
  export GTK_USE_PORTAL=0
  # The status code of the command is the script's, so no exec here: the trap must still run.
  status=0
  dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" "$0" "$@" || status=$?
  exit $status
fi

printf 'vellumtrack-test\n' | gnome-keyring-daemon --daemonize --login >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null

# Waits up to a minute for a condition; the machine may be loaded.
wait_for() {
  local tries=600
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    if [[ $tries == 0 ]]; then
      echo "test-session: gave up waiting for: $*" >&2
      return 1
    fi
    sleep 0.1
  done
}

# A window manager, so that windows are managed, framed and mapped as on a desktop.
openbox --sm-disable >/dev/null 2>&1 &
window_manager=$!
# weston with --debug lets the tests read its scene graph (weston-debug scene-graph).
weston --backend=headless-backend.so --width=1600 --height=1200 --idle-time=0 --debug \
  --socket=vellumtrack-test-wayland >"$HOME/weston.log" 2>&1 &
compositor=$!
stop_servers() {
  kill "$compositor" "$window_manager" 2>/dev/null || true
  wait "$compositor" "$window_manager" 2>/dev/null || true
}
trap stop_servers EXIT
window_manager_ready() {
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
}
wait_for window_manager_ready
wait_for test -S "$XDG_RUNTIME_DIR/vellumtrack-test-wayland"

# No exec: the servers must be stopped after the command, whatever its status.
status=0
"$@" || status=$?
exit $status
