#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs:
# the executable in a folder of its own, the launcher, a valid desktop entry
# that opens MP3 files, the icons, the AppStream metainfo and the manual page.
set -euo pipefail
build=$1
prefix=$(readlink -f "$(mktemp -d)")
player=""
cleanup() {
  if [ -n "$player" ]; then kill -KILL "$player" 2>/dev/null || true; wait "$player" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "$*"; exit 1; }

metainfo=share/metainfo/io.github.corvanta.Corvanta.metainfo.xml
for f in lib/corvanta/Corvanta bin/corvanta share/applications/corvanta.desktop \
         share/icons/hicolor/scalable/apps/corvanta.svg share/icons/hicolor/48x48/apps/corvanta.png \
         share/icons/hicolor/128x128/apps/corvanta.png $metainfo share/man/man1/corvanta.1; do
  [ -f "$prefix/$f" ] || fail "missing: $f"
done
[ -x "$prefix/bin/corvanta" ] || fail "the launcher is not executable"

# The menu entry starts the installed launcher with the files it is given, for MP3 files.
entry="$prefix/share/applications/corvanta.desktop"
desktop-file-validate "$entry"
grep -qx "Exec=$prefix/bin/corvanta %F" "$entry" || fail "the menu entry does not start the installed launcher with %F"
grep -qx "MimeType=audio/mpeg;" "$entry" || fail "the menu entry does not open MP3 files"

# Installed where the path needs quoting, the entry still starts the launcher.
odd="$prefix/odd place \$HOME 50%"
cmake --install "$build" --prefix "$odd" >/dev/null
desktop-file-validate "$odd/share/applications/corvanta.desktop"
grep -qxF 'Exec="'"$prefix"'/odd place \\$HOME 50%%/bin/corvanta" %F' "$odd/share/applications/corvanta.desktop" ||
  fail "the menu entry does not quote the launcher's path: $(grep ^Exec= "$odd/share/applications/corvanta.desktop")"

# The metainfo is valid, names the menu entry and MP3 files, and has this version.
appstreamcli validate --no-net "$prefix/$metainfo" >/dev/null || {
  appstreamcli validate --no-net "$prefix/$metainfo"; fail "the metainfo is not valid"; }
for needed in '<launchable type="desktop-id">corvanta.desktop</launchable>' '<mediatype>audio/mpeg</mediatype>' \
              '<content_rating type="oars-1.1"/>' '<screenshot type="default">'; do
  grep -qF "$needed" "$prefix/$metainfo" || fail "the metainfo lacks $needed"
done
version=$("$prefix/bin/corvanta" --version) # through the launcher, which passes its arguments on
[ "$version" = "Corvanta $(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$prefix/$metainfo")" ] ||
  fail "the metainfo's release is not the program's version ($version)"

# The manual page renders without a warning and tells of the options.
warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/corvanta.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/corvanta.1" 2>/dev/null)
for word in --help --version FILE Lista.txt; do
  grep -qF -- "$word" <<<"$page" || fail "the manual page does not mention $word"
done
grep -qF "Corvanta $(sed -n 's/^Corvanta //p' <<<"$version")" "$prefix/share/man/man1/corvanta.1" ||
  fail "the manual page is not of this version"

# The launcher starts the installed executable, also through a link to it: the
# player comes up and listens for later starts from its folder ...
ln -s "$prefix/bin/corvanta" "$prefix/link-to-launcher"
export QT_QPA_PLATFORM=offscreen
runtime=${XDG_RUNTIME_DIR:-/tmp/runtime-$(id -un)}
socket="$runtime/corvanta-$(printf '%s' "$prefix/lib/corvanta/" | sha256sum | cut -c1-16).socket"
"$prefix/link-to-launcher" >/dev/null 2>&1 &
player=$!
for _ in $(seq 1 600); do
  [ -S "$socket" ] && break
  kill -0 "$player" 2>/dev/null || fail "the launcher did not start the player"
  sleep 0.05
done
[ -S "$socket" ] || fail "the player does not listen on $socket"
# ... and a second start through the launcher hands its file over and ends.
status=0
"$prefix/bin/corvanta" "$prefix/song.mp3" >/dev/null 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "a second start did not hand its file over (exit $status)"
kill -0 "$player" 2>/dev/null || fail "the running player ended"
echo "install check passed"
