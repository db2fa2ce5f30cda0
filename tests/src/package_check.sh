#!/usr/bin/env bash
# Builds the Debian package from the built tree (`cpack -G DEB`), checks it with
# lintian (no error, no warning) and its fields, installs and removes it with
# dpkg in a scratch root (what it lists, what it leaves: nothing), unpacks it
# into a scratch root and runs the program from there. First the round of a
# user who cannot write to the program's folder, on a private X server with a
# window manager: a first start, a second one that hands the running player a
# file (which is not there, so its error box comes up and is closed), then the
# exit button's key with its question answered "Sim"; the player ends with
# status 0, and its list, with the handed file in it, is in the user's data
# folder and not beside the executable. Then under a headless Wayland
# compositor, where it must find its Wayland module in the package and go by
# the application id of its menu entry.
# Usage: package_check.sh BUILD_DIR WAYLAND_CHECK
# Exit 77 (skipped) for a sanitizer build, which is no package's.
set -euo pipefail
build=$1
wayland_check=$2
fail() { echo "$*"; exit 1; }
grep -q -- '-fsanitize' "$build/CMakeCache.txt" && { echo "SKIPPED: a sanitizer build is not packaged"; exit 77; }
for tool in cpack dpkg-deb lintian desktop-file-validate Xvfb openbox xdotool xprop; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup --test installs it)"
done

work=$(readlink -f "$(mktemp -d)")
chmod 755 "$work"
started=()
# Ends what this script started: politely first, so that Xvfb takes its socket
# and lock file with it, then with SIGKILL what is still there after two seconds.
end_started() {
  local p
  for p in "${started[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${started[@]}"; do
    for _ in $(seq 1 40); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  started=()
}
# Also when a check fails; the program's folder is made writable again to be
# removed.
cleanup() {
  end_started
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The package, built from what the tree has built, with its staging beside it.
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/corvanta_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single corvanta package: ${debs[*]}"
deb=${debs[0]}

# lintian finds neither an error nor a warning.
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || {
  grep -v '^running with root privileges' "$work/lintian.log"; fail "lintian finds errors or warnings in the package"; }
# No maintainer scripts: the package has nothing to do on install or removal
# (its module is no library of the system's: no ldconfig), and dpkg keeps a
# removed package that has a postrm until it is purged.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '(^|/)(pre|post)(inst|rm)$' || true)
[ -z "$scripts" ] || fail "the package has maintainer scripts: $scripts"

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
module="$root/usr/lib/corvanta/modules/libcorvanta-xdg-activation.so"
[ -f "$module" ] || fail "the Wayland module is not in the program's modules folder"
for f in "$program" "$module"; do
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

# Installed and removed by dpkg, in a root with a package database of its own
# (the system's is not touched): dpkg -L lists what the package holds and
# nothing else, and removal leaves neither a file nor the package behind (no
# "rc" state waiting for a purge). dpkg installs as root only.
if [ "$(id -u)" -eq 0 ]; then
  sandbox="$work/dpkg-root"
  mkdir -p "$sandbox/var/lib/dpkg/info" "$sandbox/var/lib/dpkg/updates"
  : >"$sandbox/var/lib/dpkg/status"
  in_sandbox() { dpkg --root="$sandbox" --log=/dev/null --force-depends "$@" >>"$work/dpkg.log" 2>&1 ||
                   { cat "$work/dpkg.log"; fail "dpkg $1 failed in a scratch root"; }; }
  in_sandbox -i "$deb"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||; s|/$||' | grep . | sort >"$work/held"
  dpkg-query --root="$sandbox" -L corvanta | grep -vx '/\.' | sort >"$work/listed"
  diff "$work/held" "$work/listed" >"$work/owned.diff" ||
    { cat "$work/owned.diff"; fail "dpkg -L does not list what the package holds (< held, > listed)"; }
  in_sandbox -r corvanta
  state=$(dpkg-query --root="$sandbox" -W -f='${db:Status-Abbrev}' corvanta 2>/dev/null || true)
  [ -z "${state// /}" ] || [ "${state:1:1}" = n ] || fail "after removal the package stays in state '$state'"
  left=$(cd "$sandbox" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
  [ -z "$left" ] || fail "removal left files behind: $left"
fi

# As an unprivileged user, for whom the program's folder is not writable, as
# when root installed the package: as root, nobody; else the caller, with the
# folder made read-only. What it runs dies with this script, even when the
# script is killed outright.
home="$work/home"
runtime="$work/runtime"
mkdir -p "$home" "$runtime"
chmod a-w "$root/usr/lib/corvanta"
as_user=(setpriv --pdeathsig KILL)
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$home" "$runtime"
  # In the same call: a change of user would clear the death signal.
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --pdeathsig KILL)
fi
chmod 700 "$runtime"
! "${as_user[@]}" test -w "$root/usr/lib/corvanta" || fail "the user can write to the program's folder"
# No XDG_DATA_HOME: the list goes to ~/.local/share/corvanta/.
user_env=(env -i HOME="$home" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin)
data="$home/.local/share/corvanta"
"${as_user[@]}" "${user_env[@]}" QT_QPA_PLATFORM=offscreen "$root/usr/bin/corvanta" --help | head -1 |
  grep -q '^Uso: corvanta ' || fail "the packaged command's --help does not name corvanta"

# A private X server with a window manager, where keys reach the window as
# from a keyboard. The server picks a free display itself and names it once it
# takes connections, so that no other server can be mistaken for ours; it must
# not reset when a probe below disconnects. It lets any local client in (-ac),
# so that the user's player can connect: it listens on no network and lives
# only as long as this check.
: >"$work/display"
setpriv --pdeathsig KILL Xvfb -displayfd 3 -ac -noreset -screen 0 1280x800x24 -nolisten tcp \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
started+=($!)
xvfb=$!
until read -r number <"$work/display"; do
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
  sleep 0.05
done
display=":$number"
# The window manager has a home of its own, to write nothing into the caller's.
mkdir "$work/wm"
setpriv --pdeathsig KILL env -i HOME="$work/wm" DISPLAY="$display" PATH=/usr/bin:/bin openbox \
  >"$work/openbox.log" 2>&1 &
started+=($!)
wm=$!
until DISPLAY="$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  kill -0 "$wm" 2>/dev/null || { cat "$work/openbox.log"; fail "openbox did not start"; }
  sleep 0.05
done
xdo() { DISPLAY="$display" xdotool "$@"; }
# The player's visible windows: its main window and its boxes bear its name.
windows() { xdo search --onlyvisible --name '^Corvanta$' 2>/dev/null || true; }
active() { xdo getactivewindow 2>/dev/null || true; }
alive() { kill -0 "$player" 2>/dev/null || { cat "$work/player.log"; fail "the packaged program ended $1"; }; }
# Waits until the main window is the player's only one, and has the keyboard.
main_alone() {
  until [ -n "$main" ] && [ "$(windows)" = "$main" ] && [ "$(active)" = "$main" ]; do alive "$1"; sleep 0.05; done
}
# Waits until a box of the player's is up and has the keyboard.
box_up() {
  local box=""
  until [ -n "$box" ] && [ "$(active)" = "$box" ]; do
    alive "$1"
    sleep 0.05
    box=$(windows | grep -vx "$main" || true)
  done
}

user_x=("${as_user[@]}" "${user_env[@]}" DISPLAY="$display" QT_QPA_PLATFORM=xcb)
socket="$runtime/corvanta-$(printf '%s' "$root/usr/lib/corvanta/" | sha256sum | cut -c1-16).socket"
"${user_x[@]}" "$root/usr/bin/corvanta" >"$work/player.log" 2>&1 &
started+=($!)
player=$!
until [ -S "$socket" ]; do
  alive "before it listened for other starts"
  sleep 0.05
done
main=""
until [ -n "$main" ]; do alive "before its window came up"; sleep 0.05; main=$(windows); done
main_alone "before its window had the keyboard"
status=0
"${user_x[@]}" "$root/usr/bin/corvanta" "$home/song.mp3" >"$work/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/second.log"; fail "a second start did not hand its file over (exit $status)"; }
# The handed file is played at once; it is not there (nor is a sound server),
# so a box says so. Enter takes its only button, OK.
box_up "with the handed file, before its error box came up"
xdo key Return
main_alone "while its error box closed"

