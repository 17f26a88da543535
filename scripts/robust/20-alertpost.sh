#!/usr/bin/env bash
# alertpost under memcheck, end to end: the real ssmtp delivers to a local SMTP sink. A small
# and a large template are sent (both mails must arrive with the value in them); a refused
# index and a missing template end with exit code 1. Only alertpost runs under memcheck, not the
# shell and the mail program it starts.
source "$(dirname "$0")/lib.sh"

port="$(free_port)"
start_bg "$PY" -m aiosmtpd -n -l "127.0.0.1:$port" -c aiosmtpd.handlers.Mailbox "$WORK/maildir"
sink=$bg_pid
wait_for 10 port_open "$port" || {
    report alertpost-sink FAIL "the SMTP sink did not start"
    finish
}

mkdir -p "$WORK/bin" "$WORK/templates"
printf 'mailhub=127.0.0.1:%s\nhostname=gateway.example\nFromLineOverride=YES\n' "$port" \
    >"$WORK/ssmtp.conf"
printf '#!/bin/sh\nexec /usr/sbin/ssmtp -C "%s" "$@"\n' "$WORK/ssmtp.conf" >"$WORK/bin/ssmtp"
chmod 755 "$WORK/bin/ssmtp"
cp examples/alertpost/email.1 "$WORK/templates/email.1"
# The large template: the same mail with a body of 8,000 lines (about 0.5 MB).
{
    cat examples/alertpost/email.1
    for n in $(seq 8000); do
        printf 'Reading %05d of the trend log before the alarm: nominal, within limits.\n' "$n"
    done
} >"$WORK/templates/email.2"

run_alertpost() { # run_alertpost LOG ARGS...
    local log="$1"
    shift
    PATH="$WORK/bin:$PATH" ALERTPOST_TEMPLATE_DIR="$WORK/templates" \
        vg "$log" "$BIN/alertpost" "$@" >/dev/null 2>&1
}

ok=1
run_alertpost "$WORK/vg-small" 1 97.4 || ok=0
wait_for 20 bash -c "[ \$(ls '$WORK/maildir/new' 2>/dev/null | wc -l) -ge 1 ]" || ok=0
run_alertpost "$WORK/vg-large" 2 101.9 || ok=0
wait_for 20 bash -c "[ \$(ls '$WORK/maildir/new' 2>/dev/null | wc -l) -ge 2 ]" || ok=0
mails=$(grep -l -E 'reached  (97\.4|101\.9)  degrees' "$WORK"/maildir/new/* 2>/dev/null | wc -l)
if [ $ok = 1 ] && [ "$mails" = 2 ]; then
    vg_report alertpost-memcheck-send "$WORK/vg-small" "$WORK/vg-large" \
        "templates of 0.2 kB and 0.5 MB, both mails received by the sink"
else
    report alertpost-memcheck-send FAIL "a run failed or a mail did not arrive ($mails of 2)"
fi

# Refusals: exit code 1, no memcheck error, nothing lost.
results=()
ok=1
for args in "1/2 5" "99 5" "12345678901234 5"; do
    log="$WORK/vg-refused-${#results[@]}"
    # shellcheck disable=SC2086
    run_alertpost "$log" $args
    rc=$?
    read -r e d i p _ <<<"$(vg_figures "$log")"
    results+=("$rc")
    [ $rc = 1 ] && [ "$e" = 0 ] && [ $((d + i + p)) = 0 ] || ok=0
done
if [ $ok = 1 ]; then
    report alertpost-memcheck-refused ok "index with a slash, missing template, 14-digit index:" \
        "exit code 1, no memcheck error, nothing lost"
else
    report alertpost-memcheck-refused FAIL "exit codes ${results[*]} (expected 1), or errors"
fi
stop_bg "$sink"
finish
