#!/usr/bin/env bash
# Load benchmark of soapgate: requests per second through lighttpd with the data-server stand-in,
# in both of soapgate's modes, each beside a floor program in the same lighttpd setup:
#   CGI      (deploy/lighttpd-soapgate.conf)          against a trivial CGI program that prints
#            a fixed answer (the web server and a process start per request);
#   FastCGI  (deploy/lighttpd-soapgate-fastcgi.conf)  against a trivial FastCGI responder that
#            answers the same fixed text (the web server and the FastCGI round trip), and
#            against the CGI floor (what the persistent mode gains).
#
# The machine is shared and its load drifts over a run, so the six measurements (the two floors,
# read and write in each mode) are interleaved: SOAP_BENCH_ROUNDS rounds (default 3), each
# measuring all six for SOAP_BENCH_SECONDS (default 4) in a rotated order. A rate is all its
# requests over all its time, so every figure has seen the same stretches of load.
set -euo pipefail
cd "$(dirname "$0")/.."
RELEASE="$(realpath "${RELEASE:-build/release}")"
SECONDS_EACH="${SOAP_BENCH_SECONDS:-4}"
ROUNDS="${SOAP_BENCH_ROUNDS:-3}"
work="$(mktemp -d /tmp/soapgate-bench-XXXXXX)"
source scripts/lib.sh
remove_on_exit "$work"

httpd() { # httpd NAME CONFIG PROGRAM VAR: starts lighttpd with deploy/CONFIG, sets VAR to its port
    # Runs in this shell (not in a command substitution), so that the pid is stopped at the end.
    local port
    port="$(free_port)"
    mkdir -p "$work/$1"
    SOAPGATE_PORT="$port" SOAPGATE_BIN="$3" SOAPGATE_RUNDIR="$work/$1" \
        start_bg lighttpd -D -f "deploy/$2" >/dev/null 2>&1
    wait_for 10 port_open "$port"
    printf -v "$4" '%s' "$port"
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

start_bg "$RELEASE/bin/dataserver-standin" >"$work/standin.log" 2>&1
wait_for 10 grep -q "objects on" "$work/standin.log" || {
    cat "$work/standin.log" >&2
    exit 1
}

httpd soapgate lighttpd-soapgate.conf "$RELEASE/bin/soapgate" soap_port
httpd floor lighttpd-soapgate.conf "$RELEASE/bench/soapfloor-cgi" floor_port
httpd fastcgi lighttpd-soapgate-fastcgi.conf "$RELEASE/bin/soapgate" fcgi_port
httpd fastcgi-floor lighttpd-soapgate-fastcgi.conf "$RELEASE/bench/soapfloor-fcgi" fcgi_floor_port

# Measurement: port and wrk script.
declare -A port_of=([floor]=$floor_port [read]=$soap_port [write]=$soap_port
    [fcgi_floor]=$fcgi_floor_port [fcgi_read]=$fcgi_port [fcgi_write]=$fcgi_port)
declare -A lua_of=([floor]=soapgate-read.lua [read]=soapgate-read.lua
    [write]=soapgate-write.lua [fcgi_floor]=soapgate-read.lua [fcgi_read]=soapgate-read.lua
    [fcgi_write]=soapgate-write.lua)
order=(floor read write fcgi_floor fcgi_read fcgi_write)
declare -A total elapsed
for what in "${order[@]}"; do
    total[$what]=0
    elapsed[$what]=0
done
for ((round = 0; round < ROUNDS; round++)); do
    for ((i = 0; i < ${#order[@]}; i++)); do
        what="${order[$(((round + i) % ${#order[@]}))]}"
        got="$(requests "${port_of[$what]}" "${lua_of[$what]}")"
        read -r n secs <<<"$got"
        total[$what]=$((total[$what] + n))
        elapsed[$what]="$(awk -v a="${elapsed[$what]}" -v b="$secs" 'BEGIN { print a + b }')"
    done
done
per_second() { awk -v n="${total[$1]}" -v s="${elapsed[$1]}" 'BEGIN { printf "%.2f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
declare -A rate
for what in "${order[@]}"; do
    rate[$what]="$(per_second "$what")"
done
requests="$(grep -c ": ok$" "$work/standin.log" || true)"

printf '%-48s %10s req/s\n' "floor: fixed-answer CGI through lighttpd" "${rate[floor]}"
printf '%-48s %10s req/s\n' "floor: fixed-answer FastCGI through lighttpd" "${rate[fcgi_floor]}"
for op in read write; do
    printf '%-48s %10s req/s  (%s of the CGI floor)\n' "soapgate $op, CGI" "${rate[$op]}" \
        "$(ratio "${rate[$op]}" "${rate[floor]}")"
    printf '%-48s %10s req/s  (%s of the CGI floor, %s of the FastCGI floor)\n' \
        "soapgate $op, FastCGI" "${rate[fcgi_$op]}" "$(ratio "${rate[fcgi_$op]}" "${rate[floor]}")" \
        "$(ratio "${rate[fcgi_$op]}" "${rate[fcgi_floor]}")"
done
echo "data-server requests answered: $requests (wrk -t2 -c8, $ROUNDS rounds of ${SECONDS_EACH}s each)"
for op in read write; do
    echo "BENCH soapgate_${op}_rate ${rate[$op]} req/s fixed_answer_cgi ${rate[floor]}" \
        "$(ratio "${rate[$op]}" "${rate[floor]}") >=0.8"
done
for op in read write; do
    echo "BENCH soapgate_fastcgi_${op}_rate ${rate[fcgi_$op]} req/s fixed_answer_cgi" \
        "${rate[floor]} $(ratio "${rate[fcgi_$op]}" "${rate[floor]}") >=20"
    echo "BENCH soapgate_fastcgi_${op}_vs_fastcgi ${rate[fcgi_$op]} req/s fixed_answer_fastcgi" \
        "${rate[fcgi_floor]} $(ratio "${rate[fcgi_$op]}" "${rate[fcgi_floor]}") >=0.8"
done
