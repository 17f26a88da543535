#!/usr/bin/env bash
# Demo step: what the demo shows, and a check that the programs are built and that the fixed
# names the programs need (TCP port 5001, the data server's socket) are free on this machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN="${BUILD:-build}/bin"

cat <<'TEXT'
=== Gateway tools: a tour of the four programs ===
Everything runs on this machine, on loopback addresses and pseudo-terminals only:

  1. the library's configuration document: written from the defaults, and read back
  2. tabulon    converts a CSV Modbus map into the gateway's XML unit file
  3. soapgate   answers a SOAP write and a SOAP read through lighttpd, in front of a
                stand-in for the gateway's data server
  4. ttyferry   joins TCP port 5001 to a pseudo-terminal; a Modbus RTU master on the
                network reads registers of a simulated RTU device through it
  5. rtugate    carries Modbus/TCP requests (mbpoll) to a simulated RTU unit; a unit
                that is not there is answered 0x0B and isolated, without stalling the line
  6. alertpost  fills a mail template; the real ssmtp delivers it to a local SMTP sink

Every process a step starts is stopped by its process id before the next step begins.
TEXT
echo

missing=()
for program in tabulon soapgate ttyferry rtugate alertpost dataserver-standin; do
    [ -x "$BIN/$program" ] || missing+=("$program")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "not built in $BIN: ${missing[*]} (their steps will fail)" >&2
fi
# TCP port 5001 (ttyferry's fixed port) and the abstract socket "/var/tmp/server" (the data
# server's fixed name) must not be taken by someone else.
if grep -q ":1389 00000000:0000 0A" /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
    echo "TCP port 5001 is in use on this machine: the ttyferry step cannot listen on it" >&2
fi
if grep -qE " @/var/tmp/server(@*)$" /proc/net/unix 2>/dev/null; then
    echo "a data server already listens on /var/tmp/server: the soapgate step cannot start its stand-in" >&2
fi
echo "Programs: $(realpath "$BIN"); work files: ${TMPDIR:-/tmp}"
