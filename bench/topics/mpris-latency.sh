# How long media-control calls wait for their answer (bench/mpris_client.cpp
# against build/Corvanta on a private bus, offscreen): Play on an empty list
# (its error box stays open), Next over missing files, PlayPause with a track,
# property reads while playing and Volume writes. Median, 95th percentile and
# worst over ROUNDS calls (default 200), beside the 50 ms target.
layers_build; start_bus; start_sound
cmake --build build --target Corvanta >/dev/null
g++ -std=c++20 -O2 -Wall -Wextra -fPIC bench/mpris_client.cpp -o "$work/mpris_client" $(pkg-config --cflags --libs Qt6DBus Qt6Core)
calls_n=${rounds:-200} service=org.mpris.MediaPlayer2.corvanta
mkdir -p "$work/mpris"; cp build/Corvanta "$work/mpris/Corvanta"
music "$work/som.mp3" 10 -b 128
start_player() {
  printf '%b' "$1" >"$work/mpris/Lista.txt"
  QT_QPA_PLATFORM=offscreen "$work/mpris/Corvanta" >/dev/null 2>&1 & player=$!; started+=($player)
  wait_for "the player on the bus" mpris_of $player
}
printf '%-58s %6s %6s %9s %9s %9s %8s %5s\n' figure calls failed "median ms" "p95 ms" "max ms" target "met?"
mrow() { # LABEL, then the client's "COUNT FAILED MEDIAN P95 MAX"
  local label=$1 n failed median p95 max; read -r n failed median p95 max <<<"$2"
  printf '%-58s %6s %6s %9s %9s %9s %8s %5s\n' "$label" $n $failed $median $p95 $max "50 ms" "$(met "$max <= 50 && $failed == 0")"
}
client() { "$work/mpris_client" "$service" "$@"; }
measure() { start_player "$2"; mrow "$1" "$(client "$calls_n" "$3")"; stop_pid $player; }
measure "Play, empty list (its error box opens and stays open)" "" Play
measure "Next, three missing files (error box)" "$work/a.mp3\r\n$work/b.mp3\r\n$work/c.mp3\r\n" Next
measure "PlayPause with a track (opens the sound device, toggles)" "$work/som.mp3\r\n" PlayPause
start_player "$work/som.mp3\r\n"; client 1 Play >/dev/null
wait_for "Playing" stream_running $player
mrow "Get Metadata while playing" "$(client "$calls_n" get:Metadata)"
mrow "Get Position while playing" "$(client "$calls_n" get:Position)"
mrow "Set Volume while playing (moves the slider and the device)" "$(client "$calls_n" volume)"
stop_pid $player
