#!/usr/bin/env bash
# Checks the built Debian packages in DEB (default build/deb; `make deb-test` builds them first):
#   lintian   no error, warning or information tag that is not overridden with a reason
#   files     each package's files against tests/deploy/deb/PACKAGE.files; the stand-in off PATH;
#             the lighttpd snippet a conffile; the unit neither enabled nor started by postinst
#   lighttpd  Debian's own lighttpd configuration with each packaged snippet (CGI, FastCGI)
#             enabled by lighty-enable-mod, in private mount and network namespaces: a write and a
#             read through the packaged soapgate against the packaged stand-in; the URLs below and
#             beside /soapgate refused; soapgate's error output on lighttpd's standard error, also
#             after Debian's rotation of lighttpd's logs; lighttpd still starting with another
#             site's server.breakagelog; the snippet's address-range line; the points page
#             and the chart library at /gateway/ with the page's Content-Security-Policy, and
#             nothing else below /gateway/
#   unit      the packaged ttyferry.service and rtugate@.service (as an instance): offline exposure
#             score at most 2.0 each; the packaged
#             ttyferry, run under strace, opening its serial device and relaying a TCP client
#             with nothing but the system calls, address families and writable files the unit
#             leaves it
# Needs root (namespaces, mounts). Prints one line per check; exits 1 when any check fails.
set -uo pipefail
cd "$(dirname "$0")/../.."
SRC=$PWD
DEB=$(cd "${DEB:-build/deb}" && pwd)
EXPECTED=$SRC/tests/deploy/deb
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)

