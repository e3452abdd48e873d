#!/bin/sh
# Installs the build into a temporary prefix and checks that the program and a valid desktop
# entry for the vellumtrack scheme land where the desktop looks for them.
# Usage: check_installed_desktop_entry.sh <cmake> <build folder> <desktop-file-validate>
set -eu
cmake=$1
build=$2
validate=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/app.vellumtrack.desktop.desktop"
test -x "$prefix/bin/vellumtrack"
"$validate" "$entry"
grep -qx 'MimeType=x-scheme-handler/vellumtrack;' "$entry"
grep -qx 'Exec=vellumtrack %u' "$entry"
echo "installed: $entry"
