# Tracks on a slow share: every read call of the folder they lie in takes 0,
# 50 or 100 ms longer (bench/slow_read.c). Three 192 kbit/s tracks of pink
# noise and a tone, 6 s, 6 s and 60 s, with LAME's Info header and without one
# (whose exact length only a read of the whole file gives), played in a row by
# the player's list and by mpg123 under the same shim, recorded until 4 s into
# the third: the silence heard inside each track and at each join.
need mpg123
player_build; probe_build; start_desktop; start_bus; start_sound; zeros on
gcc -O2 -Wall -Wextra -shared -fPIC bench/slow_read.c -o "$work/slow_read.so" -ldl
R=${rounds:-3} rec=$work/rec.raw rate=44100 delays=(0 50 100) kinds=(info bare)
names=(A B C) secs=(6 6 60) tones=(330 392 494) into_last=4000
share=$work/share/
mkdir -p "$share"
say "making the tracks"
for i in 0 1 2; do
  sox -n -r $rate -c 2 -b 16 "$work/${names[i]}.wav" synth "${secs[i]}" pinknoise synth "${secs[i]}" sine mix "${tones[i]}" gain -n -3
  for kind in "${kinds[@]}"; do   # -t: no Info header, so the length scan reads the whole file
    lame --quiet -b 192 $([ $kind = bare ] && echo -t) --add-id3v2 --tt "Track ${names[i]}" --ta Corvanta \
      "$work/${names[i]}.wav" "$share${names[i]}-$kind.mp3"
  done
done
files() { local n; for n in "${names[@]}"; do echo "$share$n-$1.mp3"; done; }
# Where the joins fall in the sound: the tracks' decoded lengths, in ms.
decoded_ms() { mpg123 -q -s "$1" | wc -c | awk -v r=$rate '{ printf "%.1f", $1 / 4 * 1000 / r }'; }
declare -A join1 join2 floor
for kind in "${kinds[@]}"; do
  join1[$kind]=$(decoded_ms "${share}A-$kind.mp3")
  join2[$kind]=$(calc "${join1[$kind]} + $(decoded_ms "${share}B-$kind.mp3")" 1)
done

# regions KIND RAW: "IN_A JOIN_AB IN_B JOIN_BC IN_C HEARD_S" from a recording's
# silences, each summed ("-" for a place the sound did not reach); a silence
# within 250 ms of where a join falls in the sound heard is the join's.
regions() {
  "$probe" silences "$2" $rate | awk -v j1="${join1[$1]}" -v j2="${join2[$1]}" '
    function near(a, b) { return a - b < 250 && b - a < 250 }
    function place(r, from) { return heard >= from ? sprintf("%.1f", sum[r]) : "-" }
    $1 == "heard" { heard = $2; next }
    { r = near($1, j1) ? 2 : near($1, j2) ? 4 : $1 < j1 ? 1 : $1 < j2 ? 3 : 5; sum[r] += $2 }
    END { printf "%s %s %s %s %s %.1f\n", place(1, 0), place(2, j1), place(3, j1 + 250), place(4, j2),
          place(5, j2 + 250), heard / 1000 }'
}
# reads: "CALLS SMALLEST_BYTES THREADS" of the share's read calls (the shim's log).
reads() { awk '{ n++; if (n == 1 || $2 < least) least = $2; t[$1] = 1 } END { for (i in t) k++; print n + 0, n ? least : "-", k + 0 }' "$work/reads.log" 2>/dev/null || echo "0 - 0"; }
# The files' own joins (a file without the header keeps its encoder's delay
# and padding): "A_B B_C", decoded straight to a file.
for kind in "${kinds[@]}"; do
  mpg123 -q -s $(files "$kind") >"$work/decoded.raw"
  floor[$kind]=$(regions "$kind" "$work/decoded.raw" | awk '{ print $2, $4 }')
