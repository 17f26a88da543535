#!/usr/bin/env bash
# Demo step: soapgate under lighttpd (deploy/lighttpd-soapgate.conf) on a free loopback port,
# in front of the data-server stand-in; curl posts a SOAP write and a SOAP read. Everything
# started here is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN="$(realpath "${BUILD:-build}")/bin"

echo "=== soapgate: a SOAP write and a SOAP read through lighttpd and the data-server stand-in ==="
work="$(mktemp -d "${TMPDIR:-/tmp}/soapgate-demo-XXXXXX")"
source scripts/lib.sh
remove_on_exit "$work"

start_standin "$BIN/dataserver-standin" "$work/standin.log"
head -n 1 "$work/standin.log"

port="$(free_port)"
mkdir -p "$work/www"
SOAPGATE_PORT="$port" SOAPGATE_BIN="$BIN/soapgate" SOAPGATE_RUNDIR="$work/www" \
    start_bg lighttpd -D -f deploy/lighttpd-soapgate.conf
wait_for 10 port_open "$port"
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
