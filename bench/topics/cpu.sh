# CPU seconds over 20 s of playback (192 kbit/s CBR and lame -V2 VBR of a 20 s
# music-like file), less the window's idle cost measured just before, against
# mpg123 playing the file; and over IDLE seconds with the window open and
# Audacious beside it, idle too.
need mpg123 time; need --optional audacious
player_build; probe_build; start_desktop; start_bus; start_sound; zeros on
runs=${cpu_runs:-3} idle_s=${idle:-60}
for f in cbr192 vbr-v2; do
  [ -f "$work/$f.mp3" ] || music "$work/$f.mp3" 20 $([ $f = cbr192 ] && echo -b 192 || echo -V2)
  printf '%s\r\n' "$work/$f.mp3" >"$work/list-$f.txt"
done
declare -A ours ref; hwm_play=() mpg123_hwm=()
for f in cbr192 vbr-v2; do
  for r in $(seq 1 "$runs"); do
    say "CPU while playing $f, run $r/$runs"
    launch Corvanta "$(player_copy "cpu-$f" "$work/list-$f.txt")"; maximised; sleep 1
    c0=$(cpu_s $pid); t0=$(date +%s%N); sleep 5; c1=$(cpu_s $pid); t1=$(date +%s%N)
    "$probe" click 470 136 2 >/dev/null   # the first row, maximised under openbox on 1280x800
    t2=$(date +%s%N); c2=$(cpu_s $pid); sleep 2
    playing=$(streams | wc -l)            # ours and the stream of zeros
    sleep 18; c3=$(cpu_s $pid); t3=$(date +%s%N)
    [ $f = cbr192 ] && hwm_play+=("$(hwm_mb $pid)")
    stop_pid $pid KILL
    o=$(calc "(($c3 - $c2) - ($c1 - $c0) * ($t3 - $t2) / ($t1 - $t0)) * 20e9 / ($t3 - $t2)")
    [ "$playing" -ge 2 ] || { say "nothing was playing"; o=-; }
    ours[$f]+="$o "
    /usr/bin/time -f "%U %S %M" -o "$work/time" mpg123 -q -o pulse "$work/$f.mp3" >/dev/null 2>&1
    read -r u s m <"$work/time"; ref[$f]+="$(calc "$u + $s") "; mpg123_hwm+=("$(calc "$m / 1024" 1)")
    say "  Corvanta $o s, mpg123 $(calc "$u + $s") s"
  done
  a=$(med "${ours[$f]}") b=$(med "${ref[$f]}")
  row "1. CPU s per 20 s playing, $f (vs mpg123 -o pulse)" "$a" "$b" "$(ratio "$a" "$b")" "<= 1.2x" "$(met "$(ratio "$a" "$b") <= 1.2")"
done
say "CPU over $idle_s s, window open, not playing"
launch Corvanta "$(player_copy idle "$work/list-cbr192.txt")"; ours_pid=$pid; maximised
aud_pid=""
if have audacious; then mkdir -p "$work/home-idle"; launch Audacious env HOME="$work/home-idle" audacious; aud_pid=$pid; fi
sleep 2; c0=$(cpu_s $ours_pid); [ -z "$aud_pid" ] || a0=$(cpu_s $aud_pid)
sleep "$idle_s"; c1=$(cpu_s $ours_pid); [ -z "$aud_pid" ] || a1=$(cpu_s $aud_pid)
o=$(calc "$c1 - $c0" 2) a=-; [ -z "$aud_pid" ] || a=$(calc "$a1 - $a0" 2)
stop_pid $ours_pid KILL; [ -z "$aud_pid" ] || stop_pid $aud_pid KILL
limit=$(calc "0.03 * $idle_s / 60" 4)
row "2. CPU s over $idle_s s idle, window open (vs Audacious)" "$o" "$a" "$(ratio "$o" "$a")" "<= $limit s" "$(met "$o <= $limit")"