WORK=$(mktemp -d /var/tmp/deb-test.XXXXXX)
[ -n "${DEB_TEST_KEEP:-}" ] && echo "work directory: $WORK"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${DEB_TEST_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

failed=0
pass() { printf 'PASS  %-9s %s\n' "$1" "$2"; }
fail() { printf 'FAIL  %-9s %s\n' "$1" "$2"; failed=1; }

deb_of() { echo "$DEB/${1}_${version}_${arch}.deb"; }
for p in gateway-tools gateway-tools-standin; do
    if [ ! -f "$(deb_of $p)" ]; then
        echo "no $(deb_of $p): run make deb first" >&2
        exit 1
    fi
done

# --- lintian ----------------------------------------------------------------------------------
if lintian --fail-on error,warning,info --display-info \
    "$DEB/gateway-tools_${version}_${arch}.changes" >"$WORK/lintian.log" 2>&1; then
    pass lintian "no tags (errors, warnings, information)"
else
    fail lintian "$(grep -c '^[EWI]:' "$WORK/lintian.log") tags:"
    grep '^[EWI]:' "$WORK/lintian.log" | sed 's/^/      /'
fi

# --- files ------------------------------------------------------------------------------------
expected_files() { # expected_files LIST: the list with "@docs DIR" expanded, sorted
    while IFS= read -r line; do
        case "$line" in
        '#'* | '') ;;
        '@docs '*)
            for doc in "$SRC"/docs/*.md; do echo "${line#@docs }$(basename "$doc")"; done
            ;;
        *) echo "$line" ;;
        esac
    done <"$1" | sort
}
packaged_files() { # packaged_files DEB: its files and links (no directories), sorted
    dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort
}
for p in gateway-tools gateway-tools-standin; do
    if diff -u <(expected_files "$EXPECTED/$p.files") <(packaged_files "$(deb_of $p)") \
        >"$WORK/$p.diff"; then
        pass files "$p: $(packaged_files "$(deb_of $p)" | wc -l) files as listed"
    else
        fail files "$p differs from tests/deploy/deb/$p.files (- listed, + packaged):"
        tail -n +3 "$WORK/$p.diff" | grep '^[-+]' | sed 's/^/      /'
    fi
done
on_path=$(packaged_files "$(deb_of gateway-tools-standin)" |
    grep -E '^(/usr/local)?/(usr/)?s?bin/' || true)
if [ -z "$on_path" ] && ! packaged_files "$(deb_of gateway-tools)" | grep -q standin; then
    pass files "the stand-in only in gateway-tools-standin, off PATH"
else
    fail files "the stand-in on PATH or in gateway-tools: $on_path"
fi
dpkg-deb -e "$(deb_of gateway-tools)" "$WORK/control"
for snippet in 20-soapgate.conf 20-soapgate-fastcgi.conf; do
    if grep -qx "/etc/lighttpd/conf-available/$snippet" "$WORK/control/conffiles"; then
        pass files "the lighttpd snippet $snippet is a conffile"
    else
        fail files "the lighttpd snippet $snippet is not among the conffiles"
    fi
done
if grep -Eq 'deb-systemd-invoke|systemctl.*(start|enable)|deb-systemd-helper (--quiet )?enable ' \
    <(grep -v "was-enabled" "$WORK/control/postinst" | grep -v '^\s*#' |
        grep -v "deb-systemd-helper enable 'ttyferry.service' >/dev/null || true" |
        grep -v "deb-systemd-helper enable 'rtugate@.service' >/dev/null || true"); then
    fail files "postinst enables or starts ttyferry.service or rtugate@.service"
else
    pass files "postinst neither enables nor starts ttyferry.service or rtugate@.service"
fi

# --- the packages' files, unpacked --------------------------------------------------------------
ROOT=$WORK/root
for p in gateway-tools gateway-tools-standin; do dpkg-deb -x "$(deb_of $p)" "$ROOT"; done

# --- lighttpd -----------------------------------------------------------------------------------
# In its own namespaces: /etc/lighttpd and /usr/lib as overlays carrying the package's files,
# lighttpd's log directory and /run on tmpfs; lighttpd runs with Debian's configuration (port 80,
# user www-data) and the snippet enabled the way an operator enables it. Its standard error (the
# systemd journal of an installed server) goes to WORK/MOD.VARIANT.stderr. Two variants:
#   plain       Debian's configuration and the snippet: a write and its read; every URL below or
#               beside /soapgate refused; soapgate's error output on lighttpd's standard error
#               and no log file of our own; then Debian's rotation of lighttpd's logs
#               (logrotate with its rule), after which soapgate's error output still reaches
#               lighttpd's standard error and no soapgate process holds a file of the log
#               directory open
#   restricted  another site's configuration sets server.breakagelog, and the snippet's
#               commented address-range line is put in force for 127.0.0.0/8: lighttpd starts,
#               127.0.0.1 gets its read, a client from 192.0.2.1 is refused
cat >"$WORK/lighttpd.sh" <<'EOF'
set -euo pipefail
ROOT=$1 WORK=$2 MOD=$3 VARIANT=$5
source "$4"
OUT=$WORK/$MOD.$VARIANT
ip link set lo up
# The overlay's writable layer on a tmpfs: overlayfs refuses one on an overlay (a container's root).
mkdir -p "$WORK/layer"
mount -t tmpfs tmpfs "$WORK/layer"
mkdir "$WORK/layer/up" "$WORK/layer/work"
mount -t overlay overlay -o "lowerdir=/etc/lighttpd,upperdir=$WORK/layer/up,workdir=$WORK/layer/work" \
    /etc/lighttpd
mount -t overlay overlay -o "lowerdir=$ROOT/usr/lib:/usr/lib" /usr/lib
mount -t overlay overlay -o "lowerdir=$ROOT/usr/share:/usr/share" /usr/share
mount -t tmpfs tmpfs /var/log/lighttpd
chown www-data:www-data /var/log/lighttpd
chmod 0750 /var/log/lighttpd
mount -t tmpfs tmpfs /run
# What Debian's lighttpd package creates at boot (tmpfiles): its runtime directory, where the
# FastCGI snippet puts the processes' sockets.
install -d -o www-data -g www-data -m 0750 /run/lighttpd
cp "$ROOT"/etc/lighttpd/conf-available/*-soapgate*.conf /etc/lighttpd/conf-available/
if [ "$VARIANT" = restricted ]; then
    echo 'server.breakagelog = "/var/log/lighttpd/other-site.log"' \
        >/etc/lighttpd/conf-available/30-other-site.conf
    lighty-enable-mod other-site >>"$WORK/enable.log" 2>&1
    sed -i 's|^\( *\)#\(\$HTTP\["remoteip"\] != \)"[^"]*"|\1\2"127.0.0.0/8"|' \
        "/etc/lighttpd/conf-available/20-$MOD.conf"
    grep -q '^ *$HTTP\["remoteip"\] != "127.0.0.0/8"' "/etc/lighttpd/conf-available/20-$MOD.conf"
    ip addr add 192.0.2.1/32 dev lo
fi
lighty-enable-mod "$MOD" >>"$WORK/enable.log" 2>&1 || { cat "$WORK/enable.log"; exit 1; }
lighttpd -tt -f /etc/lighttpd/lighttpd.conf

start_packaged_servers "$ROOT/usr/libexec/gateway-tools/dataserver-standin" "$WORK" "$OUT.stderr"
soap '<IOWrite><IOWriteChannel>3</IOWriteChannel><IOWriteValue>21.5</IOWriteValue></IOWrite>' \
    >"$OUT.write"
soap '<IOReadRequest><IOReadRequestChannel>3</IOReadRequestChannel></IOReadRequest>' >"$OUT.read"
if [ "$VARIANT" = restricted ]; then
    curl -sS --max-time 20 -o /dev/null -w '%{http_code}\n' --interface 192.0.2.1 \
        --data-binary '<IOReadRequestChannel>3</IOReadRequestChannel>' \
        http://127.0.0.1/soapgate >"$OUT.foreign"
    exit 0
fi
# Every URL below or beside /soapgate, with its status (GET, as a browser fetches).
for url in /soapgate/ /soapgate/x /soapgate%2f /soapgateX /soapgate-admin /soapgate.wsdl; do
    echo "$url $(curl -sS --max-time 20 -o /dev/null -w '%{http_code}' "http://127.0.0.1$url")"
done >"$OUT.urls"
# The points page: its files and the chart library (status, the policy header), and what is not
# the page's.
for url in /gateway/ /gateway/points.js /gateway/chart.min.js /gateway/x /gateway/../etc/passwd; do
    printf '%s %s\n' "$url" "$(curl -sS --max-time 20 -D - -o /dev/null "http://127.0.0.1$url" |
        awk 'NR == 1 { printf "%s", $2 } tolower($1) == "content-security-policy:" { printf " csp" }')"
done >"$OUT.page"
# soapgate's error output: a broken request before and after the rotation of the logs.
broken() {
    curl -sS --max-time 20 --data-binary '<IOReadRequest><IOReadRequestChannel>3' \
        http://127.0.0.1/soapgate >/dev/null || true
    for _ in $(seq 50); do
        [ "$(grep -c "XML PARSE ERROR" "$OUT.stderr")" -ge "$1" ] && break
        sleep 0.1
    done
}
broken 1
ls /var/log/lighttpd >"$OUT.logs"
logrotate -f -s "$WORK/logrotate.state" /etc/logrotate.d/lighttpd
broken 2
# The files the soapgate processes (lighttpd's children) hold open.
for pid in $(pgrep -P "$httpd"); do ls -l "/proc/$pid/fd/"; done >"$OUT.fds"
EOF
# Each snippet alone (they both claim /soapgate): the CGI program and the FastCGI processes.
for mod in soapgate soapgate-fastcgi; do
    for variant in plain restricted; do
        out=$WORK/$mod.$variant
        if ! timeout 120 unshare -mn --propagation private bash "$WORK/lighttpd.sh" "$ROOT" "$WORK" \
            "$mod" "$SRC/tests/deploy/packaged_servers.sh" "$variant" >"$WORK/lighttpd.log" 2>&1; then
            fail lighttpd "$mod, $variant: lighttpd with the snippet did not come up:"
            sed 's/^/      /' "$WORK/lighttpd.log" "$out.stderr" 2>/dev/null
            continue
        fi
        if grep -q '<IOWriteResponseValue>1.000000</IOWriteResponseValue>' "$out.write" &&
            grep -q '<IOReadResponseValue>21.500000</IOReadResponseValue>' "$out.read"; then
            pass lighttpd "$mod, $variant: a write of 21.5 and its read through lighttpd"
        else
            fail lighttpd "$mod, $variant: unexpected answers: write: $(cat "$out.write") read: $(cat "$out.read")"
            sed 's/^/      /' "$WORK/standin.log"
        fi
        if [ "$variant" = restricted ]; then
            if [ "$(cat "$out.foreign")" = 403 ]; then
                pass lighttpd "$mod: with another site's breakage log, and 192.0.2.1 refused (403) by the range line"
            else
                fail lighttpd "$mod: a client outside the range got $(cat "$out.foreign"), not 403"
            fi
            continue
        fi
        if refused=$(awk '$2 != 403 && $2 != 404' "$out.urls") && [ -z "$refused" ] &&
            [ "$(wc -l <"$out.urls")" -eq 6 ]; then
            pass lighttpd "$mod: $(awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }' "$out.urls")"
        else
            fail lighttpd "$mod: URLs beside /soapgate not refused:"
            sed 's/^/      /' "$out.urls"
        fi
        if [ "$(cat "$out.page")" = "$(printf '%s\n' '/gateway/ 200 csp' '/gateway/points.js 200 csp' \
            '/gateway/chart.min.js 200 csp' '/gateway/x 404 csp' '/gateway/../etc/passwd 404')" ]; then
            pass lighttpd "$mod: $(paste -sd, "$out.page" | sed 's/,/, /g')"
        else
            fail lighttpd "$mod: the points page not served as it should be:"
            sed 's/^/      /' "$out.page"
        fi
        if grep -q "XML PARSE ERROR" "$out.stderr" && [ "$(cat "$out.logs")" = error.log ]; then
            pass lighttpd "$mod: soapgate's error output on lighttpd's standard error, no log of its own"
        else
            fail lighttpd "$mod: soapgate's error output not on lighttpd's standard error, or a log of its own:"
            sed 's/^/      /' "$out.logs"
        fi
        if [ "$(grep -c "XML PARSE ERROR" "$out.stderr")" -ge 2 ] &&
            ! grep -q /var/log/lighttpd "$out.fds"; then
            pass lighttpd "$mod: after the rotation of lighttpd's logs, soapgate's error output still arrives"
        else
            fail lighttpd "$mod: after the rotation of lighttpd's logs, soapgate's error output is lost:"
            grep /var/log/lighttpd "$out.fds" | sed 's/^/      /'
        fi
    done
done

# --- the systemd unit -------------------------------------------------------------------------
UNIT=$ROOT/lib/systemd/system/ttyferry.service
# rtugate's template is scored as an instance of it (a serial device name).
cp "$ROOT/lib/systemd/system/rtugate@.service" "$WORK/rtugate@ttyUSB0.service"
for unit in "$UNIT" "$WORK/rtugate@ttyUSB0.service"; do
    name=$(basename "$unit")
    score=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
        sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p")
    if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
        pass unit "$name: offline exposure score $score (at most 2.0)"
    else
        fail unit "$name: offline exposure score '${score}' (at most 2.0)"
        systemd-analyze security --offline=yes "$unit" 2>&1 | grep '✗' | sed 's/^/      /'
    fi
done

# The packaged ttyferry on a pseudo-terminal pair (socat), traced while a TCP client sends two
# bytes to the device and gets two back; then each traced system call, address family and file
# opened for writing is held against the unit's settings.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$WORK/ferry.sh" <<'EOF'
set -euo pipefail
ROOT=$1 WORK=$2 PORT=$3
ip link set lo up
socat PTY,link="$WORK/ttyAM1",rawer PTY,link="$WORK/device",rawer &
bridge=$!
for _ in $(seq 50); do [ -e "$WORK/device" ] && [ -e "$WORK/ttyAM1" ] && break; sleep 0.1; done
BAS_SERIAL_PORT_21="$WORK/ttyAM1" TTYFERRY_TCP_PORT=$PORT \
    strace -f -qq -o "$WORK/strace.log" "$ROOT/usr/sbin/ttyferry" >"$WORK/ferry.out" 2>&1 &
ferry=$!
# ttyferry is strace's child: ending it ends the trace (its relaying child ends with it).
trap 'kill $(cat /proc/$ferry/task/*/children) $bridge 2>/dev/null; wait || true' EXIT
python3 - "$WORK/device" "$PORT" <<'PY'
import os, socket, sys, time
device, port = sys.argv[1], int(sys.argv[2])
fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
for _ in range(100):
    try:
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        break
    except OSError:
        time.sleep(0.1)
client.sendall(b"AB")
got = b""
while len(got) < 2:
    got += os.read(fd, 2 - len(got))
assert got == b"AB", got
os.write(fd, b"CD")
back = b""
while len(back) < 2:
    back += client.recv(2 - len(back))
assert back == b"CD", back
client.close()
time.sleep(0.3)
PY
EOF
if timeout 60 unshare -n bash "$WORK/ferry.sh" "$ROOT" "$WORK" "$port" >"$WORK/ferry.log" 2>&1; then
    pass unit "ttyferry relays a TCP client to its serial device under strace"
    if python3 "$SRC/tests/deploy/unit_allows.py" "$UNIT" "$WORK/strace.log" "$WORK/ttyAM1" \
        >"$WORK/allows.log" 2>&1; then
        pass unit "$(tail -n 1 "$WORK/allows.log")"
    else
        fail unit "ttyferry needs what its unit takes away:"
        sed 's/^/      /' "$WORK/allows.log"
    fi
else
    fail unit "ttyferry did not relay under strace:"
    sed 's/^/      /' "$WORK/ferry.log" "$WORK/ferry.out"
fi

exit $failed
