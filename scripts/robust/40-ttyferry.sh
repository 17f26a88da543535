#!/usr/bin/env bash
# ttyferry serving 1,000 client turns on a pseudo-terminal (descriptors constant, one relay child
# at a time, no zombie, every progress line once), then 10 and 100 turns under memcheck.
source "$(dirname "$0")/lib.sh"

# In the run's own network namespace the server keeps its real port; elsewhere a free one.
port=5001
[ -n "${ROBUST_IN_NETNS:-}" ] || port="$(free_port)"

if figures="$("$PY" scripts/robust/ferry_turns.py 1000 "$port" "$BIN/ttyferry")"; then
    report ttyferry-turns ok "$figures"
else
    report ttyferry-turns FAIL "$figures"
fi

# Memcheck follows the relay children across fork: each process has its own log. The server's
# own figures compare between the runs; each child must be clean and lose no more in the long
# run than in the short one.
vg_turns() { # vg_turns TURNS LOG
    FERRY_PID_FILE="$2.pid" "$PY" scripts/robust/ferry_turns.py "$1" "$port" \
        valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all \
        --errors-for-leak-kinds=none --log-file="$2.log.%p" "$BIN/ttyferry"
}
ok=1
for turns in 10 100; do
    vg_turns "$turns" "$WORK/vg-$turns" >"$WORK/turns-$turns.txt" || ok=0
done
if [ $ok = 0 ]; then
    report ttyferry-memcheck FAIL "$(cat "$WORK"/turns-*.txt)"
    finish
fi

# The server's own log is the one of its process id; the others are the relay children's.
figures_of() { # figures_of LOG: "processes errors server-lost max-child-lost"
    local logs=("$1".log.*) log server="$1.log.$(cat "$1.pid")"
    local errors=0 child_max=0 server_lost=0 f e d
    for log in "${logs[@]}"; do
        f=$(awk '
            /ERROR SUMMARY:/ { e += $4 }
            /definitely lost:|indirectly lost:|possibly lost:/ { gsub(/,/, "", $4); l += $4 }
            END { print e + 0, l + 0 }' "$log")
        read -r e d <<<"$f"
        errors=$((errors + e))
        if [ "$log" = "$server" ]; then
            server_lost=$d
        elif [ "$d" -gt "$child_max" ]; then
            child_max=$d
        fi
    done
    echo "${#logs[@]} $errors $server_lost $child_max"
}
read -r n1 e1 s1 c1 <<<"$(figures_of "$WORK/vg-10")"
read -r n2 e2 s2 c2 <<<"$(figures_of "$WORK/vg-100")"
text="10 and 100 turns ($n1 and $n2 processes under memcheck): errors $e1/$e2, lost bytes of the"
text+=" server $s1/$s2, of a relay child at most $c1/$c2"
if [ "$e1" = 0 ] && [ "$e2" = 0 ] && [ "$s2" -le "$s1" ] && [ "$c2" -le "$c1" ]; then
    report ttyferry-memcheck ok "$text"
else
    report ttyferry-memcheck FAIL "$text"
    grep -h -A30 -E 'Invalid|uninitialised|lost in' "$WORK"/vg-10.* "$WORK"/vg-100.* | head -n 80
fi
finish
