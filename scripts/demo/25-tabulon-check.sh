#!/usr/bin/env bash
# Demo step: tabulon-check on a copy of the example map with two mistakes (a misspelt unit name,
# and a reference typed with the letter O for a zero, which tabulon reads as coil 00003), then on
# the example map itself, which checks clean.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
BUILD="${BUILD:-build}"
map=examples/tabulon/plant_map.csv
bad="$(demo_path plant_map_two_mistakes.csv)"

# Line 2: DEGREES_CELCIUS (the gateway's spelling) written DEGREES_CELSIUS; line 13: 30003 as 3O003.
sed -e '2s/DEGREES_CELCIUS/DEGREES_CELSIUS/' -e '13s/,30003,/,3O003,/' "$map" >"$bad"

echo "=== tabulon-check: what tabulon will do with a map, line by line ==="
echo "(a copy of $map with two mistakes: $bad)"
echo
diff "$map" "$bad" || true
echo
set +e
"$BUILD/bin/tabulon-check" "$bad"
rc=$?
set -e
echo "exit code: $rc (1: warnings; tabulon would convert this map without a word)"
[ "$rc" -eq 1 ]
echo
echo "--- the same findings for a CI pipeline (--json, first finding) ---"
"$BUILD/bin/tabulon-check" --json "$bad" | sed -n 2p || true
echo
echo "--- the fixed map ---"
"$BUILD/bin/tabulon-check" "$map"
echo "exit code: $? (0: no error, no warning)"
echo
