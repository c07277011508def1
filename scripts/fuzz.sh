#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them, by hand.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   run each target SECONDS (default $FUZZ_SECONDS or 60)
#   scripts/fuzz.sh --corpus [TARGET...]    run each target once over its committed corpus only
#
# Each target starts from tests/fuzz/corpus/<target>/ and uses tests/fuzz/<target>.dict when there
# is one; what a timed run finds new goes to $BUILD/fuzz-corpus/<target>/, and crashes, hangs and
# out-of-memory inputs to $BUILD/fuzz-findings/<target>/. Environment: FUZZ_BUILD_DIR (build-fuzz),
# FUZZ_JOBS (build jobs, 6), FUZZ_SECONDS, FUZZ_TIMEOUT (seconds one input may take, 10),
# FUZZ_RSS_MB (memory limit, 2048), FUZZ_PARALLEL (targets run at once, 1; each takes one core).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-6}"
timeout="${FUZZ_TIMEOUT:-10}"
rss="${FUZZ_RSS_MB:-2048}"
parallel="${FUZZ_PARALLEL:-1}"

mode=timed
seconds="${FUZZ_SECONDS:-60}"
if [[ "${1:-}" == "--corpus" ]]; then
    mode=corpus
    shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    seconds="$1"
    shift
fi

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for f in "$root"/tests/fuzz/fuzz-*.cpp; do
        targets+=("$(basename "$f" .cpp)")
    done
fi

CC="${CC:-clang}" CXX="${CXX:-clang++}" cmake -S "$root" -B "$build" -G Ninja -DTARN_FUZZ=ON -DTARN_WERROR=OFF \
    -DTARN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Runs one target and prints its line; fails when the target found something.
run_target() {
    local t="$1"
    local corpus="$root/tests/fuzz/corpus/$t"
    local args=(-timeout="$timeout" -rss_limit_mb="$rss" -close_fd_mask=3)
    if [[ -f "$root/tests/fuzz/$t.dict" ]]; then
        args+=(-dict="$root/tests/fuzz/$t.dict")
    fi
    local exe="$build/tests/$t"
    local log="$build/fuzz-logs/$t.log"
    mkdir -p "$(dirname "$log")"
    if [[ "$mode" == corpus ]]; then
        # every committed input once, no mutation
        if "$exe" "${args[@]}" -runs=0 "$corpus" >"$log" 2>&1; then
            echo "$t: $(find "$corpus" -type f | wc -l) inputs passed"
            return 0
        fi
        echo "$t: FAILED (see $log)"
        return 1
    fi
    local found="$build/fuzz-corpus/$t"
    local findings="$build/fuzz-findings/$t"
    mkdir -p "$found" "$findings"
    local status=ok
    "$exe" "${args[@]}" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
        "$found" "$corpus" >"$log" 2>&1 || status=FAILED
    local execs
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    echo "$t: ${execs:-?} executions in ${seconds} s, $status"
    if [[ "$status" != ok ]]; then
        echo "  see $log and $findings/"
        return 1
    fi
}

failed=0
mkdir -p "$build/fuzz-logs"
rm -f "$build"/fuzz-logs/*.failed
for t in "${targets[@]}"; do
    if [[ "$parallel" -le 1 ]]; then
        run_target "$t" || failed=1
        continue
    fi
    while [[ "$(jobs -rp | wc -l)" -ge "$parallel" ]]; do
        sleep 1
    done
    # a background target leaves its failure as a file: its exit status could be reaped unseen
    (run_target "$t" || touch "$build/fuzz-logs/$t.failed") &
done
wait
if compgen -G "$build/fuzz-logs/*.failed" >/dev/null; then
    failed=1
fi
exit "$failed"
