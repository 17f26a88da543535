#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS: first over its checked-in seed corpus
# (fuzz/corpus/NAME/), then on inputs it derives from it. New inputs go to a scratch corpus under
# the build directory, never into the source tree; a crashing input is kept in
# $FUZZBUILD/findings/ and fails the run. Each target's log is $FUZZBUILD/logs/NAME.log.
set -uo pipefail
cd "$(dirname "$0")/.."
FUZZBUILD="${FUZZBUILD:-build/fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
shopt -s nullglob
mkdir -p "$FUZZBUILD/findings" "$FUZZBUILD/logs"
failed=0
for t in "$FUZZBUILD"/fuzz/fuzz_*; do
    [ -x "$t" ] || continue
    name=$(basename "$t")
    work="$FUZZBUILD/corpus/$name"
    log="$FUZZBUILD/logs/$name.log"
    mkdir -p "$work"
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    if "$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$FUZZBUILD/findings/$name-" "$work" "${seeds[@]}" >"$log" 2>&1; then
        runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
        echo "fuzz $name: ${FUZZ_SECONDS}s, ${runs:-?} runs, no finding"
    else
        echo "fuzz $name: FAILED (log: $log)"
        tail -n 40 "$log"
        failed=1
    fi
done
exit $failed
