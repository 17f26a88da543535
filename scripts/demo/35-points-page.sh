#!/usr/bin/env bash
# Demo step: the points page (docs/points-page.md) with soapgate as FastCGI processes under
# lighttpd (deploy/lighttpd-points-page.conf) and the data-server stand-in. Prints the page's
# address, fetches it once, and keeps it up for DEMO_PAGE_SECONDS seconds (default 0: not at
# all; Ctrl-C ends the wait) so that it can be opened in a browser. Everything started here is
# stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN="$(realpath "${BUILD:-build}")/bin"
hold="${DEMO_PAGE_SECONDS:-0}"

echo "=== the points page: the channels live in a browser, through soapgate ==="
work="$(mktemp -d "${TMPDIR:-/tmp}/points-page-demo-XXXXXX")"
source scripts/lib.sh
remove_on_exit "$work"

start_standin "$BIN/dataserver-standin" "$work/standin.log"
port="$(free_port)"
mkdir -p "$work/run"
SOAPGATE_PORT="$port" SOAPGATE_BIN="$BIN/soapgate" SOAPGATE_RUNDIR="$work/run" \
    SOAPGATE_WWW="$PWD/www" start_bg lighttpd -D -f deploy/lighttpd-points-page.conf
wait_for 10 port_open "$port"

# Two channels with values, for the page to show.
for write in "1 55.5" "2 41.25"; do
    set -- $write
    curl -sS --max-time 20 -o /dev/null --data-binary \
        "<IOWrite><IOWriteChannel>$1</IOWriteChannel><IOWriteValue>$2</IOWriteValue></IOWrite>" \
        "http://127.0.0.1:$port/soapgate"
done
page="http://127.0.0.1:$port/gateway/#p=1:Supply&p=2:Return&p=9:Not%20there&t=1,2"
echo "points page: $page"
curl -sS --max-time 20 -D "$work/headers" -o "$work/page.html" "http://127.0.0.1:$port/gateway/"
echo "GET /gateway/: $(head -n 1 "$work/headers" | tr -d '\r'), $(grep -c . "$work/page.html") lines"
grep -i '^Content-Security-Policy' "$work/headers" | tr -d '\r'
answer_header() { # the X-Gateway-Result line of a read of channel $1
    curl -sS --max-time 20 -D - -o /dev/null --data-binary \
        "<IOReadRequestChannel>$1</IOReadRequestChannel>" "http://127.0.0.1:$port/soapgate" |
        grep -i '^X-Gateway-Result' | tr -d '\r'
}
echo "read of channel 1: $(answer_header 1)"
echo "read of channel 9: $(answer_header 9)"

if [ "$hold" -gt 0 ]; then
    echo "the page stays up for $hold s (Ctrl-C ends it sooner): open $page"
    trap 'echo; echo "stopped on request"' INT
    sleep "$hold" || true
    trap - INT
fi
