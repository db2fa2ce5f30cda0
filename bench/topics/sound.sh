# Double-click to the first sound on the sink's monitor, against mpg123's start
# to its first sound; and the silence between two tracks on an automatic
# advance (two 2 s tones) against mpg123 A B.
need mpg123
player_build; probe_build; start_desktop; start_bus; start_sound; zeros on
runs=${rounds:-5} rec=$work/rec.raw
[ -f "$work/cbr192.mp3" ] || music "$work/cbr192.mp3" 20 -b 192
printf '%s\r\n' "$work/cbr192.mp3" >"$work/list-first.txt"
for n in 1 2; do
  sox -n -r 44100 -c 2 -b 16 "$work/tone$n.wav" synth 2 sine $((220 * (n + 1))) gain -6
  lame --quiet -b 192 "$work/tone$n.wav" "$work/tone$n.mp3"
done
printf '%s\r\n' "$work/tone1.mp3" "$work/tone2.mp3" >"$work/list-tones.txt"
# first_sound_after NS: ms from NS to the first sound recorded, or "-".
first_sound_after() { wait_for sound heard "$rec" sound 1 || true; record_stop; "$probe" first-sound "$rec" "$1" "$(date +%s%N)" || true; }
ours=() ref=()
app=$(player_copy first "$work/list-first.txt")
for r in $(seq 1 "$runs"); do
  say "play to first sound, run $r/$runs"
  launch Corvanta "$app"; maximised; sleep 1
  record_start "$rec"; ours+=("$(first_sound_after "$("$probe" click 470 136 2)")"); stop_pid $pid KILL
  sleep 0.3; record_start "$rec"
  at=$(date +%s%N); mpg123 -q -o pulse "$work/cbr192.mp3" >/dev/null 2>&1 & m=$!
  ref+=("$(first_sound_after "$at")"); stop_pid $m KILL; wait $m 2>/dev/null || true
  say "  Corvanta ${ours[-1]} ms, mpg123 ${ref[-1]} ms"; sleep 0.3
done
o=$(med "${ours[*]}") m=$(med "${ref[*]}")
row "6. play to first sound, ms (vs mpg123 -o pulse start)" "$o" "$m" "$(ratio "$o" "$m")" "<= 100 ms" "$(met "$o <= 100")"
ours=() ref=()
app=$(player_copy gap "$work/list-tones.txt")
for r in $(seq 1 $((runs < 3 ? runs : 3))); do
  say "silence between two tracks, run $r"
  launch Corvanta "$app"; maximised; sleep 1
  record_start "$rec"; sleep 0.3; "$probe" click 470 136 2 >/dev/null
  sleep 4.6   # both tones and the change between them, not the wrap back to the first
  record_stop; stop_pid $pid KILL; ours+=("$("$probe" gaps "$rec" 44100 | awk '{ print $1 }')")
  record_start "$rec"; sleep 0.3; mpg123 -q -o pulse "$work/tone1.mp3" "$work/tone2.mp3" >/dev/null 2>&1; sleep 0.2
  record_stop; ref+=("$("$probe" gaps "$rec" 44100 | awk '{ print $1 }')")
  say "  Corvanta ${ours[-1]} ms, mpg123 ${ref[-1]} ms"
done
o=$(med "${ours[*]}") m=$(med "${ref[*]}")
row "7. silence between tracks on advance, ms (vs mpg123 A B)" "$o" "$m" - "<= 500 ms tick + open" "$(met "$o <= 600")"
