#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs:
# the executable in a folder of its own, the launcher, a valid desktop entry
# and the icons.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in lib/corvanta/Corvanta bin/corvanta share/applications/corvanta.desktop \
         share/icons/hicolor/scalable/apps/corvanta.svg share/icons/hicolor/48x48/apps/corvanta.png \
         share/icons/hicolor/128x128/apps/corvanta.png; do
  [ -f "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
[ -x "$prefix/bin/corvanta" ] || { echo "the launcher is not executable"; exit 1; }
desktop-file-validate "$prefix/share/applications/corvanta.desktop"
grep -qx "Exec=$prefix/bin/corvanta" "$prefix/share/applications/corvanta.desktop" || {
  echo "the menu entry does not start the installed launcher"; exit 1; }

# The launcher starts the installed executable, also through a link to it: the
# player is still running when the time is up.
ln -s "$prefix/bin/corvanta" "$prefix/link-to-launcher"
status=0
QT_QPA_PLATFORM=offscreen timeout 3 "$prefix/link-to-launcher" >/dev/null 2>&1 || status=$?
[ "$status" -eq 124 ] || { echo "the launcher did not start the player (exit $status)"; exit 1; }
echo "install check passed"
