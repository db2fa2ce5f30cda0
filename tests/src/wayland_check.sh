#!/usr/bin/env bash
# Runs a program under a headless Wayland compositor of its own (mutter with one
# virtual 1280x800 monitor, on a private session bus and runtime folder) with
# Qt's wayland platform, and passes on its exit status. The compositor and the
# bus end with this script, also when the program fails or this script is
# killed. Exit 77 (skipped) when no compositor can be started here.
# With --with-x11 the compositor also runs Xwayland, whose display the program
# finds in DISPLAY and XAUTHORITY.
# Usage: wayland_check.sh [--with-x11] PROGRAM [ARGS...]
set -uo pipefail
x11=(--no-x11)
if [ "${1:-}" = --with-x11 ]; then x11=(); shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--with-x11] PROGRAM [ARGS...]" >&2; exit 2; }
skip() { echo "SKIPPED: $*"; exit 77; }
command -v mutter >/dev/null || skip "mutter is not installed"
command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed"
# (A missing Qt wayland plugin is a failure, not a reason to skip: setup installs it.)

work=$(mktemp -d)
pids=()
# The last started ends first: the compositor while its bus is still there,
# so that it ends in order and takes its X displays' sockets and locks along.
cleanup() {
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 1 40); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap 'status=$?; cleanup; exit $status' EXIT
trap 'exit 130' INT TERM

export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
bus_info=$(dbus-daemon --session --fork --address="unix:path=$work/bus" --print-address=1 --print-pid=1) ||
  skip "no private session bus"
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
pids+=("$(sed -n 2p <<<"$bus_info")")

# The compositor dies with this script even when the script is killed outright.
display=corvanta-wayland-$$
deathsig=()
command -v setpriv >/dev/null && deathsig=(setpriv --pdeathsig KILL)
unset DISPLAY WAYLAND_DISPLAY
"${deathsig[@]}" mutter --headless --wayland "${x11[@]}" --virtual-monitor 1280x800 \
  --wayland-display="$display" >"$work/mutter.log" 2>&1 &
pids+=($!)
mutter_pid=$!
for _ in $(seq 1 400); do
  [ -S "$XDG_RUNTIME_DIR/$display" ] && break
  kill -0 "$mutter_pid" 2>/dev/null || break
  sleep 0.05
done
if ! [ -S "$XDG_RUNTIME_DIR/$display" ]; then
  tail -5 "$work/mutter.log"
  skip "mutter did not start a headless Wayland display here"
fi

if [ ${#x11[@]} -eq 0 ]; then
  command -v Xwayland >/dev/null || skip "Xwayland is not installed"
  # The compositor names its X display in its log, once Xwayland is up.
  for _ in $(seq 1 400); do
    grep -q 'Using public X11 display' "$work/mutter.log" && break
    kill -0 "$mutter_pid" 2>/dev/null || break
    sleep 0.05
  done
  x_display=$(grep -o 'Using public X11 display :[0-9]*' "$work/mutter.log" | grep -o ':[0-9]*$')
  [ -n "$x_display" ] || { tail -5 "$work/mutter.log"; echo "mutter started no Xwayland"; exit 1; }
  export DISPLAY="$x_display"
  XAUTHORITY=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -1)
  export XAUTHORITY
fi
export WAYLAND_DISPLAY="$display"
export QT_QPA_PLATFORM=wayland
"$@"
status=$?
kill -0 "$mutter_pid" 2>/dev/null || { echo "mutter ended during the run:"; tail -20 "$work/mutter.log"; }
exit $status
