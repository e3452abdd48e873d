#!/usr/bin/env bash
# Builds the Debian package from a build folder, installs it with apt as a user would, and checks
# the installed program on a headless desktop: its main window appears with the program's icon,
# and a vellumtrack://settings link opened through the desktop (xdg-open) reaches the running
# program, which shows its settings screen. The package is removed again afterwards unless it was
# installed before. Needs root or sudo rights.
# Usage: scripts/test-package.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "package test: $*" >&2
    exit 1
}

# Polls a condition until it holds; ends the test when the time is up or the program has ended.
wait_until() {
    local what=$1 condition=$2 pid=${3:-}
    local deadline=$((SECONDS + 120))
    until eval "$condition"; do
        if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
            fail "the program ended while waiting for: $what"
        fi
        ((SECONDS < deadline)) || fail "timed out waiting for: $what"
        sleep 0.2
    done
}

# Inside the headless session (scripts/test-session.sh): the installed program from PATH.
if [[ "${1:-}" == "--in-session" ]]; then
    log="$HOME/vellumtrack.log"
    # Past the first-run wizard, so that the shell with its screens is shown.
    mkdir -p "$XDG_CONFIG_HOME/app.vellumtrack.desktop"
    printf '{"setup_completed": true}\n' >"$XDG_CONFIG_HOME/app.vellumtrack.desktop/settings.json"
    VELLUMTRACK_TEST_TRACE=1 vellumtrack >"$log" 2>&1 &
    pid=$!
    trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
    loads() { grep -c '^\[trace\] command load_settings resolved' "$log" || true; }

    wait_until "the main window's page" '[[ $(loads) -ge 1 ]]' "$pid"
    wait_until "the main window on the display" \
        'xwininfo -root -tree | grep -q "\"Vellumtrack\": (\"vellumtrack\" \"Vellumtrack\")"' "$pid"
    window=$(xwininfo -name Vellumtrack | awk '/Window id:/ { print $4 }')
    xprop -id "$window" _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "the window has no 32x32 icon"

    before=$(loads)
    xdg-open vellumtrack://settings
    wait_until "the link in the running program" \
        'grep -q "^\[trace\] event deep-link \"settings\"" "$log"' "$pid"
    # The settings screen loads the settings afresh as it opens.
    wait_until "the settings screen" '[[ $(loads) -gt $before ]]' "$pid"
    echo "the installed program shows its settings screen for vellumtrack://settings"
    exit 0
fi

build=$(cd "${1:-$root/build}" && pwd)
sudo=()
if [[ $(id -u) != 0 ]]; then
    sudo=(sudo)
fi
started=$SECONDS

rm -f "$build"/vellumtrack_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
package=$(echo "$build"/vellumtrack_*_*.deb)
[[ -f $package ]] || fail "cpack made no package"
depends=$(dpkg-deb --field "$package" Depends)
for needed in fonts-noto-cjk libc-l10n libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0; do
    [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
[[ $(dpkg-deb --field "$package" Recommends) == *gnome-keyring* ]] || fail "no Secret Service provider recommended"

# Sessions that test side by side share this machine's /usr: one installation at a time.
exec 9>/tmp/vellumtrack-package-test.lock
flock 9
installed_before=0
if dpkg-query -W -f='${Status}' vellumtrack 2>/dev/null | grep -q "install ok installed"; then
    installed_before=1
fi
remove_package() {
    if [[ $installed_before == 0 ]]; then
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq -o DPkg::Lock::Timeout=600 \
            vellumtrack >/dev/null || true
    fi
}
trap remove_package EXIT
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    "$package" >/dev/null

[[ $(command -v vellumtrack) == /usr/bin/vellumtrack ]] || fail "vellumtrack is not on PATH"
desktop-file-validate /usr/share/applications/app.vellumtrack.desktop.desktop
appstreamcli validate --no-net /usr/share/metainfo/app.vellumtrack.desktop.metainfo.xml >/dev/null
test -f /usr/share/icons/hicolor/256x256/apps/app.vellumtrack.desktop.png
grep -q '^x-scheme-handler/vellumtrack=.*app\.vellumtrack\.desktop\.desktop' \
    /usr/share/applications/mimeinfo.cache || fail "the vellumtrack: scheme is not registered"

bash "$root/scripts/test-session.sh" bash "$0" --in-session
echo "package test passed in $((SECONDS - started)) s: $(basename "$package")"
