# How long the one-instance socket holds up the UI thread
# (bench/hand_over_stall_driver.cpp, listening as the running player does and
# ticking every 10 ms): a client that sends 16 MB of entries without ever ending
# its message, and a hand-over of 10,000 paths; worst of ROUNDS (default 3).
need bc
layers_build; driver hand_over_stall_driver
mkdir -p -m 700 "$work/runtime-h"
runs=${rounds:-3}
printf "%-40s | %-15s | %-10s | %-8s | %-6s | %s\n" case "longest gap, ms" "client, s" "peak, MB" target before
hrow() {
  local gap=-1 secs=0 peak=0 g s p
  for _ in $(seq 1 "$runs"); do
    read -r g s p < <(XDG_RUNTIME_DIR=$work/runtime-h QT_QPA_PLATFORM=offscreen "$work/hand_over_stall_driver" "$2")
    [ "$(echo "$g > $gap" | bc -l)" = 1 ] && { gap=$g; secs=$s; }
    [ "$p" -gt "$peak" ] && peak=$p
  done
  printf "%-40s | %-15s | %-10s | %-8s | %-6s | %s\n" "$1" "$gap" "$secs" "$peak" "<= 16" "$3"
}
hrow "no client (the machine's own noise)" idle -
hrow "unfinished message, 16 MB of entries" unfinished "gap 1153 ms, 7.0 s, 112 MB"
hrow "hand-over of 10,000 paths" whole "gap 18 ms, 0.10 s, 15 MB"
echo; echo "gap: the longest time between two 10 ms ticks of the driver's main thread, beyond the 10 ms"
echo "(worst of $runs runs); client: how long the client ran; peak: VmHWM of the driver, the client's"
echo "own 16 MB included. Before: the receiver that parsed the whole buffer again on every read."
