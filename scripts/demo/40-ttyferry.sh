#!/usr/bin/env bash
# Demo step: a Modbus RTU master on the network side talks through ttyferry to a Modbus RTU
# slave on the serial line, the way integrators use a serial server:
#
#   rtu_peer master -- virtual port -- socat -- TCP 5001 -- ttyferry -- serial port
#     -- socat -- rtu_peer slave
#
# The serial ports are pseudo-terminals. Everything started here is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN="$(realpath "${BUILD:-build}")/bin"
PORT=5001

echo "=== ttyferry: a Modbus RTU master reaches a slave through the serial pass-through ==="
# Work files below the demo's directory; /tmp when that path is too long for the serial layer's
# device names (87 characters).
work="$(mktemp -d "${TMPDIR:-/tmp}/ttyferry-demo-XXXXXX")"
if [ ${#work} -gt 70 ]; then
    rmdir "$work"
    work="$(mktemp -d /tmp/ttyferry-demo-XXXXXX)"
fi
source scripts/lib.sh
remove_on_exit "$work"

# wait_until DESCRIPTION COMMAND...: up to 10 s, else the demo stops.
wait_until() {
    local what="$1"
    shift
    wait_for 10 "$@" || {
        echo "timed out waiting for $what" >&2
        exit 1
    }
}
listening() { grep -q "00000000:$(printf '%04X' "$PORT") 00000000:0000 0A" /proc/net/tcp; }

# The serial line: ttyferry's port and the slave's port joined back to back.
start_bg socat "PTY,link=$work/ttyAM1,rawer" "PTY,link=$work/slave-port,rawer"
wait_until "the serial line" test -e "$work/ttyAM1" -a -e "$work/slave-port"
start_bg "$BIN/rtu_peer" slave "$work/slave-port" 17

echo "\$ ttyferry        (serial port 21 -> $work/ttyAM1, TCP port $PORT)"
BAS_SERIAL_PORT_21="$work/ttyAM1" start_bg "$BIN/ttyferry" >"$work/ttyferry.log"
wait_until "ttyferry on TCP port $PORT" listening

# The integrator's side: a virtual serial port that socat joins to ttyferry.
start_bg socat "PTY,link=$work/vcom,rawer" "TCP:127.0.0.1:$PORT,nodelay"
wait_until "the virtual serial port" test -e "$work/vcom"

echo "\$ rtu_peer master $work/vcom 17"
"$BIN/rtu_peer" master "$work/vcom" 17
echo "-- ttyferry's log:"
tr -d '\r' <"$work/ttyferry.log"
