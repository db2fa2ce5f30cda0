# What the player costs while it plays, as a user runs it, beside mpg123 and
# Audacious (headless and its GTK window) on the same file and server: on-CPU
# time of all threads and of the server, wakeups; the same for a list of 30
# one-second tracks, against the one long track; and how promptly MPRIS Play,
# Pause and Stop are heard on the sink's monitor. Rounds interleave the players.
need mpg123; need --optional audacious
[ -r /proc/self/schedstat ] || { echo "the kernel keeps no schedstat (CONFIG_SCHED_INFO)" >&2; exit 1; }
player_build; probe_build; start_desktop; start_bus; start_sound
S=${seconds:-15} R=${rounds:-5}
music "$work/dc.mp3" "$(calc "$S + 5" 0)" -b 192
printf '%s\r\n' "$work/dc.mp3" >"$work/dc.txt"
music "$work/second.mp3" 1 -b 192
for i in $(seq -w 1 30); do cp "$work/second.mp3" "$work/short-$i.mp3"; printf '%s\r\n' "$work/short-$i.mp3"; done >"$work/short.txt"
# The server paces itself by its streams: no stream of zeros in the CPU windows.
zeros off
start_bg() { "$@" </dev/null >/dev/null 2>&1 & pid=$!; disown $pid; started+=($pid); wait_for "$1's stream" stream_running $pid; }
start_mpg123() { start_bg mpg123 -q -o pulse "$work/dc.mp3"; }
# Audacious from a configuration of its own, new each time.
aud_home() { rm -rf "$work/aud"; mkdir -p "$work/aud/.config"; }
aud=(env HOME="$work/aud" XDG_CONFIG_HOME="$work/aud/.config" audacious)
start_aud_headless() { have audacious && aud_home && start_bg "${aud[@]}" -H "$work/dc.mp3"; }
start_aud_window() {
  have audacious && aud_home || return 1
  launch Audacious "${aud[@]}" "$work/dc.mp3"
  [ "$start_ms" != - ] && wait_for "Audacious's stream" stream_running "$pid"
}
declare -A label=([corvanta]="Corvanta, window shown, playing" [short]="Corvanta, 30 one-second tracks" [mpg123]="mpg123 -q -o pulse FILE"
  [aud_headless]="audacious -H FILE (headless)" [aud_window]="audacious FILE (GTK window)" [idle]="Corvanta, window shown, idle")
declare -A P W SV; notes=()
window() { # window KEY: a CPU window of the player $pid and the server
  local p w st e s
  sample "$1-$r" "$S" "$pid" "$pulse_pid"
  read -r p w st e <<<"$(totals "$1-$r" "$pid" "$S")"; read -r s _ <<<"$(totals "$1-$r" "$pulse_pid" "$S")"
  P[$1]+="$p " W[$1]+="$w " SV[$1]+="$s "
  say "  ${label[$1]}: $p ms (stat $st ms), server $s ms, $w wakeups/s"
  [ "$e" = 0 ] || notes+=("${label[$1]}, round $r: $e thread(s) ended inside the window; stat's utime+stime, which keeps them, says $st ms")
  # Threads that began and ended inside the window are in neither snapshot.
  [ "$e" != 0 ] || [ "$(calc "$st > $p + 10" 0)" = 0 ] ||
    notes+=("${label[$1]}, round $r: stat's utime+stime says $st ms, more than schedstat's $p: threads that came and went inside the window")
}
first=() resume=() after_stop=() pause=() stop=() mpg_first=()
promptness() {
  local rec=$work/rec.raw ok=true t=()
  zeros on; record_start "$rec"; calls=()
  if open_player "$work/dc.txt"; then
    { mpris_call Play && wait_for sound heard "$rec" sound 1 && sleep 0.5 && mpris_call Pause && wait_for silence heard "$rec" silence 1 &&
      mpris_call Play && wait_for sound heard "$rec" sound 2 && sleep 0.5 && mpris_call Stop && wait_for silence heard "$rec" silence 2 &&
      mpris_call Play && wait_for sound heard "$rec" sound 3 && sleep 0.5 && mpris_call Stop && wait_for silence heard "$rec" silence 3; } || ok=false
  else ok=false; fi
  end_player "$pid"
  local before; before=$(grep -c '^sound ' "$rec.events" || true)
  local mpg_at="${EPOCHREALTIME/./}000"   # no subshell between the stamp and the start
  mpg123 -q -o pulse "$work/dc.mp3" </dev/null >/dev/null 2>&1 & pid=$!; disown $pid; started+=($pid)
  wait_for sound heard "$rec" sound $((before + 1)) || true
  end_player "$pid"; record_stop; zeros off
  t=("${calls[@]}" "$mpg_at" "$(awk '$1 == "end" { print $2 }' "$rec.events")")
  mpg_first+=("$("$probe" first-sound "$rec" "$mpg_at" "${t[-1]}" || true)")
  $ok || { say "  Corvanta did not go through Play/Pause/Stop: no figures this round"; return 0; }
  local f=("$probe" first-sound "$rec") q=("$probe" silence-after "$rec")
  first+=("$("${f[@]}" "${t[0]}" "${t[1]}" || true)"); pause+=("$("${q[@]}" "${t[1]}" "${t[2]}" || true)")
  resume+=("$("${f[@]}" "${t[2]}" "${t[3]}" || true)"); stop+=("$("${q[@]}" "${t[3]}" "${t[4]}" || true)")
  after_stop+=("$("${f[@]}" "${t[4]}" "${t[5]}" || true)"); stop+=("$("${q[@]}" "${t[5]}" "${t[6]}" || true)")
  say "  Play ${first[-1]}, Pause ${pause[-1]}, resume ${resume[-1]}, Stop ${stop[-2]}, Play after Stop ${after_stop[-1]}, Stop ${stop[-1]} ms; mpg123 ${mpg_first[-1]} ms"
}
for r in $(seq 1 "$R"); do
  for k in corvanta short mpg123 aud_headless aud_window; do
    say "round $r/$R: ${label[$k]}"; pid=""
    if [ $k = short ]; then
      if open_player "$work/short.txt" short && mpris_call Play && wait_for "Corvanta's stream" stream_running "$pid"; then
        window short; threads "short-$r" "$pid" "$S" >"$work/threads-short-$r"
      fi
    elif [ $k = corvanta ]; then
      if open_player "$work/dc.txt"; then
        window idle; threads "idle-$r" "$pid" "$S" >"$work/threads-idle-$r"
        if mpris_call Play && wait_for "Corvanta's stream" stream_running "$pid"; then
          window corvanta; threads "corvanta-$r" "$pid" "$S" >"$work/threads-play-$r"
        fi
      fi
    elif "start_$k"; then window $k; fi
    [ -z "$pid" ] || end_player "$pid"
  done
  say "round $r/$R: promptness"; promptness
