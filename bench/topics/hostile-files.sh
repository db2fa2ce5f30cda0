# The main window started beside an empty list, a 200 MB single-line list,
# twenty 100 KB lines, and 10000x10000 pictures in under 2 KB (progressive and
# sequential), each inside scripts/with-test-services: time to a drawn window,
# the UI thread's longest stall, peak and steady RSS beside the empty list's
# (targets: stall <= 50 ms, <= 64 MB above empty). Then the list file alone:
# load, file name parts, save, peak RSS, and whether it is saved back unchanged.
layers_build; driver hostile_files_driver tests/support/JpegFixtures.cpp
runs=${rounds:-3} cases=(empty line-200m lines-20 jpeg-10k jpeg-seq)
for c in "${cases[@]}"; do mkdir -p "$work/$c"; cp "$work/hostile_files_driver" "$work/$c/driver"; done
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
with open(f"{w}/line-200m/Lista.txt", "wb") as f:
    f.write(b"/m/" + b"x" * (200 * 1024 * 1024) + b".mp3\r\n")
with open(f"{w}/lines-20/Lista.txt", "wb") as f:
    for i in range(20):
        f.write(b"/m/" + bytes([97 + i]) * (100 * 1024) + b".mp3\r\n")
PY
"$work/hostile_files_driver" --make-jpeg "$work/jpeg-10k/MPj0431323000010.jpg"
"$work/hostile_files_driver" --make-jpeg "$work/jpeg-seq/MPj0431323000010.jpg" sequential
col() { awk -v c=$2 '{ print $c }' "$1" | median; }
printf '%-10s %9s %9s %11s %13s %11s %13s %5s %6s  %s\n' case start_ms stall_ms peak_MB peak-empty steady_MB \
  steady-empty rows errors "met? (stall<=50, +<=64 MB)"
for c in "${cases[@]}"; do
  for _ in $(seq 1 "$runs"); do
    scripts/with-test-services "$work/$c/driver" >>"$work/$c/figures" 2>"$work/$c/log" || { echo "$c failed:" >&2; cat "$work/$c/log" >&2; exit 1; }
  done
  f=$work/$c/figures e=$work/empty/figures
  dp=$(calc "$(col "$f" 3) - $(col "$e" 3)" 1) ds=$(calc "$(col "$f" 4) - $(col "$e" 4)" 1)
  printf '%-10s %9s %9s %11s %13s %11s %13s %5s %6s  %s\n' $c "$(col "$f" 1)" "$(col "$f" 2)" "$(col "$f" 3)" $dp \
    "$(col "$f" 4)" $ds "$(col "$f" 5)" "$(col "$f" 6)" "$(met "$(col "$f" 2) <= 50 && $dp <= 64 && $ds <= 64")"
done
echo; printf '%-10s %9s %9s %9s %9s %13s\n' list load_ms names_ms save_ms peak_MB "saved_same?"
for c in line-200m lines-20; do
  f=$work/$c/list-figures
  for _ in $(seq 1 "$runs"); do "$work/hostile_files_driver" --list "$work/$c/Lista.txt"; done >"$f"
  printf '%-10s %9s %9s %9s %9s %13s\n' $c "$(col "$f" 1)" "$(col "$f" 2)" "$(col "$f" 3)" "$(col "$f" 4)" \
    "$(awk 'BEGIN { s = 1 } { s = s && $5 } END { print s ? "yes" : "NO" }' "$f")"
done
