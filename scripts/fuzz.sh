#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS: first over its checked-in seed corpus
# (fuzz/corpus/NAME/), then on inputs it derives from it. New inputs go to a scratch corpus under
# the build directory, never into the source tree; a crashing input is kept in
# $FUZZBUILD/findings/ and fails the run. Each target's log is $FUZZBUILD/logs/NAME.log.
#
# FUZZ_TARGETS="fuzz_a fuzz_b" limits the run to those targets (default: all built ones).
# Each target ends with one line: executions, edges covered, corpus entries, and the outcome.
set -uo pipefail
cd "$(dirname "$0")/.."
FUZZBUILD="${FUZZBUILD:-build/fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
FUZZ_TARGETS="${FUZZ_TARGETS:-}"
shopt -s nullglob
mkdir -p "$FUZZBUILD/findings" "$FUZZBUILD/logs"

targets=()
if [ -n "$FUZZ_TARGETS" ]; then
    for name in $FUZZ_TARGETS; do targets+=("$FUZZBUILD/fuzz/$name"); done
else
    targets=("$FUZZBUILD"/fuzz/fuzz_*)
fi

failed=0
for t in "${targets[@]}"; do
    name=$(basename "$t")
    if [ ! -x "$t" ]; then
        echo "fuzz $name: FAILED (not built)"
        failed=1
        continue
    fi
    work="$FUZZBUILD/corpus/$name"
    log="$FUZZBUILD/logs/$name.log"
    mkdir -p "$work"
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    # -close_fd_mask=3: the code under test may print on every input (parse errors, answers);
    # libFuzzer and the sanitizers keep a descriptor of their own and still report.
    if "$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=1 -close_fd_mask=3 \
        -artifact_prefix="$FUZZBUILD/findings/$name-" "$work" "${seeds[@]}" >"$log" 2>&1; then
        runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
        # The last status line of libFuzzer: "#N  DONE  cov: C ft: F corp: E/SIZE ...".
        status=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
        cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
        corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$status")
        echo "fuzz $name: ${FUZZ_SECONDS}s, ${runs:-?} runs, cov ${cov:-?}," \
            "corpus ${corp:-?}, no finding"
    else
        echo "fuzz $name: FAILED (log: $log)"
        tail -n 40 "$log"
        failed=1
    fi
done
exit $failed