done

fig() { local v; v=$(med "$2"); [ "$v" = - ] && echo - || calc "$v" "$1"; }
both() { [[ "$1" != - && "$2" != - ]] && calc "$1 + $2" 1 || echo -; }
declare -A T
for k in corvanta short mpg123 aud_headless aud_window idle; do T[$k]=$(both "$(fig 1 "${P[$k]:-}")" "$(fig 1 "${SV[$k]:-}")"); done
q=$(ratio "${T[corvanta]}" "${T[mpg123]}")
row5() { printf '%-34s | %20s | %20s | %8s | %16s | %s\n' "$@"; }
echo; echo "Corvanta beside other players on one desktop, $R rounds of $S s, medians:"; echo
row5 player "player CPU ms / $S s" "server CPU ms / $S s" together "player wakeups/s" target; line 150
for k in corvanta short mpg123 aud_headless aud_window idle; do
  t=""
  [ $k = corvanta ] && t="together $q x mpg123's, <= 0.5: $(met "$q <= 0.5"); wakeups <= 8/s: $(met "$(fig 1 "${W[$k]:-}") <= 8")"
  [ $k = short ] && t="together $(ratio "${T[short]}" "${T[corvanta]}") x one long track's, <= 1: $(met "$(ratio "${T[short]}" "${T[corvanta]}") <= 1")"
  [ $k = idle ] && t="wakeups 0/s: $(met "$(med "${W[idle]:-}") == 0")"
  row5 "${label[$k]}" "$(fig 1 "${P[$k]:-}")" "$(fig 1 "${SV[$k]:-}")" "${T[$k]}" "$(fig 1 "${W[$k]:-}")" "$t"
done
echo; echo "Corvanta's threads, medians over rounds (a thread absent in a round counts 0 there):"; echo
printf '%-30s | %22s | %16s | %20s | %16s | %19s | %13s\n' thread "playing CPU ms / $S s" "playing wakeups/s" \
  "30 tracks CPU ms" "30 tracks wakeups/s" "idle CPU ms / $S s" "idle wakeups/s"; line 156
cat "$work"/threads-* 2>/dev/null | awk '{ n = $4; for (i = 5; i <= NF; i++) n = n " " $i; if ($1 > most[n]) most[n] = $1 } END { for (n in most) print most[n], n }' |
  while read -r count name; do
    cells=()
    for kind in play short idle; do for col in 2 3; do
      cells+=("$(for f in "$work"/threads-$kind-*; do [ -e "$f" ] && awk -v n="$name" -v c=$col '{ m = $4; for (i = 5; i <= NF; i++) m = m " " $i } m == n { v = $c } END { print v + 0 }' "$f"; done | median)")
    done; done
    [ "$count" -gt 1 ] && name="$name ($count threads)"
    printf '%-30s | %22.1f | %16.1f | %20.1f | %16.1f | %19.1f | %13.1f\n' "$name" "${cells[@]}"
  done | sort -t'|' -k2 -gr
echo; echo "Promptness on the null sink's monitor, medians over rounds:"; echo
printf '%-44s | %8s | %8s | %9s | %s\n' figure Corvanta mpg123 target met?; line 88
prompt() { local v; v=$(med "$2"); [ "$v" = - ] || v=$(calc "$v" 1); printf '%-44s | %8s | %8s | %9s | %s\n' "$1" "$v" "$3" "<= $4 ms" "$(met "$v <= $4")"; }
m=$(med "${mpg_first[*]:-}"); [ "$m" = - ] || m=$(calc "$m" 1)
prompt "Play -> first sound, ms (mpg123: from start)" "${first[*]:-}" "$m" 30
prompt "Play after Pause -> sound, ms" "${resume[*]:-}" - 30
prompt "Play after Stop -> sound, ms" "${after_stop[*]:-}" - 30
prompt "Pause -> silence, ms" "${pause[*]:-}" - 50
prompt "Stop -> silence, ms" "${stop[*]:-}" - 50
echo; echo "CPU: schedstat's on-CPU time over the threads, over $S s from the moment the player's stream runs,"
echo "scaled to exactly $S s; server: the PulseAudio process, no other stream playing. Wakeups: voluntary"
echo "context switches per second. Promptness: MPRIS calls stamped as they go to the bus; sound (a sample"
echo "above 300) stamped as the server hands its block to the recorder."
for n in "${notes[@]:+${notes[@]}}"; do echo "Note: $n"; done
