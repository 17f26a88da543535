#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the benchmarks need.
# Idempotent: asks apt only when a package is missing, and runs `apt-get update` only then.
set -euo pipefail

packages=(
    # build
    g++ cmake ninja-build pkg-config make libfcgi-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    # peers for tests, benchmarks and the demo
    libexpat1-dev libmodbus-dev python3-pymodbus python3-serial libpugixml-dev libxml2-dev python3-serial-asyncio
    lighttpd curl ssmtp python3-aiosmtpd socat libxml2-utils python3-zeep python3-suds mbpoll
    wrk hyperfine valgrind iproute2 procps
    # the points page (libjs-chart.js) and its browser tests
    libjs-chart.js chromium chromium-driver python3-selenium
    # the manual pages' check (man --warnings)
    man-db groff-base
    # the Debian packages (make deb) and their checks (make deb-test)
    build-essential debhelper dpkg-dev lintian systemd strace logrotate
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
