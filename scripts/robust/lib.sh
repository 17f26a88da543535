# Helpers of the checks in scripts/robust/ (sourced, not run). A check reports with `report`,
# starts servers with `start_bg` of scripts/lib.sh (stopped by process id when the check ends)
# and runs programs under memcheck with `vg`.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BIN="${PLAIN:-$(realpath build/plain)}/bin"
PY=/usr/bin/python3 # Debian's python, which has aiosmtpd, pymodbus and pyserial
WORK="$(mktemp -d /tmp/robust-XXXXXX)"
check_failed=0
source scripts/lib.sh
remove_on_exit "$WORK"

# report NAME ok|FAIL|note FIGURES...: one result line of the check. A note records a figure
# without a bound to hold; it does not fail the check.
report() {
    local name="$1" result="$2"
    shift 2
    echo "ROBUST $name $result $*"
    [ "$result" = ok ] || [ "$result" = note ] || check_failed=1
}

# finish: the check's exit status.
finish() {
    exit "$check_failed"
}

# vg LOG COMMAND...: runs COMMAND under memcheck, one log per process (LOG.<pid>); returns the
# command's exit status. Leaks are counted by vg_figures, not as errors.
vg() {
    local log="$1"
    shift
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=none \
        --num-callers=30 --log-file="$log.%p" "$@"
}

# vg_figures LOG: sums the logs of one vg run over its processes and prints
# "errors definite indirect possible reachable" (bytes), or nothing when there is no log.
vg_figures() {
    local logs=("$1".*)
    [ -e "${logs[0]}" ] || return 1
    awk '
        /ERROR SUMMARY:/ { e += $4 }
        /definitely lost:/ { gsub(/,/, "", $4); d += $4 }
        /indirectly lost:/ { gsub(/,/, "", $4); i += $4 }
        /possibly lost:/ { gsub(/,/, "", $4); p += $4 }
        /still reachable:/ { gsub(/,/, "", $4); r += $4 }
        END { print e + 0, d + 0, i + 0, p + 0, r + 0 }' "${logs[@]}"
}

# vg_report NAME LOG-SMALL LOG-LARGE WORK-TEXT: one result from a pair of runs of the same
# scenario with little and with much work: no memcheck error in either, and no lost memory
# (definitely, indirectly or possibly lost) that grows with the work.
vg_report() {
    local name="$1" small large
    small="$(vg_figures "$2")" || {
        report "$name" FAIL "no memcheck log for $2"
        return
    }
    large="$(vg_figures "$3")" || {
        report "$name" FAIL "no memcheck log for $3"
        return
    }
    read -r e1 d1 i1 p1 r1 <<<"$small"
    read -r e2 d2 i2 p2 r2 <<<"$large"
    local text="$4: memcheck errors $e1/$e2, lost bytes (definitely+indirectly+possibly)"
    text+=" $((d1 + i1 + p1))/$((d2 + i2 + p2)), still reachable $r1/$r2 (small/large)"
    if [ "$e1" = 0 ] && [ "$e2" = 0 ] && [ $((d2 + i2 + p2)) -le $((d1 + i1 + p1)) ]; then
        report "$name" ok "$text"
    else
        report "$name" FAIL "$text"
        grep -h -A30 -E 'Invalid|uninitialised|definitely lost in|indirectly lost in' \
            "$2".* "$3".* | head -n 80
    fi
}
