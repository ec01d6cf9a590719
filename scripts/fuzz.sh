#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang 14 (ASan + UBSan) in
# ./build-fuzz and runs each one for a bounded time, seeded from the corpus
# and dictionaries in fuzz/. Fails when any target finds a crash, a sanitizer
# report, a leak or a broken invariant; the input that did it is kept in
# build-fuzz/artifacts/<target>/. Prints per target the executions per
# second and the total executions from libFuzzer's final statistics.
#
#   FUZZ_SECONDS   time per target (default 45)
#   FUZZ_TARGETS   space-separated subset of the targets (default: all)
#
# To replay a saved input: build-fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-45}"
targets=(${FUZZ_TARGETS:-request_head response_head chunked url log proxy_writer})

./scripts/install-deps.sh clang-14 libclang-rt-14-dev lld-14

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j2 >/dev/null

dict_for() {
  case "$1" in
    url) echo fuzz/url.dict ;;
    log) echo fuzz/log.dict ;;
    *) echo fuzz/http.dict ;;
  esac
}

# Leaks count as findings; undefined behaviour stops at the first report.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=()
summary=()
for t in "${targets[@]}"; do
  bin="build-fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "no such fuzz target: $t" >&2; exit 2; }
  # New inputs go to a working corpus in the build tree; the seeds in the
  # repository are only read.
  work="build-fuzz/corpus/$t"
  artifacts="build-fuzz/artifacts/$t"
  log="build-fuzz/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  rm -f "$artifacts"/*
  echo "== fuzz_$t: ${seconds}s" >&2
  status=0
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -dict="$(dict_for "$t")" -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  execs=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log")
  rate=$(awk '/^stat::average_exec_per_sec:/ {print $2}' "$log")
  line="$(printf '%-14s %12s execs %8s exec/s' "$t" "${execs:-?}" "${rate:-?}")"
  # A finding leaves its input behind; a merely slow input ("slow-unit-") is none.
  found=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \))
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed+=("$t")
    line+="  FAILED (exit $status)"
    echo "---- fuzz_$t found something (full log: $log):" >&2
    grep -E -A40 'invariant broken|ERROR: |runtime error|SUMMARY' "$log" | head -80 >&2 || tail -40 "$log" >&2
    ls -l "$artifacts" >&2
  fi
  summary+=("$line")
done

echo "fuzzing, ${seconds}s per target:"
printf '  %s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]}" >&2
  exit 1
fi
