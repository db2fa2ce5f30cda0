# Tracks one after another in one run of sound, as a list plays them, against
# mpg123 playing the same files in a row: the longest silence heard across all
# joins, for eight 0.4 s tracks, a 0.1 s track between two, and a change of
# rate (48 kHz after 44.1 kHz) and of channels (mono after stereo). Then, with
# the player alone (bench/join_driver.cpp): how late, by the server's clock,
# the player says that the sound crossed into the next track (the window's
# steps follow at once), and a seek's time to the first sound at the new place.
need mpg123
player_build; layers_build; probe_build; start_desktop; start_bus; start_sound; zeros on
driver join_driver
R=${rounds:-3} rec=$work/rec.raw
tone() { # tone NAME HZ SECONDS [RATE] [CHANNELS]
  sox -n -r "${4:-44100}" -c "${5:-2}" -b 16 "$work/$1.wav" synth "$3" sine "$2" gain -6
  lame --quiet -b 128 "$work/$1.wav" "$work/$1.mp3"
}
for i in 1 2 3 4 5 6 7 8; do tone short$i $((300 + 60 * i)) 0.4; done
tone long1 440 0.7; tone tenth 660 0.1; tone long2 550 0.7
tone base 440 0.7; tone rate48 660 0.7 48000; tone mono 660 0.7 44100 1
cases=("eight 0.4 s tracks:short1 short2 short3 short4 short5 short6 short7 short8"
       "0.1 s between two:long1 tenth long2" "48 kHz after 44.1 kHz:base rate48" "mono after stereo:base mono")
line4() { printf '%-26s | %-28s | %-28s | %s\n' "$@"; }
results=()
for c in "${cases[@]}"; do
  name=${c%%:*} files=() secs=0
  for f in ${c#*:}; do files+=("$work/$f.mp3"); secs=$(calc "$secs + $(soxi -D "$work/$f.wav")"); done
  printf '%s\r\n' "${files[@]}" >"$work/list.txt"
  ours=() ref=()
  for r in $(seq 1 "$R"); do
    say "$name, round $r/$R"
    open_player "$work/list.txt" joins || continue
    record_start "$rec"; mpris_call Play
    sleep "$(calc "$secs + 0.15" 2)"   # every track once, not the wrap back to the first
    record_stop; end_player "$pid"
    ours+=("$("$probe" gaps "$rec" 44100 | awk '{ print $1 }')")
    record_start "$rec"; mpg123 -q -o pulse "${files[@]}" >/dev/null 2>&1; sleep 0.2; record_stop
    ref+=("$("$probe" gaps "$rec" 44100 | awk '{ print $1 }')")
    say "  longest silence: Corvanta ${ours[-1]} ms, mpg123 ${ref[-1]} ms"
  done
  results+=("$(line4 "$name" "$(med "${ours[*]}")" "$(med "${ref[*]}")" "$(case $name in *after*) echo "<= 50 ms" ;; *) echo "0 ms" ;; esac)")")
done
echo; line4 "tracks" "Corvanta: longest silence ms" "mpg123 in a row: ms" target; line 100
printf '%s\n' "${results[@]}"
echo "(a silence is 2 ms or more under the sound threshold; medians of $R rounds)"

tone seekme 440 20
echo; say "the player's word of a join, and seeks"
"$work/join_driver" "$work/short1.mp3" "$work/short2.mp3" "$work/short3.mp3" "$work/short4.mp3" "$work/short5.mp3" \
  "$work/short6.mp3" "$work/short7.mp3" "$work/short8.mp3" | tail -1 | sed 's/^/word of a join: /'
"$work/join_driver" --seek "$work/seekme.mp3" | tail -1 | sed 's/^/seek, by the server clock: /'
# By the monitor: a file silent up to 10 s, a seek to 10 s from its first second.
sox -n -r 44100 -c 2 -b 16 "$work/quiet.wav" trim 0 10; sox -n -r 44100 -c 2 -b 16 "$work/loud.wav" synth 5 sine 440 gain -6
sox "$work/quiet.wav" "$work/loud.wav" "$work/seek.wav"; lame --quiet -b 192 "$work/seek.wav" "$work/seek.mp3"
heardAfter=()
for r in $(seq 1 "$R"); do
  record_start "$rec"
  at=$("$work/join_driver" --seek-once "$work/seek.mp3" 10000 | head -1)
  record_stop
  heardAfter+=("$("$probe" first-sound "$rec" "$at" "$(date +%s%N)" | awk '{ print ($1 == "-") ? "-" : int($1) }')")
done
echo "seek to the first sound at the new place on the monitor: $(med "${heardAfter[*]}") ms (runs: ${heardAfter[*]})"
