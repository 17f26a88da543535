#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS from its seed corpus in fuzz/corpus/NAME/; new inputs
# go to a scratch corpus under the build directory, findings to build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZBUILD="${FUZZBUILD:-build/fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
shopt -s nullglob
mkdir -p "$FUZZBUILD/findings"
for t in "$FUZZBUILD"/fuzz/fuzz_*; do
    [ -x "$t" ] || continue
    name=$(basename "$t")
    work="$FUZZBUILD/corpus/$name"
    mkdir -p "$work" "fuzz/corpus/$name"
    echo "== $name for ${FUZZ_SECONDS}s"
    "$t" -max_total_time="$FUZZ_SECONDS" -artifact_prefix="$FUZZBUILD/findings/$name-" \
        "$work" "fuzz/corpus/$name"
done
