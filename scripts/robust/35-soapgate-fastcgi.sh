#!/usr/bin/env bash
# soapgate as FastCGI processes of lighttpd (deploy/lighttpd-soapgate-fastcgi.conf) with the
# data-server stand-in: a soak of SOAK_REQUESTS (default 100,000) requests from four clients at
# once (writes, read-backs, bodies with a read and a write, broken XML after a read, an unknown
# channel), every answer compared byte for byte. The stand-in is stopped in the middle and
# started again a second later: requests may fail only while it is down (answered as the CGI
# program answers without a data server) and must succeed again afterwards. The resident size
# and the descriptor count of each soapgate process are sampled from /proc once a second: after
# the warm-up they must stay flat, and the processes must be the same at the end (none ended or
# was replaced).
source "$(dirname "$0")/lib.sh"

REQUESTS="${SOAK_REQUESTS:-100000}"
RSS_SLACK_KB=256 # growth of a process's resident size allowed after the warm-up
FD_SLACK=1       # a sample may fall inside a request, which holds its web-server connection

start_standin() {
    start_bg "$BIN/dataserver-standin" >>"$WORK/standin.log" 2>&1
    standin=$bg_pid
    wait_for 10 bash -c "[ \$(grep -c 'objects on' '$WORK/standin.log') -ge $1 ]"
}
if ! start_standin 1; then
    report soapgate-fastcgi-soak FAIL "the data-server stand-in did not start"
    finish
fi

port="$(free_port)"
mkdir -p "$WORK/httpd"
SOAPGATE_PORT="$port" SOAPGATE_BIN="$BIN/soapgate" SOAPGATE_RUNDIR="$WORK/httpd" \
    start_bg lighttpd -D -f deploy/lighttpd-soapgate-fastcgi.conf
httpd=$bg_pid
url="http://127.0.0.1:$port/soapgate"
if ! wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"; then
    report soapgate-fastcgi-soak FAIL "lighttpd did not start"
    finish
fi

# The soapgate processes: lighttpd's children.
soapgates() { pgrep -P "$httpd" -x soapgate | sort -n | tr '\n' ' '; }
sample() { # one line per process: seconds pid rss_kb descriptors
    local pid
    for pid in $(soapgates); do
        echo "$SECONDS $pid $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)" \
            "$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)"
    done
}
sampler() {
    while :; do
        sample >>"$WORK/samples"
        sleep 1
    done
}

marker="$WORK/data-server-down"
SOAP_LOAD_DOWN_MARKER="$marker" "$PY" scripts/robust/soap_load.py "$url" "$REQUESTS" 4 \
    tests/data/soapgate >"$WORK/load.out" 2>&1 &
load=$!
start=$SECONDS
before="$(soapgates)"
sampler &
sampler_pid=$!
bg_pids+=("$sampler_pid")

# The outage in the middle: once the stand-in has answered half as many requests as the load
# sends (each sends one or two).
wait_for 900 bash -c "[ \$(grep -c ': ok\$' '$WORK/standin.log') -ge $((REQUESTS / 2)) ]"
outage_at=$((SECONDS - start))
touch "$marker"
stop_bg "$standin"
sleep 1
start_standin 2 || echo "the stand-in did not start again" >>"$WORK/load.out"
rm -f "$marker"
outage_s=$((SECONDS - start - outage_at))

wait "$load"
load_rc=$?
stop_bg "$sampler_pid"
after="$(soapgates)"
figures="$(head -n 1 "$WORK/load.out")"

# Flat: per process, the largest resident size and descriptor count after the warm-up (the
# first 5 s) against the first sample after it; the descriptors again at the very end.
read -r rss_first rss_max fd_first fd_max procs <<<"$(awk -v t0=$((start + 5)) '
    $1 >= t0 && NF == 4 {
        if (!($2 in r0)) { r0[$2] = $3; f0[$2] = $4; n++ }
        if ($3 > rmax[$2]) rmax[$2] = $3
        if ($4 > fmax[$2]) fmax[$2] = $4
    }
    END {
        for (p in r0) {
            if (rmax[p] - r0[p] > g) { g = rmax[p] - r0[p]; a = r0[p]; b = rmax[p] }
            if (fmax[p] - f0[p] >= fg) { fg = fmax[p] - f0[p]; c = f0[p]; d = fmax[p] }
        }
        print a + 0, b + 0, c + 0, d + 0, n + 0
    }' "$WORK/samples")"
text="$figures; stand-in stopped at ${outage_at} s for ${outage_s} s; $procs soapgate processes,"
text+=" resident size ${rss_first} -> at most ${rss_max} kB, descriptors ${fd_first} -> at most"
text+=" ${fd_max} (after a 5 s warm-up, sampled once a second)"
if [ "$load_rc" = 0 ] && [ "$before" = "$after" ] && [ -n "$before" ] &&
    [ $((rss_max - rss_first)) -le "$RSS_SLACK_KB" ] && [ "$fd_max" -le $((fd_first + FD_SLACK)) ] &&
    grep -q "answered as without a data server" <<<"$figures"; then
    report soapgate-fastcgi-soak ok "$text"
else
    report soapgate-fastcgi-soak FAIL "$text; processes before: $before, after: $after"
    tail -n +2 "$WORK/load.out" | head -n 20
fi
finish
