#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs:
# the executable in a folder of its own, the command, a valid desktop entry
# that opens MP3 files at once ("Open with"), the icons, the AppStream
# metainfo and the manual page, all under the one application id.
set -euo pipefail
build=$1
prefix=$(readlink -f "$(mktemp -d)")
player=""
cleanup() {
  if [ -n "$player" ]; then kill -KILL "$player" 2>/dev/null || true; wait "$player" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }
# A prefix whose icon theme has its index, as a system's has: its icon cache is
# brought up to date by the install.
mkdir -p "$prefix/share/icons/hicolor"
cp /usr/share/icons/hicolor/index.theme "$prefix/share/icons/hicolor/"
cmake --install "$build" --prefix "$prefix" >/dev/null

id=io.github.corvanta.corvanta
metainfo=share/metainfo/$id.metainfo.xml
for f in lib/corvanta/Corvanta lib/corvanta/modules/libcorvanta-xdg-activation.so share/applications/$id.desktop \
         share/icons/hicolor/scalable/apps/$id.svg share/icons/hicolor/48x48/apps/$id.png \
         share/icons/hicolor/128x128/apps/$id.png $metainfo share/man/man1/corvanta.1.gz; do
  [ -f "$prefix/$f" ] || fail "missing: $f"
done
# The command is a link to the executable, so that the program goes by the name typed.
[ "$(readlink -f "$prefix/bin/corvanta")" = "$prefix/lib/corvanta/Corvanta" ] ||
  fail "bin/corvanta does not lead to the executable"

# The menu entry starts the installed command with the files it is given, for
# MP3 files, with the icon of the same name.
entry="$prefix/share/applications/$id.desktop"
desktop-file-validate "$entry"
grep -qx "Exec=$prefix/bin/corvanta %F" "$entry" || fail "the menu entry does not start the installed command with %F"
grep -qx "MimeType=audio/mpeg;" "$entry" || fail "the menu entry does not open MP3 files"
grep -qx "Icon=$id" "$entry" || fail "the menu entry's icon is not $id"

# "Open with" at once: the desktop's MIME cache lists the entry for MP3 files,
# and the icon theme's cache has the icon.
grep -qx "audio/mpeg=\(.*;\)\?$id.desktop;.*" "$prefix/share/applications/mimeinfo.cache" ||
  fail "the MIME cache does not offer the player for audio/mpeg: $(cat "$prefix/share/applications/mimeinfo.cache" 2>&1)"
[ -f "$prefix/share/icons/hicolor/icon-theme.cache" ] && grep -qaF "$id" "$prefix/share/icons/hicolor/icon-theme.cache" ||
  fail "the icon theme's cache does not have the icon"

# Installed where the path needs quoting, the entry still starts the command.
odd="$prefix/odd place \$HOME 50%"
cmake --install "$build" --prefix "$odd" >/dev/null
desktop-file-validate "$odd/share/applications/$id.desktop"
grep -qxF 'Exec="'"$prefix"'/odd place \\$HOME 50%%/bin/corvanta" %F' "$odd/share/applications/$id.desktop" ||
  fail "the menu entry does not quote the command's path: $(grep ^Exec= "$odd/share/applications/$id.desktop")"
# No icon cache where the theme has no index: it would hide icons added there later.
[ ! -e "$odd/share/icons/hicolor/icon-theme.cache" ] || fail "an icon cache was made beside no index.theme"

# The metainfo is valid, even to the pedantic checks, has the id, names the menu
# entry and MP3 files, and has this version.
appstreamcli validate --pedantic --no-net "$prefix/$metainfo" >/dev/null || {
  appstreamcli validate --pedantic --no-net "$prefix/$metainfo"; fail "the metainfo is not valid"; }
for needed in "<id>$id</id>" "<launchable type=\"desktop-id\">$id.desktop</launchable>" '<mediatype>audio/mpeg</mediatype>' \
              '<content_rating type="oars-1.1"/>' '<screenshot type="default">'; do
  grep -qF "$needed" "$prefix/$metainfo" || fail "the metainfo lacks $needed"
done
version=$("$prefix/bin/corvanta" --version) # through the command
[ "$version" = "Corvanta $(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$prefix/$metainfo")" ] ||
  fail "the metainfo's release is not the program's version ($version)"

# The manual page renders without a warning and tells of the options.
man_page="$prefix/share/man/man1/corvanta.1.gz"
warnings=$(MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
page=$(MANWIDTH=80 man -l "$man_page" 2>/dev/null)
for word in --help --version FILE Lista.txt XDG_DATA_HOME; do
  grep -qF -- "$word" <<<"$page" || fail "the manual page does not mention $word"
done
zgrep -qF "Corvanta $(sed -n 's/^Corvanta //p' <<<"$version")" "$man_page" ||
  fail "the manual page is not of this version"

# The help and the complaint about an unknown option name the command as typed.
"$prefix/bin/corvanta" --help | head -1 | grep -q "^Uso: corvanta " || fail "--help does not name the command corvanta"
status=0
complaint=$("$prefix/bin/corvanta" --no-such-option 2>&1) || status=$?
[ "$status" -eq 2 ] && grep -q '^corvanta: ' <<<"$complaint" && grep -qF '"corvanta --help"' <<<"$complaint" ||
  fail "an unknown option is not told as corvanta's (exit $status): $complaint"

# The command starts the installed executable, also through a link to it: the
# player comes up and listens for later starts from its folder ...
ln -s "$prefix/bin/corvanta" "$prefix/link-to-command"
export QT_QPA_PLATFORM=offscreen
runtime=${XDG_RUNTIME_DIR:-/tmp/runtime-$(id -un)}
socket="$runtime/corvanta-$(printf '%s' "$prefix/lib/corvanta/" | sha256sum | cut -c1-16).socket"
"$prefix/link-to-command" >/dev/null 2>&1 &
player=$!
for _ in $(seq 1 600); do
  [ -S "$socket" ] && break
  kill -0 "$player" 2>/dev/null || fail "the command did not start the player"
  sleep 0.05
done
[ -S "$socket" ] || fail "the player does not listen on $socket"
# ... and a second start through the command hands its file over and ends.
status=0
"$prefix/bin/corvanta" "$prefix/song.mp3" >/dev/null 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "a second start did not hand its file over (exit $status)"
kill -0 "$player" 2>/dev/null || fail "the running player ended"
echo "install check passed"
