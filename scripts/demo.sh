#!/usr/bin/env bash
# Runs each step of the demo under scripts/demo/ in order; each step prints its own heading.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD="${BUILD:-build}"
for step in scripts/demo/*.sh; do
    bash "$step"
done
