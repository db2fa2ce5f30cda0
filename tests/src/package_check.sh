#!/usr/bin/env bash
# Builds the Debian package from the built tree (`cpack -G DEB`), checks it with
# lintian and its fields, unpacks it into a scratch root and runs the program
# from there: as an unprivileged user, who cannot write to the program's folder,
# a first start and a second one that hands it a file; then under a headless
# Wayland compositor, where it must find its Wayland module in the package and
# go by the application id of its menu entry.
# Usage: package_check.sh BUILD_DIR WAYLAND_CHECK
# Exit 77 (skipped) for a sanitizer build, which is no package's.
set -euo pipefail
build=$1
wayland_check=$2
fail() { echo "$*"; exit 1; }
grep -q -- '-fsanitize' "$build/CMakeCache.txt" && { echo "SKIPPED: a sanitizer build is not packaged"; exit 77; }
for tool in cpack dpkg-deb lintian desktop-file-validate; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup --test installs it)"
done

work=$(readlink -f "$(mktemp -d)")
chmod 755 "$work"
players=()
cleanup() {
  local p
  for p in "${players[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The package, built from what the tree has built, with its staging beside it.
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/corvanta_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single corvanta package: ${debs[*]}"
deb=${debs[0]}

# lintian finds no error (its warnings are shown).
lintian --fail-on error "$deb" 2>&1 | grep -v '^running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian finds errors in the package"

# The control fields: who, where, and what it needs from Debian.
[ "$(dpkg-deb -f "$deb" Package)" = corvanta ] || fail "the package is not named corvanta"
[ "$(dpkg-deb -f "$deb" Section)" = sound ] || fail "the package is not in the sound section"
grep -q '<.*@.*>' <<<"$(dpkg-deb -f "$deb" Maintainer)" || fail "the package names no maintainer's address"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libmpg123-0 libpulse0 libjpeg62-turbo libqt6core6 libqt6gui6 libqt6widgets6 libqt6dbus6 \
              libwayland-client0 qt6-qpa-plugins qt6-wayland qt6-base-abi; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

root="$work/root"
dpkg -x "$deb" "$root"
id=io.github.corvanta.corvanta
program="$root/usr/lib/corvanta/Corvanta"
[ "$(readlink "$root/usr/bin/corvanta")" = ../lib/corvanta/Corvanta ] || fail "usr/bin/corvanta is not a link to the executable"
[ -f "$root/usr/lib/corvanta/libcorvanta-xdg-activation.so" ] || fail "the Wayland module is not beside the executable"
for f in "$program" "$root/usr/lib/corvanta/libcorvanta-xdg-activation.so"; do
  ! readelf -S "$f" | grep -qE '\.(symtab|debug_info)' || fail "$(basename "$f") is not stripped"
done
entry="$root/usr/share/applications/$id.desktop"
desktop-file-validate "$entry"
grep -qx "Exec=/usr/bin/corvanta %F" "$entry" || fail "the menu entry does not start /usr/bin/corvanta: $(grep ^Exec= "$entry")"
for f in "share/icons/hicolor/scalable/apps/$id.svg" "share/metainfo/$id.metainfo.xml" share/man/man1/corvanta.1.gz \
         share/doc/corvanta/copyright share/doc/corvanta/changelog.gz; do
  [ -f "$root/usr/$f" ] || fail "the package lacks usr/$f"
done
# What the system's caches are made of is left to the package manager.
[ ! -e "$root/usr/share/applications/mimeinfo.cache" ] || fail "the package carries a MIME cache"

# As an unprivileged user, for whom the program's folder is not writable (as
# root, nobody; else the caller, whose scratch copy it is).
home="$work/home"
runtime="$work/runtime"
mkdir -p "$home" "$runtime"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$home" "$runtime"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 700 "$runtime"
user_env=(env -i HOME="$home" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=offscreen PATH=/usr/bin:/bin)
"${as_user[@]}" "${user_env[@]}" "$root/usr/bin/corvanta" --help | head -1 | grep -q '^Uso: corvanta ' ||
  fail "the packaged command's --help does not name corvanta"
socket="$runtime/corvanta-$(printf '%s' "$root/usr/lib/corvanta/" | sha256sum | cut -c1-16).socket"
"${as_user[@]}" "${user_env[@]}" "$root/usr/bin/corvanta" >"$work/player.log" 2>&1 &
players+=($!)
player=$!
until [ -S "$socket" ]; do
  kill -0 "$player" 2>/dev/null || { cat "$work/player.log"; fail "the packaged program did not start"; }
  sleep 0.05
done
status=0
"${as_user[@]}" "${user_env[@]}" "$root/usr/bin/corvanta" "$home/song.mp3" >"$work/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/second.log"; fail "a second start did not hand its file over (exit $status)"; }
kill -0 "$player" 2>/dev/null || { cat "$work/player.log"; fail "the packaged program ended"; }

# Under Wayland the program loads its module from its own folder in the
# package and tells the compositor its application id. Wait until both are
# seen (or the program ends), then end it.
status=0
"$wayland_check" bash -c '
  WAYLAND_DEBUG=client LD_DEBUG=files "$1" >"$2" 2>&1 &
  program=$!
  until grep -q "set_app_id(" "$2" && grep -q "file=$3 .*dynamically loaded" "$2"; do
    kill -0 "$program" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$program" 2>/dev/null
  wait "$program" 2>/dev/null
  exit 0' wayland-run "$root/usr/bin/corvanta" "$work/wayland.log" "$root/usr/lib/corvanta/libcorvanta-xdg-activation.so" ||
  status=$?
[ "$status" -eq 77 ] && { echo "SKIPPED: no Wayland compositor here (the rest passed)"; exit 77; }
[ "$status" -eq 0 ] || fail "the Wayland run failed (exit $status)"
grep -q "file=$root/usr/lib/corvanta/libcorvanta-xdg-activation.so .*dynamically loaded" "$work/wayland.log" ||
  { grep -v 'LD_DEBUG\|^ *[0-9]*:' "$work/wayland.log" | tail -20; fail "the packaged program did not load its Wayland module"; }
app_id=$(grep -o 'set_app_id("[^"]*")' "$work/wayland.log" | tail -1)
[ "$app_id" = "set_app_id(\"$id\")" ] || fail "the Wayland app id is not the menu entry's ($app_id)"
echo "package check passed"
