#!/usr/bin/env bash
# Runs every benchmark program of the release build, then every benchmark script in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
export RELEASE="${RELEASE:-build/release}"
shopt -s nullglob
for b in "$RELEASE"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b"
done
for s in bench/*.sh; do
    echo "== $(basename "$s")"
    bash "$s"
done
