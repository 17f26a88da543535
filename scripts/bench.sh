#!/usr/bin/env bash
# Runs every benchmark program of the release build (bench_*), then every benchmark script in
# bench/, and writes their figures into docs/performance.md (between the BENCH markers).
#
# Convention: a benchmark reports each figure on a line of its own on standard output,
#
#     BENCH <name> <value> <unit> <peer> <peer_value> <ratio> <goal>
#
# name: one word (the figure); value and unit: our figure; peer: one word naming what it is
# measured against in the same run ("-" for none); peer_value: its figure in the same unit
# ("-" for none); ratio: value / peer_value ("-" for none); goal: the bound the ratio must keep,
# ">=0.8" or "<=2" ("-" for none). Everything else a benchmark prints is shown as it comes.
# Google Benchmark programs print no such lines; their rows are taken from their CSV report.
#
# BENCH_STRICT=1 makes a missed goal or a failed benchmark fail the run (default: reported in
# the table only, since absolute figures on a shared machine vary). BENCH_DOC=path writes the
# table elsewhere (default docs/performance.md).
set -uo pipefail
cd "$(dirname "$0")/.."

# Some benchmarks start servers under fixed names (the data server's abstract socket). Run as
# root, the whole run happens in a network namespace of its own with only a loopback interface,
# so that it cannot meet a test run on the same machine; BENCH_NETNS=0 turns that off.
if [ "${BENCH_NETNS:-1}" = 1 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
    [ -z "${BENCH_IN_NETNS:-}" ]; then
    exec unshare -n bash -c 'ip link set lo up && BENCH_IN_NETNS=1 exec bash scripts/bench.sh'
fi

export RELEASE="${RELEASE:-build/release}"
DOC="${BENCH_DOC:-docs/performance.md}"
STRICT="${BENCH_STRICT:-0}"
shopt -s nullglob

source scripts/lib.sh
temp_files lines out table # the BENCH/ROBUST lines, one program's output, the table
failed=()

# run NAME COMMAND...: shows the output as it comes and keeps the BENCH lines.
run() {
    local name="$1"
    shift
    echo "== $name"
    if ! "$@" | tee "$out"; then
        echo "== $name: FAILED"
        failed+=("$name")
    fi
    grep '^BENCH ' "$out" >>"$lines"
}

# Google Benchmark rows ("name,iterations,real_time,cpu_time,time_unit,...") as BENCH lines.
gbench() {
    "$1" --benchmark_format=csv | awk -F, '
        /^name,/ { next }
        NF >= 5 { gsub(/"/, "", $1); printf "BENCH %s %.4g %s/op - - - -\n", $1, $4, $5 }'
}

for b in "$RELEASE"/bench/bench_*; do
    [ -x "$b" ] || continue
    if { ldd "$b" 2>/dev/null | grep -q libbenchmark; } || grep -q -a 'benchmark_format' "$b"; then
        run "$(basename "$b")" gbench "$b"
    else
        run "$(basename "$b")" "$b"
    fi
done
for s in bench/*.sh; do
    run "$(basename "$s")" bash "$s"
done

# The table: one row per figure, with the peer's figure from the same run and whether the
# ratio keeps its goal.
missed=0
{
    echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores ($(uname -m)," \
        "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end), commit" \
        "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)."
    echo
    echo "| figure | value | unit | peer | peer's value | ratio | goal | met |"
    echo "| --- | ---: | --- | --- | ---: | ---: | --- | --- |"
    while read -r _ name value unit peer peer_value ratio goal _; do
        met="-"
        if [ "${goal:--}" != "-" ] && [ "${ratio:--}" != "-" ]; then
            if awk -v r="$ratio" -v g="$goal" 'BEGIN {
                    op = substr(g, 1, 2); bound = substr(g, 3) + 0
                    exit !((op == ">=" && r + 0 >= bound) || (op == "<=" && r + 0 <= bound)) }'; then
                met="yes"
            else
                met="**no**"
                missed=1
            fi
        fi
        echo "| $name | $value | $unit | ${peer:--} | ${peer_value:--} | ${ratio:--} | ${goal:--} | $met |"
    done <"$lines"
    for f in "${failed[@]}"; do
        echo "| $f | failed | | | | | | **no** |"
    done
} >"$table"

put_table "$DOC" BENCH Performance "$table"
echo
cat "$table"
echo "(written to $DOC)"

if [ "$STRICT" = 1 ] && { [ "$missed" = 1 ] || [ ${#failed[@]} -gt 0 ]; }; then
    exit 1
fi
exit 0
