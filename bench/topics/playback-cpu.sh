# CPU cost of playing with the player's TMediaPlayer alone (bench/playback_driver.cpp)
# against mpg123, per file and run, and start to first sound on the monitor.
need mpg123 time bc
layers_build; probe_build; start_sound; driver playback_driver
runs=${rounds:-3}
for f in cbr192 vbr-v2; do [ -f "$work/$f.mp3" ] || music "$work/$f.mp3" 20 $([ $f = cbr192 ] && echo -b 192 || echo -V2); done
cpu_of() { /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null; awk '{ printf "%.3f", $1 + $2 }' "$work/time"; }
printf "%-12s %5s %14s %14s %7s\n" file run "mpg123 cpu s" "player cpu s" ratio
for f in cbr192 vbr-v2; do
  tr=0 to=0
  for i in $(seq 1 "$runs"); do
    ref=$(cpu_of mpg123 -q -o pulse "$work/$f.mp3"); our=$(cpu_of "$work/playback_driver" "$work/$f.mp3")
    printf "%-12s %5s %14s %14s %7.2f\n" $f $i $ref $our "$(calc "$our / $ref" 2)"
    tr=$(calc "$tr + $ref") to=$(calc "$to + $our")
  done
  printf "%-12s %5s %14.3f %14.3f %7.2f\n" $f all $tr $to "$(calc "$to / $tr" 2)"
done
# From the start of a command to its first sound on the monitor, a stream of
# zeros keeping the sink running (it settles on a short latency after a while).
latency_of() {
  zeros on; record_start "$work/rec.raw"; sleep 3
  local at; at=$(date +%s%N); "$@" >/dev/null; sleep 0.3; record_stop; zeros off
  "$probe" first-sound "$work/rec.raw" "$at" "$(date +%s%N)" | awk '{ print ($1 == "-") ? "-" : int($1) }'
}
echo; echo "start to first sound on the monitor (ms; the null sink mixes ahead, so this is"
echo "when the server first mixed the sound):"
printf "  mpg123 -o pulse: %s\n" "$(latency_of mpg123 -q -o pulse "$work/cbr192.mp3")"
printf "  TMediaPlayer:    %s\n" "$(latency_of "$work/playback_driver" "$work/cbr192.mp3")"
