#!/usr/bin/env bash
# A second start given a launcher's activation token brings the minimised
# player to the front, under a headless mutter with Xwayland (run by
# wayland_check.sh --with-x11): the window probe is the running player of the
# program's folder and minimises its window; the stand-in launcher announces a
# start; the program started with the launcher's token in XDG_ACTIVATION_TOKEN
# hands it over; the probe ends once the compositor has made its window the
# active one again.
# Usage: raise_check.sh WINDOW_PROBE LAUNCHER_PROBE PROGRAM
set -uo pipefail
probe=$1
launcher_probe=$2
program=$3
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*"; for f in "$work"/*.log; do echo "--- $f"; tail -15 "$f"; done; exit 1; }
# Waits until the file holds a line matching the pattern, while the process lives.
wait_for_line() {
  until grep -q "$2" "$1"; do
    kill -0 "$3" 2>/dev/null || grep -q "$2" "$1" || fail "$(basename "$1" .log) ended before \"$2\""
    sleep 0.05
  done
}

folder="$(dirname "$(readlink -f "$program")")/"
# The window is frameless; with no decoration asked for, Qt's Wayland plugin
# does not set up Mesa's EGL, which under a compositor with Xwayland keeps a
# block of its driver's that the leak checker reports.
QT_WAYLAND_DISABLE_WINDOWDECORATION=1 "$probe" --hand-over "$folder" >"$work/player.log" 2>"$work/player-errors.log" &
player=$!
pids+=("$player")
wait_for_line "$work/player.log" '^minimised$' "$player"

token=$("$launcher_probe") || fail "the launcher could not announce the start"
XDG_ACTIVATION_TOKEN="$token" "$program" >"$work/start.log" 2>&1 || fail "the second start failed"
wait "$player" || fail "the player probe failed"
grep -qx raised "$work/player.log" || fail "the window was not raised"
echo "raised with the launcher's token $token"
