#!/usr/bin/env bash
# Builds the Debian packages (debian/) from this tree into DEB (default build/deb): a copy of the
# tree goes to DEB/gateway-tools-VERSION, and dpkg-buildpackage puts the .deb files beside it.
# The version is the one of debian/changelog, the only place it is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
DEB=${DEB:-build/deb}

version=$(dpkg-parsechangelog -S Version)
echo "gateway-tools $version (from debian/changelog)"

mkdir -p "$DEB"
DEB=$(cd "$DEB" && pwd)
src="$DEB/gateway-tools-$version"
rm -rf "$src"
rm -f "$DEB"/*.deb "$DEB"/*.buildinfo "$DEB"/*.changes
mkdir -p "$src"
# The working tree as it is (uncommitted changes included), without build output.
tar -C . --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$src" -xf -

(cd "$src" && dpkg-buildpackage -b -us -uc -j"${DEB_JOBS:-2}")
rm -rf "$src"
ls -1 "$DEB"/*.deb
