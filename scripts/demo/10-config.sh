#!/usr/bin/env bash
# Demo step: the default configuration of a new gateway, written as its XML document.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
BUILD="${BUILD:-build}"
out="$(demo_path default_cfg.xml)"

echo "=== Configuration: the default gateway configuration as an XML document ==="
echo "(bas_default_cfg builds it with make_default_bas_cfg and writes it with write_xml_cfg;"
echo " lines end with CR LF and are indented with tabs; the file is $out)"
echo
"$BUILD/bin/bas_default_cfg" "$out"
# Show the tabs as two spaces and drop the carriage returns for the terminal: the system
# settings and the first channel, then the end of the document.
shown="$(sed -e 's/\r$//' -e 's/\t/  /g' "$out")"
sed -n '1,55p' <<<"$shown"
echo "      ..."
tail -n 3 <<<"$shown"
echo
echo "($(wc -l <"$out") lines, $(wc -c <"$out") bytes)"
echo
