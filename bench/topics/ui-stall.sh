# How long TMediaPlayer and the output volume hold up the UI thread
# (bench/stall_driver.cpp, a 10 ms tick that reads Position, Length and the
# volume, the commands between ticks): a 3-hour file, a frozen server, slow
# reads, and 100 track changes onto a file whose every open, stat and read
# takes 3 s (bench/slow_read.c). Worst of the runs, beside the figures from
# before the playback engine was rebuilt.
need bc
layers_build; start_sound; driver stall_driver
gcc -O2 -Wall -Wextra -shared -fPIC bench/slow_read.c -o "$work/slow_read.so" -ldl
runs=${rounds:-3}
music "$work/minute.mp3" 60 -b 192
for _ in $(seq 180); do cat "$work/minute.mp3"; done >"$work/three-hours.mp3"
mkdir -p "$work/slow"; cp "$work/minute.mp3" "$work/slow/minute.mp3"
slow=(env SLOW_READ_MATCH="$work/slow/" LD_PRELOAD="$work/slow_read.so")
very_slow=("${slow[@]}" SLOW_READ_MS=3000 SLOW_OPEN_MS=3000)
stall_row() { # stall_row LABEL BEFORE RUNS CMD...: the worst gap and slowest call of RUNS runs
  local label=$1 before=$2 n=$3 gap=-1 call=-1 name="" g c m; shift 3
  for _ in $(seq 1 "$n"); do
    read -r g c m < <("$@" 2>/dev/null)
    [ "$(echo "$g > $gap" | bc -l)" = 1 ] && gap=$g
    [ "$(echo "$c > $call" | bc -l)" = 1 ] && { call=$c; name=$m; }
  done
  printf "%-44s | %-16s | %-16s | %-8s | %s\n" "$label" "$gap" "$call ($name)" "<= 16" "$before"
}
printf "%-44s | %-16s | %-16s | %-8s | %s\n" case "longest gap, ms" "slowest call, ms" target "before the rebuilt engine"
stall_row "nothing open (the machine's own noise)" - "$runs" "$work/stall_driver" idle - 3
stall_row "Open + Play, 3 h at 192 kbit/s" "4.0 s" "$runs" "$work/stall_driver" open-play "$work/three-hours.mp3" 3
stall_row "Stop/Play/Pause/Close/Open, server frozen" "Open 5 s, Stop 1 s" "$runs" "$work/stall_driver" frozen "$work/minute.mp3" "$pulse_pid"
kill -CONT "$pulse_pid"   # should the driver have left it frozen
stall_row "Open + Play, every read 20 ms" "5.1 s" "$runs" "${slow[@]}" "$work/stall_driver" open-play "$work/slow/minute.mp3" 3
stall_row "Open + Play, every open/stat/read 3 s" "Open 3 s (the open on this thread)" 1 "${very_slow[@]}" "$work/stall_driver" open-play "$work/slow/minute.mp3" 1
read -r g c n t < <("${very_slow[@]}" "$work/stall_driver" changes "$work/slow/minute.mp3" 100 2>/dev/null)
printf "%-44s | %-16s | %-16s | %-8s | %s\n" "100 track changes onto it" "$g" "$c ($n)" "<= 16" "Open 3 s each"
printf "%-44s | %-16s | %-16s | %-8s | %s\n" "  threads left behind by them" "$t" "" "<= 4" "one per change"
echo; echo "gap: the longest time between two 10 ms ticks of the driver's main thread, beyond the 10 ms;"
echo "call: the slowest single call of TMediaPlayer or the output volume. Worst of $runs runs each."
