#!/usr/bin/env bash
# The one list of Debian packages that building, running and testing Vellumtrack need.
# Safe to run again. With --if-missing it calls apt-get only when a package is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format
  # core
  libsqlite3-dev nlohmann-json3-dev
  # tests
  libgtest-dev libgmock-dev googletest sqlite3
  # desktop layer, platform services and network
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libcurl4-openssl-dev libsodium-dev
  libbrotli-dev brotli libglib2.0-bin desktop-file-utils
  # headless GUI test session
  xvfb xauth dbus dbus-x11 gnome-keyring
)

if [[ "${1:-}" == "--if-missing" ]]; then
  missing=0
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing=1
      break
    fi
  done
  [[ $missing == 0 ]] && exit 0
fi

sudo=()
if [[ $(id -u) != 0 ]]; then
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
