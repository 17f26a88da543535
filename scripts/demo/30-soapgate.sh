#!/usr/bin/env bash
# Demo step: soapgate under lighttpd (deploy/lighttpd-soapgate.conf) on a free loopback port,
# in front of the data-server stand-in; curl posts a SOAP write and a SOAP read. Everything
# started here is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN="$(realpath "${BUILD:-build}")/bin"

echo "=== soapgate: a SOAP write and a SOAP read through lighttpd and the data-server stand-in ==="
work="$(mktemp -d "${TMPDIR:-/tmp}/soapgate-demo-XXXXXX")"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # wait_for SECONDS COMMAND...: true once the command succeeds
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do
        "$@" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

"$BIN/dataserver-standin" >"$work/standin.log" 2>&1 &
pids+=($!)
if ! wait_for 10 grep -q "objects on" "$work/standin.log"; then
    echo "the data-server stand-in did not start:" >&2
    cat "$work/standin.log" >&2
    exit 1
fi
head -n 1 "$work/standin.log"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/www"
SOAPGATE_PORT="$port" SOAPGATE_BIN="$BIN/soapgate" SOAPGATE_RUNDIR="$work/www" \
    lighttpd -D -f deploy/lighttpd-soapgate.conf &
pids+=($!)
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
url="http://127.0.0.1:$port/soapgate"
echo "lighttpd runs soapgate at $url"

post() { # post TITLE BODY
    echo
    echo "-- $1"
    echo "request:  $2"
    local answer
    answer="$(curl -sS --max-time 20 --data-binary "$2" \
        -H "Content-Type: application/soap+xml; charset=utf-8" "$url")"
    echo "response: $answer"
    echo "value:    $(sed -n 's/.*<IO[A-Za-z]*ResponseValue>\([^<]*\)<.*/\1/p' <<<"$answer")"
}
envelope() {
    printf '<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>%s</soap:Body></soap:Envelope>' "$1"
}

post "write 21.5 to channel 3" \
    "$(envelope '<IOWrite><IOWriteChannel>3</IOWriteChannel><IOWriteValue>21.5</IOWriteValue></IOWrite>')"
post "read channel 3" \
    "$(envelope '<IOReadRequest><IOReadRequestChannel>3</IOReadRequestChannel></IOReadRequest>')"
post "write to channel 0, which the data server does not have: the answer is 0" \
    "$(envelope '<IOWrite><IOWriteValue>1</IOWriteValue></IOWrite>')"

echo
echo "-- the stand-in's log:"
tail -n +2 "$work/standin.log"
