#!/usr/bin/env bash
# tabulon under memcheck (conversions of a small and a ten times larger map, a map that stops at
# an illegal reference, a missing map) and under signals (a conversion hit by a burst of SIGINT
# and SIGTERM still writes the same file, and its standard error holds whole lines only).
source "$(dirname "$0")/lib.sh"

gen() { "$PY" scripts/robust/gen_map.py "$@"; }
gen 1000 --shuffle 1 >"$WORK/small.csv"
gen 10000 --shuffle 1 >"$WORK/large.csv"
gen 200 --illegal-last >"$WORK/bad-small.csv"
gen 2000 --illegal-last >"$WORK/bad-large.csv"

# Conversions: exit code 0 and a unit file with every channel.
ok=1
for size in small large; do
    vg "$WORK/vg-$size" "$BIN/tabulon" "$WORK/$size.csv" "$WORK/$size.xml" >/dev/null 2>&1 || ok=0
    rows=$(wc -l <"$WORK/$size.csv")
    chns=$(grep -c '<chn_cfg' "$WORK/$size.xml" 2>/dev/null || echo 0)
    [ "$rows" = "$chns" ] || ok=0
done
if [ $ok = 1 ]; then
    vg_report tabulon-memcheck-convert "$WORK/vg-small" "$WORK/vg-large" "1,000 and 10,000 rows"
else
    report tabulon-memcheck-convert FAIL "a conversion failed or lost channels"
fi

# A map that stops at an illegal reference: exit code 1, no output file, everything freed.
ok=1
for size in small large; do
    vg "$WORK/vg-bad-$size" "$BIN/tabulon" "$WORK/bad-$size.csv" "$WORK/bad-$size.xml" \
        >/dev/null 2>&1
    [ $? = 1 ] && [ ! -e "$WORK/bad-$size.xml" ] || ok=0
done
if [ $ok = 1 ]; then
    vg_report tabulon-memcheck-illegal "$WORK/vg-bad-small" "$WORK/vg-bad-large" \
        "illegal reference after 200 and 2,000 rows"
else
    report tabulon-memcheck-illegal FAIL "wrong exit code or an output file left behind"
fi

vg "$WORK/vg-missing" "$BIN/tabulon" "$WORK/none.csv" "$WORK/none.xml" >/dev/null 2>&1
rc=$?
read -r e d i p _ <<<"$(vg_figures "$WORK/vg-missing")"
if [ $rc = 1 ] && [ "$e" = 0 ] && [ $((d + i + p)) = 0 ]; then
    report tabulon-memcheck-missing ok "missing map: exit code 1, no memcheck error, nothing lost"
else
    report tabulon-memcheck-missing FAIL "exit code $rc, errors $e, lost $((d + i + p)) bytes"
fi

# Signals: 200,000 rows converted while 40 SIGINT and SIGTERM arrive; the conversion goes on
# to the same file, and standard error (a file here) holds only whole known lines.
gen 200000 --shuffle 2 >"$WORK/big.csv"
"$BIN/tabulon" "$WORK/big.csv" "$WORK/quiet.xml" >/dev/null 2>&1
"$BIN/tabulon" "$WORK/big.csv" "$WORK/noisy.xml" >"$WORK/noisy.out" 2>"$WORK/noisy.err" &
pid=$!
sent=0
for n in $(seq 40); do
    sig=INT
    [ $((n % 2)) = 0 ] && sig=TERM
    kill -s "$sig" "$pid" 2>/dev/null && sent=$((sent + 1))
    sleep 0.02
done
wait "$pid"
rc=$?
notices=$(grep -c -E '^SIG(INT|TERM) received$' "$WORK/noisy.err")
# The lines tabulon writes on standard error in a run that converts; anything else is a broken
# line. The banner and the exit notice come once each.
known='^(SIG(INT|TERM) received|tabulon : Rev .*|terminate_app\(\) entered|tabulon exiting'$'\r''|)$'
others=$(grep -v -c -E "$known" "$WORK/noisy.err")
once=$(grep -c -E '^(tabulon : Rev .*|terminate_app\(\) entered)$' "$WORK/noisy.err")
if [ $rc = 0 ] && cmp -s "$WORK/quiet.xml" "$WORK/noisy.xml" && [ "$notices" -ge 1 ] &&
    [ "$others" = 0 ] && [ "$once" = 2 ]; then
    report tabulon-signals ok "200,000 rows, $sent signals sent, $notices notices (pending" \
        "signals merge), same output, exit code 0, no broken line"
else
    report tabulon-signals FAIL "exit code $rc, $notices notices, $others unexpected lines"
    head -n 20 "$WORK/noisy.err"
fi
finish
