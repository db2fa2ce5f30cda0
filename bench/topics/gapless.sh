# What a player adds where one track ends and the next begins on its own: one
# steady 1764 Hz sine cut in two at a zero crossing (A and B, whole periods,
# each with its LAME tag), played A -> B and A -> A by the player and by mpg123
# (the gapless reference), recorded on a sink that does not rewind. Figures:
# the silence at the join and the largest step there against the largest
# inside the tones (1.0: no click).
need mpg123
player_build; probe_build; start_desktop; start_bus; start_sound
R=${rounds:-3} rate=44100
half=$(awk -v s="${seconds:-2.25}" -v r=$rate 'BEGIN { printf "%d", int(s * r / 25 + 0.5) * 25 }')
# A sink of its own that does not rewind: a sink that rewinds to mix a new
# stream in at once loses the stream's first milliseconds on its monitor.
pactl load-module module-null-sink sink_name=gapless_null rate=$rate channels=2 norewinds=1 >/dev/null
pactl set-default-sink gapless_null
sink=gapless_null; zeros on
say "making the tones"
sox -D -r $rate -c 2 -n -b 16 "$work/tone.wav" synth $((2 * half))s sine 1764 gain -6
sox -D "$work/tone.wav" "$work/A.wav" trim 0 ${half}s; sox -D "$work/tone.wav" "$work/B.wav" trim ${half}s
for f in A B; do lame --quiet -b 320 "$work/$f.wav" "$work/$f.mp3"; done
printf '%s\r\n' "$work/A.mp3" "$work/B.mp3" >"$work/AB.txt"; printf '%s\r\n' "$work/A.mp3" >"$work/A.txt"
# The files' own joins, decoded straight to a file between half-seconds of silence.
floor() { { head -c 88200 /dev/zero; mpg123 -q -e s16 -r $rate -s "$@"; head -c 88200 /dev/zero; } >"$work/dec.raw"
          "$probe" join "$work/dec.raw" $rate $half $half || echo "- - - - -"; }
read -r fs _ _ fr _ <<<"$(floor "$work/A.mp3" "$work/B.mp3")"; read -r gs _ _ gr _ <<<"$(floor "$work/A.mp3" "$work/A.mp3")"

# await_join: the recording until it holds A, the join and all of B (30 s at most).
await_join() {
  local status out since=$SECONDS
  figures="-"
  while (( SECONDS - since < 30 )); do
    status=0; out=$("$probe" join "$work/rec.raw" $rate $half $half 2>"$work/join.err") || status=$?
    case $status in 0) figures=$out; return ;; 3) sleep 0.1 ;; *) say "  $(cat "$work/join.err")"; return ;; esac
  done
  say "  no join within 30 s"
}
measure_corvanta() {
  record_start "$work/rec.raw"
  open_player "$1" && mpris_call Play && await_join || figures="-"
  end_player "$pid"; record_stop
}
measure_mpg123() {
  record_start "$work/rec.raw"
  mpg123 -q -o pulse "$@" </dev/null >/dev/null 2>&1 & local m=$!
  await_join; wait $m 2>/dev/null || true; record_stop
}
subjects=("Corvanta, list A B: advance A -> B" "mpg123 -o pulse A B" "Corvanta, list A alone: wrap A -> A" "mpg123 -o pulse A A")
runs=("measure_corvanta $work/AB.txt" "measure_mpg123 $work/A.mp3 $work/B.mp3" "measure_corvanta $work/A.txt" "measure_mpg123 $work/A.mp3 $work/A.mp3")
declare -a results   # per subject: "SILENCE RATIO HEARD_A;" a round
for r in $(seq 1 "$R"); do
  for i in 0 1 2 3; do
    say "round $r/$R: ${subjects[i]}"; ${runs[i]}
    if [ "$figures" = - ]; then results[i]+="- - -;"; continue; fi
    read -r silence at_join inside q heard <<<"$figures"
    say "  silence $silence ms, step at the join $at_join / inside $inside = $q, A heard for $heard ms"
    results[i]+="$silence $q $heard;"
  done
done
pactl set-default-sink corvanta_null; sink=corvanta_null

field() { tr ';' '\n' | awk -v c="$1" 'NF { print $c }' | median; }
line4() { printf '%-36s | %-30s | %-42s | %-26s | %s\n' "$@"; }
echo; line4 subject "added silence at the join (ms)" "largest jump at join / largest jump inside" target "met?"; line 152
for i in 0 1 2 3; do
  s=$(field 1 <<<"${results[i]}") q=$(field 2 <<<"${results[i]}")
  line4 "${subjects[i]}" "$s" "$q" "0 ms (<= 1), 1.0 (<= 1.1)" "$(met "$s <= 1 && $q <= 1.1")"
done
echo; echo "Each round, subject: silence ms / jump ratio / A heard for ms (of $(calc "$half * 1000 / $rate" 1))"
for i in 0 1 2 3; do
  printf '  %-36s %s\n' "${subjects[i]}" "$(tr ';' '\n' <<<"${results[i]}" | awk 'NF { printf "%s%s / %s / %s", sep, $1, $2, $3; sep = ";  " }')"
done
echo; echo "The files' own joins, decoded by mpg123 straight to a file: A B $fs ms, $fr; A A $gs ms, $gr."
echo "Tones: 1764 Hz, 2 x $(calc "$half / $rate" 2) s, 320 kbit/s. Silence: frames under 3% of the tone's amplitude,"
echo "two or more in a row, to a frame (0.02 ms); met at <= 1 ms. Jump: the larger channel's step within 50 ms"
echo "of the join against the largest in the tones, 100 ms from their ends; met at <= 1.1. Medians of $R round(s)."
