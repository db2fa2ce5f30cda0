# A list of 1,000,000 rows: End, Page Down and a type-ahead letter that matches
# only the last row (a search through every row), each timed from the key
# press to the window's repaint.
player_build; probe_build; start_desktop; start_bus; start_sound
runs=${rounds:-5}
make_list 1000000 "$work/list-1m.txt"
say "keys on a list of 1,000,000 rows"
launch Corvanta "$(player_copy keys "$work/list-1m.txt")"
window=$("$probe" geometry Corvanta 1280 800 10000); sleep 1
"$probe" click 470 136 1 >/dev/null; sleep 0.5   # the first row selected: the list has the focus
declare -A key_ms
for r in $(seq 1 "$runs"); do
  for key in End Home Next z; do read -r first _ < <("$probe" keyframe "$window" $key 300); key_ms[$key]+="$first "; done
  "$probe" keyframe "$window" Home 300 >/dev/null
done
stop_pid $pid KILL
for key in End Next z; do
  label=$key; [ $key = Next ] && label="Page Down"; [ $key = z ] && label="type-ahead 'z' (match in the last row)"
  v=$(med "${key_ms[$key]}")
  row "   1,000,000 rows: $label, key to repaint, ms" "$v" - - "<= 100 ms" "$(met "$v <= 100")"
done
