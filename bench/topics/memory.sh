# Peak memory of one or more builds side by side (--exe, repeated), measured as
# the overview does: VmHWM 20 s into playing a 20 s 192 kbit/s file and with an
# empty list once the window is up; the resident size of the process's own
# memory (heap, anonymous memory, stacks, the executable); and the mappings
# whose resident size differs between builds. The builds take turns.
player_build; probe_build; start_desktop; start_bus; start_sound; zeros on
[ ${#exes[@]} -gt 0 ] || exes=("$exe")
runs=${rounds:-3}
[ -f "$work/cbr192.mp3" ] || music "$work/cbr192.mp3" 20 -b 192
printf '%s\r\n' "$work/cbr192.mp3" >"$work/list-play.txt"; : >"$work/list-empty.txt"
by_mapping() { awk '/^[0-9a-f]+-[0-9a-f]+ / { n = ($6 == "") ? "[anon]" : $6 } /^Rss:/ { rss[n] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "%7d %s\n", rss[n], n }' "/proc/$1/smaps" | sed 's|[^ ]*/Corvanta$|Corvanta|' | sort -rn; }
start_build() { launch Corvanta "$(exe=$1 player_copy mem "$2")"; "$probe" geometry Corvanta 1280 800 10000 >/dev/null || { say "the window was not maximised"; exit 1; }; }
declare -a play empty own
for r in $(seq 1 "$runs"); do
  for n in "${!exes[@]}"; do
    say "${exes[n]}: playing, run $r/$runs"
    start_build "${exes[n]}" "$work/list-play.txt"; sleep 6; "$probe" click 470 136 2 >/dev/null; sleep 2
    [ "$(streams | wc -l)" -ge 2 ] || { say "nothing was playing"; exit 1; }
    sleep 18; play[n]+="$(awk '/^VmHWM:/ { print $2 }' /proc/$pid/status) "; by_mapping $pid >"$work/smaps-$n"
    own[n]+="$(awk '$2 ~ /^\[(anon|heap|stack)\]$|^Corvanta$/ { s += $1 } END { print s }' "$work/smaps-$n") "
    stop_pid $pid KILL
    say "${exes[n]}: empty list, run $r/$runs"
    start_build "${exes[n]}" "$work/list-empty.txt"; sleep 0.5
    empty[n]+="$(awk '/^VmHWM:/ { print $2 }' /proc/$pid/status) "; stop_pid $pid KILL
  done
done
for n in "${!exes[@]}"; do
  echo "== ${exes[n]}"
  echo "VmHWM kB playing: ${play[n]}-> median $(med "${play[n]}")"
  echo "VmHWM kB empty:   ${empty[n]}-> median $(med "${empty[n]}")"
  echo "resident kB of heap, anonymous memory, stacks and the executable, playing: ${own[n]}-> median $(med "${own[n]}")"
  echo "resident kB by mapping, playing (last run), the largest:"; head -12 "$work/smaps-$n"
done
if [ ${#exes[@]} -gt 1 ]; then
  echo "== resident kB by mapping where the builds differ, playing (last run of each)"
  awk -v builds=${#exes[@]} '{ kb[$2, FILENAME] = $1; names[$2] = 1 }
    END { for (m in names) { row = ""; differ = 0
            for (i = 1; i <= builds; i++) { v = kb[m, ARGV[i]] + 0; row = row sprintf("%8d", v); if (v != kb[m, ARGV[1]] + 0) differ = 1 }
            if (differ) print row "  " m } }' "$work"/smaps-* | sort -k2
fi
exe=${exes[0]}
