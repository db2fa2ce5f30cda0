# What every bench topic sets up, sourced by bench/run: packages, builds, a
# private desktop (Xvfb with openbox), bus and sound server with its monitor
# recorder, the CPU and wakeup sampler, the player's copies, rounds and medians.
# Everything started is ended with the run.

say() { echo "[bench${topic:+ $topic}] $*" >&2; }
have() { command -v "$1" >/dev/null; }

# need [--optional] PACKAGE...: installs what is missing; an optional package
# (a reference player) may fail to install, and its figures then show "-".
need() {
  local optional=0 missing=() p
  [ "$1" = --optional ] && { optional=1; shift; }
  for p in "$@"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p"); done
  [ ${#missing[@]} -gt 0 ] || return 0
  say "installing: ${missing[*]}"
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  local apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends)
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq || true
  "${apt[@]}" install "${missing[@]}" >/dev/null 2>&1 && return 0
  for p in "${missing[@]}"; do
    "${apt[@]}" install "$p" >/dev/null 2>&1 || { [ $optional -eq 1 ] && say "could not install $p" || exit 1; }
  done
}

# ---------------------------------------------------------------- processes
work=$(mktemp -d /tmp/corvanta-bench.XXXXXX)
started=()   # ended at exit, last first
servers=()   # the desktop, bus and sound server, ended after them
stop_pid() { # stop_pid PID [SIGNAL]: ends it and waits until it is gone (a zombie counts)
  local p=$1
  [ -n "$p" ] && kill -"${2:-TERM}" "$p" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    { kill -0 "$p" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null; } || return 0
    sleep 0.05
  done
  kill -KILL "$p" 2>/dev/null || true
}
forget() { local keep=() p; for p in "${started[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done; started=("${keep[@]}"); }
end_all() {
  set +e
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill -KILL "${started[i]}" 2>/dev/null; done
  for ((i = ${#servers[@]} - 1; i >= 0; i--)); do stop_pid "${servers[i]}"; done
  rm -rf "$work"
}
trap end_all EXIT
trap 'exit 130' INT TERM
# wait_for WHAT COMMAND...: until COMMAND succeeds; its status 2 means never.
# The limit only keeps a player that never gets there (a box, a hang) from
# hanging the run too.
wait_for() {
  local what=$1 since=$SECONDS; shift
  until "$@"; do
    [ $? -ne 2 ] || { say "no $what: the player has ended"; return 1; }
    (( SECONDS - since <= 30 )) || { say "gave up waiting for $what"; return 1; }
    sleep 0.02
  done
}
alive() { kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

# ---------------------------------------------------------------- builds
# The player in Release in build-bench/ (never build/), or the one given with --exe.
player_build() {
  [ -z "${exe:-}" ] || return 0
  say "building the player (Release, build-bench/)"
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANTA_TESTS=OFF >/dev/null
  cmake --build build-bench -j"$(nproc)" --target Corvanta >/dev/null
  exe=$PWD/build-bench/Corvanta
}
# The layers' libraries of build/ (the tree scripts/setup --test makes), up to date.
layers_build() {
  [ -f build/CMakeCache.txt ] || { echo "configure build/ first (scripts/setup --test)" >&2; exit 1; }
  cmake --build build -j"$(nproc)" --target corvanta_app >/dev/null
}
layers=(build/libcorvanta_app.a build/desktop/libcorvanta_desktop.a build/widgets/libcorvanta_widgets.a
        build/audio/libcorvanta_audio.a build/files/libcorvanta_files.a)
# driver NAME [SOURCES...]: bench/NAME.cpp linked with the layers, into $work/NAME.
driver() {
  local name=$1; shift
  g++ -std=c++20 -O2 -Wall -Wextra -fPIC -Isrc -Idesktop -Iwidgets -Iaudio -Ifiles -Itests/support -Ibuild/corvanta_app_autogen/include \
    "bench/$name.cpp" "$@" "${layers[@]}" \
    $(pkg-config --cflags --libs Qt6Widgets Qt6DBus libmpg123 libpulse libjpeg) -pthread -o "$work/$name"
}
probe_build() {
  need gcc pkg-config libx11-dev libxtst-dev libxdamage-dev libdbus-1-dev
  [ -x "$work/probe" ] || gcc -std=c11 -O2 -Wall -Wextra $(pkg-config --cflags dbus-1) bench/probe.c -o "$work/probe" \
    $(pkg-config --libs dbus-1) -lX11 -lXtst -lXdamage
  probe=$work/probe
}

# ---------------------------------------------------------------- desktop, bus, sound
# An X server that picks a free display itself, with openbox (which maximises
# the player's window on its first activation).
start_desktop() {
  [ -z "${DISPLAY_UP:-}" ] || return 0; DISPLAY_UP=1
  need xvfb openbox x11-utils
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  servers+=($!)
  until read -r n <"$work/display" 2>/dev/null; do sleep 0.05; done
  export DISPLAY=":$n" QT_QPA_PLATFORM=xcb
  mkdir -p "$work/wm"
  HOME=$work/wm openbox >/dev/null 2>&1 &
  servers+=($!)
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do sleep 0.05; done
}
start_bus() {
  [ -z "${BUS_UP:-}" ] || return 0; BUS_UP=1
  need dbus-daemon dbus-bin
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$work/bus")
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  servers+=("$(sed -n 2p <<<"$out")")
}
# The private server of scripts/pulse-server with its null sink, and the stream
# of zeros that keeps the sink running (zeros off: the server paces itself by
# the players' streams alone).
start_sound() {
  [ -z "${pulse_pid:-}" ] || return 0
  need pulseaudio pulseaudio-utils lame sox
  pulse_pid=$(scripts/pulse-server start "$work/pulse")
  servers+=("$pulse_pid")
  export PULSE_SERVER="unix:$work/pulse/native" XDG_RUNTIME_DIR=$work/runtime
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  sink=corvanta_null
  say "X on ${DISPLAY:-none}, sound server $PULSE_SERVER"
}
# streams: "PID NAME CORKED" of each stream in the server.
streams() {
  pactl list sink-inputs 2>/dev/null | awk '
    function out() { if (pid != "") print pid, name, corked; pid = "" }
    /^Sink Input #/ { out() } /^[ \t]*Corked:/ { corked = $2 }
    /application.process.id = / { pid = $3; gsub(/"/, "", pid) }
    /application.name = / { name = $3; gsub(/"/, "", name) }
    END { out() }'
}
zeros() {
  local p _
  if [ "$1" = off ]; then
    while read -r p _; do stop_pid "$p"; forget "$p"; done < <(streams | awk '$2 == "pacat"')
  elif ! streams | grep -q ' pacat '; then
    pacat --raw --latency-msec=20 -d "$sink" /dev/zero </dev/null >/dev/null 2>&1 &
    started+=($!)
    disown $!
  fi
}
stream_running() { alive "$1" || return 2; streams | awk -v p="$1" '$1 == p && $3 == "no" { f = 1 } END { exit !f }'; }
stream_gone() { ! streams | awk -v p="$1" '$1 == p { f = 1 } END { exit !f }'; }
end_player() { stop_pid "$1" KILL; forget "$1"; wait_for "the end of $1's stream" stream_gone "$1" || true; }

# The sink's monitor recorded by the probe, which stamps each block as it
# arrives: FILE, FILE.reads and FILE.events ("sound NS", "silence NS", "end NS").
record_start() {
  rm -f "$1" "$1.reads" "$work/fifo"; : >"$1.events"
  mkfifo "$work/fifo"
  "$probe" record "$1" "$1.events" <"$work/fifo" &
  recorder=$!
  parec --raw --format=s16le --rate=44100 --channels=2 --latency-msec=10 -d "$sink.monitor" >"$work/fifo" &
  recording=$!
  started+=("$recorder" "$recording")
  wait_for "the recording" test -s "$1.reads"
}
record_stop() { stop_pid "$recording"; wait "$recorder" 2>/dev/null || true; forget "$recording"; forget "$recorder"; }
heard() { [ "$(grep -c "^$2 " "$1.events")" -ge "$3" ]; }   # heard FILE sound|silence N

# ---------------------------------------------------------------- the player
# player_copy NAME LIST: the player in a folder of its own, its modules and a
# list beside it; prints the executable.
player_copy() {
  local dir=$work/app-$1
  mkdir -p "$dir"
  cp "$exe" "$dir/Corvanta"
  find "$(dirname "$exe")" -maxdepth 1 -name '*.so' -exec cp {} "$dir/" \;
  cp "$2" "$dir/Lista.txt"
  echo "$dir/Corvanta"
}
# launch NAME CMD...: sets start_ms (to a viewable window, "-" if none) and pid.
launch() {
  local name=$1 out; shift
  out=$("$probe" launch "$name" 20000 -- "$@") || true
  start_ms=${out% *} pid=${out#* }
  started+=("$pid")
}
maximised() { "$probe" geometry Corvanta 1280 800 10000 >/dev/null || say "the window was not maximised"; }
# The MPRIS name a process owns, in $mpris.
mpris_of() {
  local name
  for name in $(dbus-send --print-reply=literal --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames 2>/dev/null |
                tr -s ' ' '\n' | grep '^org\.mpris\.MediaPlayer2\.corvanta'); do
    [ "$(dbus-send --print-reply=literal --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetConnectionUnixProcessID \
         "string:$name" 2>/dev/null | awk '{ print $NF }')" = "$1" ] && { mpris=$name; return 0; }
  done
  alive "$1" || return 2
  return 1
}
# open_player LIST: the player's window up and its MPRIS name on the bus, not playing; sets pid.
open_player() {
  launch Corvanta "$(player_copy "${2:-player}" "$1")"
  [ "$start_ms" != "-" ] || { say "Corvanta showed no window"; return 1; }
  maximised
  wait_for "Corvanta's MPRIS name" mpris_of "$pid"
}
calls=()
mpris_call() { local at; at=$("$probe" call "$mpris" "$1") && calls+=("$at"); }

# ---------------------------------------------------------------- the CPU and wakeup sampler
# sample NAME SECONDS PID...: snapshots of the processes S seconds apart into $work/NAME.{1,2}.
sample() {
  local name=$1 s=$2; shift 2
  "$probe" snapshot "$@" >"$work/$name.1"; sleep "$s"; "$probe" snapshot "$@" >"$work/$name.2"
}
# totals NAME PID SECONDS: "CPU_MS WAKEUPS_PER_S STAT_MS ENDED" of one process in a
# sample, scaled to exactly S seconds; a thread that ended inside it is lost
# to schedstat (ENDED counts them; stat's utime+stime keeps them).
totals() {
  awk -v pid="$2" -v s="$3" -v tick="$(getconf CLK_TCK)" '
    FNR == 1 { file++ }
    $1 == "proc" && $2 == pid { at[file] = $3; ticks[file] = $4 }
    $1 == "task" && $2 == pid { ns[file, $3] = $4; vol[file, $3] = $5; seen[file, $3] = 1; tids[$3] = 1 }
    END {
      scale = s * 1e9 / (at[2] - at[1])
      for (t in tids) if (seen[2, t]) { cpu += ns[2, t] - ns[1, t]; wake += vol[2, t] - vol[1, t] } else ended++
      printf "%.1f %.2f %.0f %d\n", cpu / 1e6 * scale, wake * scale / s, (ticks[2] - ticks[1]) * 1000 / tick * scale, ended
    }' "$work/$1.1" "$work/$1.2"
}
# threads NAME PID SECONDS: "COUNT CPU_MS WAKEUPS_PER_S NAME" a thread name; the
# main thread apart, threads left with the process's own name as "(unnamed)".
threads() {
  awk -v pid="$2" -v s="$3" '
    FNR == 1 { file++ }
    $1 == "proc" && $2 == pid { at[file] = $3 }
    $1 == "task" && $2 == pid {
      n = $6; for (i = 7; i <= NF; i++) n = n " " $i
      if ($3 == pid) { main = n; n = n " (main)" }
      ns[file, $3] = $4; vol[file, $3] = $5; nm[$3] = n; if (file == 2) last[$3] = 1
    }
    END {
      scale = s * 1e9 / (at[2] - at[1])
      for (t in last) {
        n = (t != pid && nm[t] == main) ? main " (unnamed)" : nm[t]
        count[n]++; cpu[n] += ns[2, t] - ns[1, t]; wake[n] += vol[2, t] - vol[1, t]
      }
      for (n in count) printf "%d %.1f %.2f %s\n", count[n], cpu[n] / 1e6 * scale, wake[n] * scale / s, n
    }' "$work/$1.1" "$work/$1.2"
}
cpu_s() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($12 + $13) / t }'; }
hwm_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "-"; }

# ---------------------------------------------------------------- material
# music FILE SECONDS [LAME OPTIONS]: pink noise and a tone, 44.1 kHz stereo.
music() {
  sox -n -r 44100 -c 2 -b 16 "$work/music-$2.wav" synth "$2" pinknoise synth "$2" sine mix 440 gain -n -3
  lame --quiet "${@:3}" "$work/music-$2.wav" "$1"
}

# make_list COUNT FILE: one path a line, CR LF, as the player writes them; the
# last entry is the only one whose name starts with "Z" (for type-ahead).
make_list() {
  [ -f "$2" ] || awk -v n="$1" 'BEGIN { for (i = 1; i < n; i++)
      printf "/home/usuario/Música/Artista %04d/Álbum %02d/Faixa %07d - Canção.mp3\r\n", i % 5000, i % 17, i;
    if (n > 0) printf "/home/usuario/Música/Zé/Zz última faixa.mp3\r\n" }' >"$2"
}

# ---------------------------------------------------------------- rounds, medians, tables
nums() { tr ' ' '\n' | awk '/^-?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$/'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
med() { echo "$*" | nums | median; }
calc() { awk "BEGIN { printf \"%.${2:-3}f\", ($1) }"; }
ratio() { if [[ "$1" =~ ^[0-9.]+$ && "$2" =~ ^[0-9.]+$ ]] && [ "$(calc "$2 > 0" 0)" = 1 ]; then calc "$1 / $2" 2; else echo "-"; fi; }
met() { if [[ " $1 " =~ [[:space:]]-[[:space:]] ]]; then echo "?"; elif [ "$(calc "$1" 0)" = 1 ]; then echo "yes"; else echo "NO"; fi; }
line() { printf '%s\n' "$(printf '%.0s-' $(seq 1 "$1"))"; }
# The overview's table: "figure | Corvanta | reference | ratio | target | met?", printed by bench/run.
rows=()
row() { rows+=("$(printf '%s|%s|%s|%s|%s|%s' "$@")"); }
