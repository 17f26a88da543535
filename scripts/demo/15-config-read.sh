#!/usr/bin/env bash
# Demo step: the configuration document of the step before, read back into the records.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
BUILD="${BUILD:-build}"
doc="$(demo_path default_cfg.xml)"
[ -f "$doc" ] || "$BUILD/bin/bas_default_cfg" "$doc"

echo "=== Configuration: the XML document read back ==="
echo "(bas_read_cfg reads $doc with read_xml_cfg and counts its units and channels)"
echo
"$BUILD/bin/bas_read_cfg" "$doc"
echo
