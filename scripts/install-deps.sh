#!/usr/bin/env bash
# The one list of Debian packages that building, running and testing Vellumtrack need, and the
# pinned npm packages of the browser tests.
# Safe to run again. With --if-missing it calls apt-get only when a package is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format
  # core
  libsqlite3-dev nlohmann-json3-dev
  # tests (systemd: systemd-analyze reads the daily task's units, systemctl without a manager)
  libgtest-dev libgmock-dev googletest sqlite3 systemd
  # desktop layer, platform services and network
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libcurl4-openssl-dev libsodium-dev
  libbrotli-dev brotli libglib2.0-bin desktop-file-utils
  # run time: the C library's messages in the user's language
  libc-l10n
  # Japanese glyphs for the interface (the program's package depends on the same font)
  fonts-noto-cjk
  # desktop integration: icons rendered from their SVG, AppStream metadata, the Debian package
  librsvg2-bin appstream file dpkg-dev
  # headless GUI test session: an X display with a window manager and a headless Wayland
  # compositor; the installed package's window, icon and links seen as a desktop would
  xvfb xauth dbus dbus-x11 gnome-keyring openbox weston x11-utils xdg-utils libxcb1-dev
  # browser tests of the HiNotes page scripts
  chromium chromium-driver
  # the glyph test's font without Japanese glyphs
  fonts-dejavu-core
)
# The browser tests run on Node; Debian's is taken only where no Node is installed at all.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

root=$(cd "$(dirname "$0")/.." && pwd)

# The npm packages of the browser tests, pinned by tests/js/package-lock.json; with --if-missing
# they are installed again only when the lock file is newer than the installed tree.
install_npm_packages() {
  local lock="$root/tests/js/package-lock.json"
  local installed="$root/tests/js/node_modules/.package-lock.json"
  if [[ "${1:-}" == "--if-missing" && -f "$installed" && ! "$lock" -nt "$installed" ]]; then
    return 0
  fi
  (cd "$root/tests/js" && npm ci --no-audit --no-fund)
}

if [[ "${1:-}" == "--if-missing" ]]; then
  missing=0
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing=1
      break
    fi
  done
  if [[ $missing == 0 ]]; then
    install_npm_packages --if-missing
    exit 0
  fi
fi

sudo=()
if [[ $(id -u) != 0 ]]; then
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
install_npm_packages
