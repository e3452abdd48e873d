#!/usr/bin/env bash
# The one list of Debian packages that building, running and testing Vellumtrack need, and the
# pinned npm packages of the browser tests.
#
#   bash scripts/install-deps.sh [--if-missing] [--program]
#
# --program: only what building and running the program needs (scripts/run.sh): no test tools,
# no Node.js. --if-missing: apt-get is called only when a package is missing. Safe to run again.
set -euo pipefail

if_missing=0
program_only=0
for argument in "$@"; do
  case $argument in
    --if-missing) if_missing=1 ;;
    --program) program_only=1 ;;
    *) echo "install-deps: unknown option $argument" >&2; exit 2 ;;
  esac
done

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # the main window's modules bound into one script (a program of its own; no Node.js)
  esbuild
  # core
  libsqlite3-dev nlohmann-json3-dev
  # desktop layer, platform services and network
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libcurl4-openssl-dev libsodium-dev
  libbrotli-dev brotli libglib2.0-bin desktop-file-utils
  # run time: the C library's messages in the user's language
  libc-l10n
  # Japanese glyphs for the interface (the program's package depends on the same font)
  fonts-noto-cjk
  # desktop integration: icons rendered from their SVG, the Debian package
  librsvg2-bin file dpkg-dev
)
if [[ $program_only == 0 ]]; then
  packages+=(
    # tests (systemd: systemd-analyze reads the daily task's units, systemctl without a manager)
    clang-format libgtest-dev libgmock-dev googletest sqlite3 systemd appstream
    # headless GUI test session: an X display with a window manager and a headless Wayland
    # compositor; the installed package's window, icon and links seen as a desktop would
    xvfb xauth dbus dbus-x11 gnome-keyring openbox weston x11-utils xdg-utils libxcb1-dev
    # browser tests of the HiNotes page scripts
    chromium chromium-driver
    # the glyph test's font without Japanese glyphs
    fonts-dejavu-core
  )
  # The tests run on Node.js; Debian's is taken only where none is installed at all.
  if ! command -v node >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

root=$(cd "$(dirname "$0")/.." && pwd)

# The browser tests' pinned playwright-core needs Node.js 20 or later, and Debian 12's own is 18:
# an older one stops here, before anything fails on it later.
require_node() {
  local version major
  version=$(node --version 2>/dev/null || true)
  major=${version#v}
  major=${major%%.*}
  if [[ ! $major =~ ^[0-9]+$ ]] || ((major < 20)) || ! command -v npm >/dev/null 2>&1; then
    echo "The tests need Node.js 20 or later with npm (found: ${version:-no node}); install Node.js 20 or later with npm and run again." >&2
    exit 1
  fi
}

# The npm packages of the browser tests, pinned by tests/js/package-lock.json; with --if-missing
# they are installed again only when the lock file is newer than the installed tree.
install_npm_packages() {
  require_node
  local lock="$root/tests/js/package-lock.json"
  local installed="$root/tests/js/node_modules/.package-lock.json"
  if [[ $if_missing == 1 && -f "$installed" && ! "$lock" -nt "$installed" ]]; then
    return 0
  fi
  (cd "$root/tests/js" && npm ci --no-audit --no-fund)
}

if [[ $if_missing == 1 ]]; then
  missing=0
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing=1
      break
    fi
  done
  if [[ $missing == 0 ]]; then
    [[ $program_only == 1 ]] || install_npm_packages
    exit 0
  fi
fi

sudo=()
if [[ $(id -u) != 0 ]]; then
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
[[ $program_only == 1 ]] || install_npm_packages
