#!/bin/sh
# Installs the build as the package lays it out (under /usr in a staging folder) and checks what
# the desktop reads: the program, a valid desktop entry for the vellumtrack scheme naming the
# icon, the icon at every size in the hicolor theme, and valid AppStream metadata.
# Usage: check_installed_tree.sh <cmake> <build folder> <desktop-file-validate> <appstreamcli>
set -eu
cmake=$1
build=$2
validate=$3
appstreamcli=$4
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR="$root" "$cmake" --install "$build" --prefix /usr >/dev/null
test -x "$root/usr/bin/vellumtrack"
share="$root/usr/share"
icon=app.vellumtrack.desktop
entry="$share/applications/app.vellumtrack.desktop.desktop"
"$validate" "$entry"
grep -qx 'MimeType=x-scheme-handler/vellumtrack;' "$entry"
grep -qx 'Exec=vellumtrack %u' "$entry"
grep -qx "Icon=$icon" "$entry"
for size in 16 24 32 48 64 128 256 512; do
    png="$share/icons/hicolor/${size}x${size}/apps/$icon.png"
    file "$png" | grep -q "PNG image data, $size x $size, 8-bit/color RGBA" || {
        echo "not a ${size}x${size} RGBA picture: $png" >&2
        file "$png" >&2
        exit 1
    }
done
test -s "$share/icons/hicolor/scalable/apps/$icon.svg"
"$appstreamcli" validate --no-net "$share/metainfo/app.vellumtrack.desktop.metainfo.xml"
echo "installed tree: $root"