done
heard_ms() { "$probe" silences "$rec" $rate | awk '$1 == "heard" { h = $2 } END { printf "%d", h }'; }
# Until 4 s of the third track are heard, or the time they take with no delay
# and 8 s more have gone by (mpg123 reads a frame in two calls).
await_sound() {
  local want bound since=$SECONDS
  want=$(calc "${join2[$1]} + $into_last" 0) bound=$(calc "${join2[$1]} / 1000 + $into_last / 1000 + 8" 0)
  while (( SECONDS - since < bound )); do
    [ "$(heard_ms)" -lt "$want" ] || return 0
    sleep 0.25
  done
}
shim=(env SLOW_READ_MATCH="$share" SLOW_READ_LOG="$work/reads.log" LD_PRELOAD="$work/slow_read.so")
measure_corvanta() { # KIND DELAY
  files "$1" | sed 's/$/\r/' >"$work/list.txt"; rm -f "$work/reads.log"
  launch Corvanta "${shim[@]}" SLOW_READ_MS="$2" "$(player_copy share "$work/list.txt")"
  if [ "$start_ms" != - ] && maximised && wait_for "Corvanta's MPRIS name" mpris_of "$pid"; then
    record_start "$rec"; mpris_call Play; await_sound "$1"; record_stop
    figures="$(regions "$1" "$rec") $(reads)"
  else
    figures="- - - - - - - - -"
  fi
  end_player "$pid"
}
measure_mpg123() { # KIND DELAY
  rm -f "$work/reads.log"; record_start "$rec"
  "${shim[@]}" SLOW_READ_MS="$2" mpg123 -q -o pulse $(files "$1") </dev/null >/dev/null 2>&1 & local m=$!
  started+=("$m")
  await_sound "$1"; stop_pid "$m"; forget "$m"; record_stop
  figures="$(regions "$1" "$rec") $(reads)"
}
declare -A results   # per delay, kind and player: a round's figures, ";" between rounds
for r in $(seq 1 "$R"); do
  for d in "${delays[@]}"; do
    for kind in "${kinds[@]}"; do
      for p in corvanta mpg123; do
        say "round $r/$R: $d ms a read, $kind, $p"
        measure_$p "$kind" "$d"
        say "  silence in A, A->B, in B, B->C, in C (ms); heard (s); read calls, smallest (bytes), threads: $figures"
        results[$d,$kind,$p]+="$figures;"
      done
    done
  done
done

want_ms=$(calc "${join2[info]} + $into_last - 100" 0)   # all heard, to a frame or two
field() { # field COLUMN DECIMALS: the rounds' median, to the byte (median's 4 digits are too few)
  tr ';' '\n' | awk -v c="$1" 'NF { print $c }' | nums | sort -g |
    awk -v d="$2" '{ v[NR] = $1 } END { if (!NR) print "-"; else printf "%.*f\n", d, NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
row6() { printf '%-8s | %-19s | %-12s | %-7s | %-6s | %-7s | %-6s | %-10s | %-8s | %-5s | %-10s | %-15s | %s\n' "$@"; }
echo
row6 "per read" "files" player "in A" "A -> B" "in B" "B -> C" "in C (4 s)" "heard, s" "met?" "read calls" "smallest, bytes" threads
line 146
for d in "${delays[@]}"; do
  for kind in "${kinds[@]}"; do
    for p in corvanta mpg123; do
      v=(); for c in 1 2 3 4 5 6 7 8 9; do v+=("$(field $c $((c < 6 ? 1 : c == 6 ? 2 : 0)) <<<"${results[$d,$kind,$p]}")"); done
      ok="-"
      [ $p = mpg123 ] || ok=$(met "${v[0]} + ${v[2]} + ${v[4]} == 0 && ${v[1]} <= ${floor[$kind]% *} + 1 && ${v[3]} <= ${floor[$kind]#* } + 1 && ${v[5]} * 1000 >= $want_ms")
      row6 "$d ms" "$([ $kind = info ] && echo "Info header" || echo "no Info header")" \
        "$([ $p = corvanta ] && echo Corvanta || echo "mpg123 A B C")" "${v[@]:0:6}" "$ok" "${v[@]:6}"
    done
  done
done
echo
echo "Silence, ms: 2 ms or more under the sound threshold, summed per place; a join's is what falls within"
echo "250 ms of it in the sound heard. Heard: of $(calc "(${join2[info]} + $into_last) / 1000" 1) s wanted (mpg123 is stopped"
echo "8 s after the time the sound takes). The files' own joins, decoded straight to a file: with the header"
echo "${floor[info]/ / and } ms, without ${floor[bare]/ / and } ms. Met: no silence inside, none at a join beyond"
echo "the files' own (+1 ms), all heard. Read calls: those of the share's files, and the bytes the"
echo "smallest asked for; threads: how many made them. Medians of $R round(s)."