# The exit button's key; its question is answered with Enter, which takes the
# default button, "Sim". The list is saved and the player ends.
xdo key ctrl+q
box_up "before it asked whether to leave"
xdo key Return
status=0
wait "$player" || status=$?
unset 'started[-1]' # ended and waited for: not to be signalled again
[ "$status" -eq 0 ] || { cat "$work/player.log"; fail "the player ended with status $status after \"Sim\""; }
# Its folder is not the user's, so the list went to the data folder.
[ ! -e "$root/usr/lib/corvanta/Lista.txt" ] || fail "the list was written beside the executable"
[ -f "$data/Lista.txt" ] || fail "no Lista.txt in the user's data folder: $(find "$home" -name Lista.txt)"
printf '%s\r\n' "$home/song.mp3" | cmp -s - "$data/Lista.txt" ||
  fail "the saved list is not the handed file: $(od -c "$data/Lista.txt" | head -5)"
# The X server and its window manager are not needed any more.
end_started

# Under Wayland the program loads its module from its own modules folder in the
# package and tells the compositor its application id. Wait until both are
# seen (or the program ends), then end it.
status=0
"$wayland_check" bash -c '
  WAYLAND_DEBUG=client LD_DEBUG=files "$1" >"$2" 2>&1 &
  program=$!
  until grep -q "set_app_id(" "$2" && grep -q "calling init: $3" "$2"; do
    kill -0 "$program" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$program" 2>/dev/null
  wait "$program" 2>/dev/null
  exit 0' wayland-run "$root/usr/bin/corvanta" "$work/wayland.log" "$module" ||
  status=$?
[ "$status" -eq 77 ] && { echo "SKIPPED: no Wayland compositor here (the rest passed)"; exit 77; }
[ "$status" -eq 0 ] || fail "the Wayland run failed (exit $status)"
grep -q "calling init: $module" "$work/wayland.log" ||
  { grep -v 'LD_DEBUG\|^ *[0-9]*:' "$work/wayland.log" | tail -20; fail "the packaged program did not load its Wayland module"; }
app_id=$(grep -o 'set_app_id("[^"]*")' "$work/wayland.log" | tail -1)
[ "$app_id" = "set_app_id(\"$id\")" ] || fail "the Wayland app id is not the menu entry's ($app_id)"
echo "package check passed"
