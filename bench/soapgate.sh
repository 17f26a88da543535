#!/usr/bin/env bash
# Load benchmark of soapgate: requests per second through lighttpd (deploy/lighttpd-soapgate.conf)
# with the data-server stand-in, measured with wrk in the same run as a trivial CGI program that
# prints a fixed answer (the floor: the web server and a process start per request). Reports both
# rates and their ratio.
#
# The machine is shared and its load drifts over a run, so the three measurements (floor, read,
# write) are interleaved: SOAP_BENCH_ROUNDS rounds (default 3), each measuring all three for
# SOAP_BENCH_SECONDS (default 4) in a rotated order. A rate is all its requests over all its
# time, so every figure has seen the same stretches of load.
set -euo pipefail
cd "$(dirname "$0")/.."
RELEASE="$(realpath "${RELEASE:-build/release}")"
SECONDS_EACH="${SOAP_BENCH_SECONDS:-4}"
ROUNDS="${SOAP_BENCH_ROUNDS:-3}"
work="$(mktemp -d /tmp/soapgate-bench-XXXXXX)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() { # wait_for SECONDS COMMAND...
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do
        "$@" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
httpd() { # httpd NAME CGI-PROGRAM VAR: starts lighttpd, sets VAR to its port
    # Runs in this shell (not in a command substitution), so that cleanup knows the pid.
    local port
    port="$(free_port)"
    mkdir -p "$work/$1"
    SOAPGATE_PORT="$port" SOAPGATE_BIN="$2" SOAPGATE_RUNDIR="$work/$1" \
        lighttpd -D -f deploy/lighttpd-soapgate.conf >/dev/null 2>&1 &
    pids+=($!)
    wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
    printf -v "$3" '%s' "$port"
}
requests() { # requests PORT LUA: "REQUESTS SECONDS" of one wrk run; fails on errors or non-2xx
    local out
    out="$(wrk -t2 -c8 -d"${SECONDS_EACH}s" -s "bench/$2" "http://127.0.0.1:$1/soapgate")"
    if grep -qE "Non-2xx|Socket errors" <<<"$out"; then
        echo "$out" >&2
        return 1
    fi
    # "  1234 requests in 4.00s, 1.23MB read"
    awk '/ requests in / { sub(/s,$/, "", $4); print $1, $4 }' <<<"$out"
}

"$RELEASE/bin/dataserver-standin" >"$work/standin.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q "objects on" "$work/standin.log" || {
    cat "$work/standin.log" >&2
    exit 1
}

httpd soapgate "$RELEASE/bin/soapgate" soap_port
httpd floor "$RELEASE/bench/soapfloor-cgi" floor_port

declare -A total=([floor]=0 [read]=0 [write]=0) elapsed=([floor]=0 [read]=0 [write]=0)
order=(floor read write)
for ((round = 0; round < ROUNDS; round++)); do
    for ((i = 0; i < 3; i++)); do
        what="${order[$(((round + i) % 3))]}"
        case "$what" in
        floor) got="$(requests "$floor_port" soapgate-read.lua)" ;;
        read) got="$(requests "$soap_port" soapgate-read.lua)" ;;
        write) got="$(requests "$soap_port" soapgate-write.lua)" ;;
        esac
        read -r n secs <<<"$got"
        total[$what]=$((total[$what] + n))
        elapsed[$what]="$(awk -v a="${elapsed[$what]}" -v b="$secs" 'BEGIN { print a + b }')"
    done
done
per_second() { awk -v n="${total[$1]}" -v s="${elapsed[$1]}" 'BEGIN { printf "%.2f", n / s }'; }
floor="$(per_second floor)"
read_rate="$(per_second read)"
write_rate="$(per_second write)"
requests="$(grep -c ": ok$" "$work/standin.log" || true)"

printf '%-44s %10s req/s\n' "floor: fixed-answer CGI through lighttpd" "$floor"
printf '%-44s %10s req/s  (%s of the floor)\n' "soapgate read through lighttpd" "$read_rate" \
    "$(awk -v a="$read_rate" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')"
printf '%-44s %10s req/s  (%s of the floor)\n' "soapgate write through lighttpd" "$write_rate" \
    "$(awk -v a="$write_rate" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')"
echo "data-server requests answered: $requests (wrk -t2 -c8, $ROUNDS rounds of ${SECONDS_EACH}s each)"
for op in read write; do
    rate_var="${op}_rate"
    echo "BENCH soapgate_${op}_rate ${!rate_var} req/s fixed_answer_cgi $floor" \
        "$(awk -v a="${!rate_var}" -v b="$floor" 'BEGIN { printf "%.2f", a / b }') >=0.8"
done
