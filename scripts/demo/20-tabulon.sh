#!/usr/bin/env bash
# Demo step: tabulon converts the example Modbus map into the gateway's XML unit file, which is
# then checked for well-formedness with xmllint (wrapped in a root element: the unit file is a
# bare sequence of unit_cfg elements). A second run shows a refused map.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
BUILD="${BUILD:-build}"
map=examples/tabulon/plant_map.csv
out="$(demo_path plant_map.xml)"

echo "=== tabulon: a CSV Modbus map converted into the XML unit file ==="
echo "(the map: $map, $(wc -l <"$map") rows; three RTU units and one Modbus/TCP unit at"
echo " 192.168.92.50 with two unit addresses; the output: $out)"
echo
"$BUILD/bin/tabulon" "$map" "$out" 2>&1
echo "exit code: $?"
echo
echo "--- units and channels, in the order written (reference, mask, kind, function code) ---"
tr -d '\r' <"$out" | awk '
    /<unit_cfg / { match($0, /type="[^"]*"/); t = substr($0, RSTART + 6, RLENGTH - 7)
                   ip = ""; if (match($0, /ip_address="[^"]*"/)) ip = substr($0, RSTART + 12, RLENGTH - 13) "/"
                   match($0, / address="[^"]*"/); a = substr($0, RSTART + 10, RLENGTH - 11)
                   printf "unit %s%s (%s)\n", ip, a, t }
    /<chn_cfg / { match($0, /name="[^"]*"/); n = substr($0, RSTART + 6, RLENGTH - 7) }
    /<reg_mask>/ { m = $0; gsub(/.*<reg_mask>|<\/reg_mask>.*/, "", m) }
    /<reg_num>/ { r = $0; gsub(/.*<reg_num>|<\/reg_num>.*/, "", r) }
    /<chn_type>/ { k = $0; gsub(/.*<chn_type>|<\/chn_type>.*/, "", k) }
    /<reg_fcn>/ { f = $0; gsub(/.*<reg_fcn>|<\/reg_fcn>.*/, "", f) }
    /<\/chn_cfg>/ { printf "    %-6s mask %-12s %-16s fcn %-3s %s\n", r, m, k, f, n }'
echo
echo "--- the first channel as written (tabs shown as two spaces, CR LF as LF) ---"
awk '{ sub(/\r$/, ""); gsub(/\t/, "  "); print } /<\/chn_cfg>/ { exit }' "$out"
echo "  ..."
echo
wrapped="$BUILD/demo/plant_map.wrapped.xml"
{ echo "<units>"; cat "$out"; echo "</units>"; } >"$wrapped"
xmllint --noout "$wrapped"
echo "xmllint: the unit file, wrapped in a root element, is well-formed XML"
echo "($(grep -c '<unit_cfg ' "$out") units, $(grep -c '<chn_cfg ' "$out") channels, $(wc -c <"$out") bytes)"
echo
echo "--- a map with an illegal reference (20001: table 2 does not exist) ---"
bad="$BUILD/demo/bad_map.csv"
printf 'AHU-1,0,Supply Fan Command,1,1,16 Bit Unsigned Integer,BINARY_OUTPUT,1,NO_UNITS,0,0\n' >"$bad"
printf 'AHU-1,0,Wrong Table,1,20001,16 Bit Unsigned Integer,ANALOG_INPUT,2,NO_UNITS,0,0\n' >>"$bad"
set +e
"$BUILD/bin/tabulon" "$bad" "$BUILD/demo/bad_map.xml" 2>&1
rc=$?
set -e
echo "exit code: $rc; output file left: $([ -e "$BUILD/demo/bad_map.xml" ] && echo yes || echo no)"
echo
