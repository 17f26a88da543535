#!/usr/bin/env bash
# Demo step: alertpost fills a mail template and the real ssmtp delivers it to a local SMTP
# sink on a free loopback port. Everything started here is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN="$(realpath "${BUILD:-build}")/bin"
PY=/usr/bin/python3 # Debian's python, which has aiosmtpd

echo "=== alertpost: one alert mail through ssmtp to a local SMTP sink ==="
work="$(mktemp -d "${TMPDIR:-/tmp}/alertpost-demo-XXXXXX")"
source scripts/lib.sh
remove_on_exit "$work" /tmp/email

port="$(free_port)"
start_bg "$PY" -m aiosmtpd -n -l "127.0.0.1:$port" -c aiosmtpd.handlers.Mailbox "$work/maildir"
wait_for 10 port_open "$port" || true

# alertpost runs "ssmtp -t < /tmp/email &"; the ssmtp found first on PATH is the real one,
# pointed at the sink by a configuration of its own.
mkdir -p "$work/bin" "$work/templates"
printf 'mailhub=127.0.0.1:%s\nhostname=gateway.example\nFromLineOverride=YES\n' "$port" \
    >"$work/ssmtp.conf"
printf '#!/bin/sh\nexec /usr/sbin/ssmtp -C "%s" "$@"\n' "$work/ssmtp.conf" >"$work/bin/ssmtp"
chmod 755 "$work/bin/ssmtp"
cp examples/alertpost/email.1 "$work/templates/email.1"

echo "\$ alertpost 1 97.4"
PATH="$work/bin:$PATH" ALERTPOST_TEMPLATE_DIR="$work/templates" "$BIN/alertpost" 1 97.4
echo "exit code $?"

wait_for 10 compgen -G "$work/maildir/new/*" >/dev/null || true
mail="$(compgen -G "$work/maildir/new/*" | head -n 1 || true)"
if [ -z "$mail" ]; then
    echo "no mail arrived at the sink" >&2
    exit 1
fi
echo "-- received by the SMTP sink on 127.0.0.1:$port:"
cat "$mail"
