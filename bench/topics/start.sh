# Start to a viewable window with an empty list, 10,000 and 1,000,000 entries,
# and peak memory (VmHWM) then and while playing; Audacious (its GTK UI, and Qt
# mode for memory) and qmmp beside it. Audacious maps its window before it has
# read its playlist in full.
need --optional audacious qmmp
player_build; probe_build; start_desktop; start_bus; start_sound; zeros on
runs=${rounds:-5}
[ -v hwm_play ] || hwm_play=(); [ -v mpg123_hwm ] || mpg123_hwm=()   # from the cpu topic, when it ran
: >"$work/list-empty.txt"; make_list 10000 "$work/list-10k.txt"; make_list 1000000 "$work/list-1m.txt"
[ -f "$work/cbr192.mp3" ] || music "$work/cbr192.mp3" 20 -b 192
declare -A ms hwm app
for list in empty 10k 1m; do app[$list]=$(player_copy "start-$list" "$work/list-$list.txt"); done
# Interleaved: each run starts with every list in turn, so that what the
# machine does meanwhile weighs on all three alike.
for r in $(seq 1 "$runs"); do
  for list in empty 10k 1m; do
    say "start-up with the $list list, run $r/$runs"
    sync; launch Corvanta "${app[$list]}"; ms[$list]+="$start_ms "; maximised; sleep 0.5
    peak=$(hwm_mb $pid); hwm[$list]+="$peak "; stop_pid $pid KILL
    say "  window mapped after $start_ms ms, peak $peak MB"
  done
done
if [ ${#hwm_play[@]} -eq 0 ]; then   # the cpu topic measures it when it runs first
  printf '%s\r\n' "$work/cbr192.mp3" >"$work/list-play.txt"
  launch Corvanta "$(player_copy play "$work/list-play.txt")"; maximised; sleep 1
  "$probe" click 470 136 2 >/dev/null; sleep 20; hwm_play=("$(hwm_mb $pid)"); stop_pid $pid KILL
fi
# Audacious: started once to write its configuration, then each run from a copy of it.
declare -A aud_ms aud_hwm
aud() { local home=$1; shift; launch Audacious env HOME="$home" XDG_CONFIG_HOME="$home/.config" audacious "$@"; }
aud_play=- qmmp_play=-
if have audacious; then
  mkdir -p "$work/aud"; cp "$work/cbr192.mp3" "$work/aud/small.mp3"
  awk -v f="$work/aud/small.mp3" 'BEGIN { print "#EXTM3U"; for (i = 0; i < 10000; i++) print f }' >"$work/aud-10k.m3u"
  for mode in gtk qt; do
    flag=(); [ $mode = qt ] && flag=(-Q)
    mkdir -p "$work/aud-$mode"; aud "$work/aud-$mode" "${flag[@]}"; sleep 1; stop_pid $pid
    for what in empty 10k; do
      args=("${flag[@]}"); [ $what = 10k ] && args+=(-e "$work/aud-10k.m3u")
      n=$runs; [ $mode = qt ] && n=1   # Qt mode for its memory only
      for r in $(seq 1 "$n"); do
        say "Audacious ($mode) start-up, $what, run $r/$n"
        rm -rf "$work/aud-run"; cp -a "$work/aud-$mode" "$work/aud-run"
        aud "$work/aud-run" "${args[@]}"; aud_ms[$what-$mode]+="$start_ms "; sleep 1
        aud_hwm[$what-$mode]+="$(hwm_mb $pid) "; stop_pid $pid KILL
      done
    done
  done
  rm -rf "$work/aud-run"; cp -a "$work/aud-qt" "$work/aud-run"
  aud "$work/aud-run" -Q "$work/cbr192.mp3"; sleep 4; aud_play=$(hwm_mb $pid); stop_pid $pid KILL
fi
if have qmmp; then
  mkdir -p "$work/qmmp"; launch Qmmp env HOME="$work/qmmp" XDG_CONFIG_HOME="$work/qmmp/.config" qmmp "$work/cbr192.mp3"
  sleep 4; qmmp_play=$(hwm_mb $pid); stop_pid $pid KILL
fi
s_e=$(med "${ms[empty]}") s_10k=$(med "${ms[10k]}") s_1m=$(med "${ms[1m]}")
a_e=$(med "${aud_ms[empty-gtk]:-}") a_10k=$(med "${aud_ms[10k-gtk]:-}")
d10k=$(calc "$s_10k - $s_e" 1) d1m=$(calc "$s_1m - $s_e" 1)
row "3. start to window mapped, empty list, ms (vs Audacious empty)" "$s_e" "$a_e" "$(ratio "$s_e" "$a_e")" "<= Audacious" "$(met "$(ratio "$s_e" "$a_e") <= 1")"
row "3. start, 10,000 entries, ms (vs Audacious 10,000 .m3u)" "$s_10k (+$d10k)" "$a_10k" "$(ratio "$s_10k" "$a_10k")" "<= empty +20 ms" "$(met "$d10k <= 20")"
row "3. start, 1,000,000 entries, ms" "$s_1m (+$d1m)" - - "<= empty +400 ms" "$(met "$d1m <= 400")"
for what in empty 10k; do
  m=$(med "${hwm[$what]}") q=$(med "${aud_hwm[$what-qt]:-}") label="empty list (vs Audacious empty)"
  [ $what = 10k ] && label="10,000 entries (vs Audacious 10,000)"
  row "5. peak memory MB, $label" "$m" "$(med "${aud_hwm[$what-gtk]:-}") (Qt $q)" "$(ratio "$m" "$q")" "<= 47 MB (aim < 39)" "$(met "$m <= 47")"
done
m1=$(med "${hwm[1m]}"); row "   peak memory MB, 1,000,000 entries" "$m1" - - "<= 150 MB" "$(met "$m1 <= 150")"
lighter=$(printf '%s\n' "$aud_play" "$qmmp_play" | nums | sort -g | head -1); lighter=${lighter:--}
m=$(med "${hwm_play[*]}")
row "5. peak memory MB, playing (vs lighter of Audacious-Qt $aud_play / qmmp $qmmp_play)" "$m" "$lighter" "$(ratio "$m" "$lighter")" "<= 0.5x (aim < 39 MB)" "$(met "$(ratio "$m" "$lighter") <= 0.5")"
[ ${#mpg123_hwm[@]} -eq 0 ] || row "   peak memory MB, mpg123 playing (for scale)" - "$(med "${mpg123_hwm[*]}")" - - -
