#!/usr/bin/env bash
# The operator's round on a fresh Debian machine (it installs into the running system: use it in
# a throw-away root such as the fresh-machine check's, as root): installs the built packages with
# apt, converts the example map with tabulon, enables the lighttpd snippet and serves a read and a
# write through soapgate against the stand-in, then purges both packages and shows that nothing
# they created is left (the file system's list of files before and after, apt's own records and
# logs aside).
#   usage: tests/deploy/install_purge.sh [DEB_DIR]      (default build/deb, from `make deb`)
set -euo pipefail
cd "$(dirname "$0")/../.."
DEB=$(cd "${1:-build/deb}" && pwd)
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
export DEBIAN_FRONTEND=noninteractive
step() { printf '\n$ %s\n' "$*"; }

WORK=$(mktemp -d /tmp/install-purge.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# Every file and link outside the pseudo file systems, the temporary directories, this source
# tree and the records apt and dpkg keep of their own work; lighttpd's own error log is written
# by the server run below, whichever modules it has, and man-db's index cache (/var/cache/man)
# is rebuilt by its trigger whenever a package with manual pages comes or goes.
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
        -o -path "$PWD" -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache/apt \
        -o -path /var/cache/debconf -o -path /var/log/apt -o -path /var/cache/ldconfig \
        -o -path /var/cache/man \) -prune \
        -o ! -type d -print | grep -Ev '^/var/log/(dpkg.log|lighttpd/error.log)$' | sort
}
snapshot >"$WORK/before"

step apt install ./gateway-tools_${version}_${arch}.deb ./gateway-tools-standin_${version}_${arch}.deb
(cd "$DEB" && apt-get install -y -q --no-install-recommends \
    "./gateway-tools_${version}_${arch}.deb" "./gateway-tools-standin_${version}_${arch}.deb" |
    grep -E '^(Setting up|Unpacking) gateway' || true)
step dpkg -L gateway-tools
dpkg -L gateway-tools | grep -v '/$' | while read -r f; do [ -d "$f" ] || echo "$f"; done
step systemctl is-enabled ttyferry "(no systemd running here: the unit's enablement links)"
ls /etc/systemd/system/multi-user.target.wants/ttyferry.service 2>/dev/null ||
    echo "ttyferry.service: not enabled"

step tabulon /usr/share/doc/gateway-tools/examples/plant_map.csv units.xml
(cd "$WORK" && tabulon /usr/share/doc/gateway-tools/examples/plant_map.csv units.xml)
echo "units.xml: $(wc -c <"$WORK/units.xml") bytes"
head -n 6 "$WORK/units.xml"

step lighty-enable-mod soapgate
lighty-enable-mod soapgate
ls -l /etc/lighttpd/conf-enabled/ | grep soapgate
# lighttpd's package may have started a server of its own on port 80 (its init script, where no
# systemd runs): this one runs with the same configuration in a network namespace of its own, with
# /run on a tmpfs for its pid file.
step "lighttpd -D -f /etc/lighttpd/lighttpd.conf & /usr/libexec/gateway-tools/dataserver-standin &"
cat >"$WORK/serve.sh" <<'EOF2'
set -euo pipefail
WORK=$1
source "$2"
ip link set lo up
mount -t tmpfs tmpfs /run
start_packaged_servers /usr/libexec/gateway-tools/dataserver-standin "$WORK"
# Only the value of an answer.
soap_value() {
    soap "$1" | grep -o '<IO[A-Za-z]*ResponseValue>[^<]*<'
}
printf '\n$ curl http://127.0.0.1/soapgate (write 21.5 to channel 3)\n'
soap_value '<IOWrite><IOWriteChannel>3</IOWriteChannel><IOWriteValue>21.5</IOWriteValue></IOWrite>'
printf '\n$ curl http://127.0.0.1/soapgate (read channel 3)\n'
soap_value '<IOReadRequest><IOReadRequestChannel>3</IOReadRequestChannel></IOReadRequest>'
printf '\n$ curl http://127.0.0.1/soapgate (a broken request)\n'
curl -sS -o /dev/null -w '%{http_code}\n' --data-binary '<IOReadRequest>' http://127.0.0.1/soapgate
# soapgate's error output reaches lighttpd's standard error (here this transcript; the journal
# of a server that systemd runs).
sleep 0.5
EOF2
unshare -mn --propagation private bash "$WORK/serve.sh" "$WORK" "$PWD/tests/deploy/packaged_servers.sh"

step apt purge gateway-tools gateway-tools-standin
apt-get purge -y -q gateway-tools gateway-tools-standin | grep -E '^(Removing|Purging) ' || true
snapshot >"$WORK/after"
step "diff <files before install> <files after purge>"
if diff "$WORK/before" "$WORK/after"; then
    echo "(no difference: nothing the packages created is left)"
else
    exit 1
fi
ls /etc/lighttpd/conf-enabled/ | grep soapgate || echo "(no soapgate link in /etc/lighttpd/conf-enabled)"
