# The libFuzzer targets (list file, JPEG, MP3), built with clang in build-fuzz/,
# each for --seconds (default 600), its corpus kept in build-fuzz/corpus/ and
# crash inputs in fuzz/crashes/; --replay runs the kept crash inputs instead.
need clang libclang-rt-14-dev
targets=(fuzz_listfile fuzz_jpeg fuzz_mp3)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_FUZZ=ON -DCORVANTA_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
flags=(-rss_limit_mb=2048 -timeout=30)
for t in "${targets[@]}"; do
  crashes=fuzz/crashes/$t log=build-fuzz/$t.log
  mkdir -p "$crashes" "build-fuzz/corpus/$t"
  if [ $replay = 1 ]; then
    inputs=("$crashes"/*)
    if [ ! -e "${inputs[0]}" ]; then echo "$t: no kept crash inputs"
    elif "build-fuzz/fuzz/$t" "${flags[@]}" "${inputs[@]}" >"$log" 2>&1; then echo "$t: ${#inputs[@]} kept crash inputs, all pass"
    else echo "$t: a kept crash input still fails; see $log"; exit 1; fi
    continue
  fi
  # A crash ends a fuzzing run: it goes on from the corpus until the time is
  # used up (at most 20 runs).
  before=$(find "$crashes" -type f | wc -l) executions=0 end=$((SECONDS + ${seconds:-600}))
  : >"$log"
  for _ in $(seq 1 20); do
    [ $((end - SECONDS)) -gt 0 ] || break
    "build-fuzz/fuzz/$t" -max_total_time=$((end - SECONDS)) "${flags[@]}" -print_final_stats=1 -artifact_prefix="$crashes/" \
      "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log.run" 2>&1 || true
    cat "$log.run" >>"$log"
    n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log.run" | tail -1 | grep -o '[0-9]*$' || true)
    executions=$((executions + ${n:-0}))
  done
  rm -f "$log.run"
  printf '%-14s %ss  executions %-10s %-22s crashes %s (in %s/)\n' $t "${seconds:-600}" $executions \
    "$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || echo 'cov: ?')" $(( $(find "$crashes" -type f | wc -l) - before )) "$crashes"
done
