#!/usr/bin/env bash
# Load benchmark of soapgate: requests per second through lighttpd (deploy/lighttpd-soapgate.conf)
# with the data-server stand-in, measured with wrk in the same run as a trivial CGI program that
# prints a fixed answer (the floor: the web server and a process start per request). Reports both
# rates and their ratio. SOAP_BENCH_SECONDS (default 10) sets the length of each measurement.
set -euo pipefail
cd "$(dirname "$0")/.."
RELEASE="$(realpath "${RELEASE:-build/release}")"
SECONDS_EACH="${SOAP_BENCH_SECONDS:-10}"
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
rate() { # rate PORT LUA: requests per second; fails on errors or non-2xx answers
    local out
    out="$(wrk -t2 -c8 -d"${SECONDS_EACH}s" -s "bench/$2" "http://127.0.0.1:$1/soapgate")"
    if grep -qE "Non-2xx|Socket errors" <<<"$out"; then
        echo "$out" >&2
        return 1
    fi
    awk '/Requests\/sec:/ { print $2 }' <<<"$out"
}

"$RELEASE/bin/dataserver-standin" >"$work/standin.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q "objects on" "$work/standin.log" || {
    cat "$work/standin.log" >&2
    exit 1
}

httpd soapgate "$RELEASE/bin/soapgate" soap_port
httpd floor "$RELEASE/bench/soapfloor-cgi" floor_port

floor="$(rate "$floor_port" soapgate-read.lua)"
read_rate="$(rate "$soap_port" soapgate-read.lua)"
write_rate="$(rate "$soap_port" soapgate-write.lua)"
requests="$(grep -c ": ok$" "$work/standin.log" || true)"

printf '%-44s %10s req/s\n' "floor: fixed-answer CGI through lighttpd" "$floor"
printf '%-44s %10s req/s  (%s of the floor)\n' "soapgate read through lighttpd" "$read_rate" \
    "$(awk -v a="$read_rate" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')"
printf '%-44s %10s req/s  (%s of the floor)\n' "soapgate write through lighttpd" "$write_rate" \
    "$(awk -v a="$write_rate" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')"
echo "data-server requests answered: $requests (wrk -t2 -c8, ${SECONDS_EACH}s each)"
for op in read write; do
    rate_var="${op}_rate"
    echo "BENCH soapgate_${op}_rate ${!rate_var} req/s fixed_answer_cgi $floor" \
        "$(awk -v a="${!rate_var}" -v b="$floor" 'BEGIN { printf "%.2f", a / b }') >=0.8"
done
