# Saving 1,000,000 entries (PathList::saveToFile, the load and the file name
# parts beside it), and the real exit: "Sair do aplicativo", Enter, time to the
# replaced file and to the end of the process.
player_build; probe_build; start_desktop; start_bus; start_sound
runs=${rounds:-5}
make_list 1000000 "$work/list-1m.txt"
files=$(dirname "$exe")/files/libcorvanta_files.a
[ -f "$files" ] || { layers_build; files=build/files/libcorvanta_files.a; }
g++ -std=c++20 -O2 -Wall -Wextra -Ifiles bench/list_file_driver.cpp "$files" -o "$work/list_file_driver"
say "list file code on 1,000,000 entries, $runs runs"
"$work/list_file_driver" "$work/list-1m.txt" "$runs" >"$work/listfile"
col() { awk -v c=$1 '{ print $c }' "$work/listfile" | median; }
row "4. save 1,000,000 entries (PathList::saveToFile), ms" "$(col 3)" - - "<= 300 ms" "$(met "$(col 3) <= 300")"
row "   load 1,000,000 entries + file name parts, ms" "$(col 1) + $(col 2)" - - - -
say "exit with 1,000,000 entries in the real program"
app=$(player_copy exit "$work/list-1m.txt")
launch Corvanta "$app"; maximised; sleep 1
# The exit button, anchored to the bottom of the control panel (see the end-to-end test).
"$probe" click 637 $((113 + 215 + (800 - 113 - 288) + 10)) 1 >/dev/null; sleep 1
read -r saved ended < <("$probe" enter-save "$(dirname "$app")/Lista.txt" "$pid" || true)
stop_pid $pid KILL
cmp -s "$(dirname "$app")/Lista.txt" "$work/list-1m.txt" || say "the saved list differs from the loaded one"
row "4. real exit: Enter to file replaced / to process end, ms" "${saved%.*} / ${ended%.*}" - - "<= 300 ms" "$(met "${saved:--} <= 300")"
