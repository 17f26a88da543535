#!/usr/bin/env bash
# soapgate through lighttpd with the data-server stand-in: 5,000 requests from four clients at
# once, every answer checked byte for byte; soapgate under memcheck with a small and a large
# body; and with data servers that fail (never answer, answer the object count and then never,
# answer one byte every 2 seconds), every request, one with a read and a write included, must end
# within the receive time-out (3 s) plus one second.
source "$(dirname "$0")/lib.sh"

REQUESTS="${ROBUST_SOAP_REQUESTS:-5000}"
TIMEOUT_S=3 # the data-server client's receive time-out

if [ -z "${ROBUST_IN_NETNS:-}" ]; then
    echo "note: not in a network namespace of its own; the data server's fixed socket name may" \
        "meet another run on this machine"
fi

start_standin() {
    start_bg "$BIN/dataserver-standin" >"$WORK/standin.log" 2>&1
    standin=$bg_pid
    wait_for 10 grep -q "objects on" "$WORK/standin.log"
}

# The web server, as deployed (deploy/lighttpd-soapgate.conf), on a free loopback port.
port="$(free_port)"
mkdir -p "$WORK/httpd"
SOAPGATE_PORT="$port" SOAPGATE_BIN="$BIN/soapgate" SOAPGATE_RUNDIR="$WORK/httpd" \
    start_bg lighttpd -D -f deploy/lighttpd-soapgate.conf
url="http://127.0.0.1:$port/soapgate"
wait_for 10 port_open "$port" || {
    report soapgate-httpd FAIL "lighttpd did not start"
    finish
}

# --- load ------------------------------------------------------------------------------------
if start_standin; then
    if figures="$("$PY" scripts/robust/soap_load.py "$url" "$REQUESTS" 4 tests/data/soapgate)"; then
        report soapgate-load ok "$figures"
    else
        report soapgate-load FAIL "$figures"
    fi
else
    report soapgate-load FAIL "the data-server stand-in did not start"
fi

# --- memcheck --------------------------------------------------------------------------------
# soapgate run as the web server runs it: CONTENT_LENGTH and the body on standard input.
soap() { # soap LOG BODY-FILE: soapgate under memcheck; the answer in LOG.out
    CONTENT_LENGTH=$(stat -c %s "$2") REQUEST_METHOD=POST vg "$1" "$BIN/soapgate" <"$2" \
        >"$1.out" 2>/dev/null
}
printf '<r><IOReadRequestChannel>2</IOReadRequestChannel><IOWriteChannel>2</IOWriteChannel>'`
    `'<IOWriteValue>7.5</IOWriteValue></r>' >"$WORK/small.xml"
{
    printf '<Envelope><Body>'
    for n in $(seq 20000); do printf '<pad n="%d">filler text &amp; more</pad>' "$n"; done
    printf '<IOReadRequestChannel>2</IOReadRequestChannel><IOWriteChannel>2</IOWriteChannel>'
    printf '<IOWriteValue>7.5</IOWriteValue></Body></Envelope>'
} >"$WORK/large.xml"
soap "$WORK/vg-small" "$WORK/small.xml"
soap "$WORK/vg-large" "$WORK/large.xml"
answered=$(cat "$WORK/vg-small.out" "$WORK/vg-large.out" |
    grep -c -e 'IOReadResponseValue>' -e 'IOWriteResponseValue>1.000000<')
if [ "$answered" = 4 ]; then
    vg_report soapgate-memcheck "$WORK/vg-small" "$WORK/vg-large" \
        "read and write, bodies of 0.1 kB and 1 MB"
else
    report soapgate-memcheck FAIL "no right answer under memcheck"
fi
printf '<IOReadRequestChannel>2</IOReadRequestChannel><oops></IOReadRequestChannel>' \
    >"$WORK/broken.xml"
soap "$WORK/vg-broken" "$WORK/broken.xml"
read -r e d i p _ <<<"$(vg_figures "$WORK/vg-broken")"
if [ "$e" = 0 ] && grep -q 'IOReadResponseValue>' "$WORK/vg-broken.out"; then
    report soapgate-memcheck-broken ok "read before broken XML: answered, no memcheck error," \
        "$((d + i + p)) bytes lost"
else
    report soapgate-memcheck-broken FAIL "errors $e, answer: $(head -c 200 "$WORK/vg-broken.out")"
fi
stop_bg "$standin"

# --- failing data servers ----------------------------------------------------------------------
# Eight requests at once through the web server (reads, writes, one body with both); each one's
# time is taken by curl.
timed_requests() { # timed_requests OUT: lines "kind seconds answer-value"
    local n pids=()
    for n in 1 2 3 4 5 6 7 8; do
        local body="<IOReadRequestChannel>$n</IOReadRequestChannel>" kind=read
        [ $n -ge 6 ] && body="<IOWriteChannel>$n</IOWriteChannel><IOWriteValue>1</IOWriteValue>" &&
            kind=write
        [ $n = 8 ] && body="<IOReadRequestChannel>1</IOReadRequestChannel>$body" && kind=both
        body="<r>$body</r>"
        (curl -s -m 60 -o "$WORK/answer-$n" -w "$kind %{time_total}\n" --data-binary "$body" "$url" \
            >"$WORK/time-$n") &
        pids+=($!)
    done
    wait "${pids[@]}"
    cat "$WORK"/time-*
}
for mode in silent count drip; do
    start_bg "$PY" scripts/robust/faulty_server.py "$mode" >"$WORK/faulty.log" 2>&1
    faulty=$bg_pid
    wait_for 10 grep -q listening "$WORK/faulty.log"
    times="$(timed_requests)"
    stop_bg "$faulty"
    single=$(awk '$1 != "both" { if ($2 > m) m = $2 } END { printf "%.1f", m }' <<<"$times")
    both=$(awk '$1 == "both" { printf "%.1f", $2 }' <<<"$times")
    zeros=$(grep -l 'ResponseValue>0.000000<' "$WORK"/answer-* | wc -l)
    text="data server '$mode': 7 single-operation requests at once, the longest ${single} s; one"
    text+=" body with a read and a write ${both} s; $zeros of 8 answered 0.000000"
    if awk -v m="$single" -v b="$both" -v t="$TIMEOUT_S" 'BEGIN { exit !(m <= t + 1 && b <= t + 1) }'; then
        report "soapgate-$mode-server" ok "$text"
    else
        report "soapgate-$mode-server" FAIL "$text (bound: $((TIMEOUT_S + 1)) s)"
    fi
done
finish
