#!/usr/bin/env bash
# Demo step: Modbus/TCP masters reach a Modbus RTU unit through rtugate:
#
#   mbpoll (Modbus/TCP) -- TCP -- rtugate -- serial line -- rtu_peer slave (unit 17)
#
# The serial line is a pseudo-terminal pair (socat). Then a unit that is not on the line (0x0B,
# then isolated), an address the gateway has no path to (0x0A), and the units' counters
# (SIGUSR1). Everything started here is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN="$(realpath "${BUILD:-build}")/bin"

echo "=== rtugate: Modbus/TCP masters reach an RTU unit; a dead unit does not stall the others ==="
work="$(mktemp -d "${TMPDIR:-/tmp}/rtugate-demo-XXXXXX")"
if [ ${#work} -gt 70 ]; then
    rmdir "$work"
    work="$(mktemp -d /tmp/rtugate-demo-XXXXXX)"
fi
source scripts/lib.sh
remove_on_exit "$work"
PORT=$(free_port)

wait_until() {
    local what="$1"
    shift
    wait_for 10 "$@" || {
        echo "timed out waiting for $what" >&2
        exit 1
    }
}

start_bg socat "PTY,link=$work/ttyUSB0,rawer" "PTY,link=$work/unit-port,rawer"
wait_until "the serial line" test -e "$work/ttyUSB0" -a -e "$work/unit-port"
start_bg "$BIN/rtu_peer" slave "$work/unit-port" 17

echo "\$ rtugate -p $PORT -s 57600 --parity N -t 200 --dead-after 2 -v $work/ttyUSB0"
start_bg "$BIN/rtugate" -p "$PORT" -s 57600 --parity N -t 200 --dead-after 2 -v "$work/ttyUSB0" \
    2>"$work/rtugate.log"
gate=$bg_pid
wait_until "rtugate on TCP port $PORT" port_open "$PORT"

if ! command -v mbpoll >/dev/null; then
    echo "(mbpoll is not installed: scripts/install-deps.sh installs it)"
    exit 0
fi
poll() {
    echo "\$ mbpoll -m tcp -p $PORT $*"
    mbpoll -m tcp -p "$PORT" "$@" 2>&1 | sed -n '/^\[/p; /failed/p' || true
}
poll -a 17 -t 4 -r 10 127.0.0.1 1234 5678
poll -a 17 -t 4 -r 10 -c 2 -1 127.0.0.1
poll -a 17 -t 3 -r 1 -c 3 -1 127.0.0.1
poll -a 9 -t 4 -r 1 -1 -o 2 127.0.0.1
poll -a 9 -t 4 -r 1 -1 -o 2 127.0.0.1
poll -a 9 -t 4 -r 1 -1 -o 2 127.0.0.1
poll -a 250 -t 4 -r 1 -1 127.0.0.1
kill -USR1 "$gate"
sleep 0.2
echo "-- rtugate's standard error (-v, then SIGUSR1):"
cat "$work/rtugate.log"
