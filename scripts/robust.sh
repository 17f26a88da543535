#!/usr/bin/env bash
# Load, fault and memory checks of the four programs (`make robust`): runs scripts/robust/*.sh in
# name order against the plain build ($PLAIN, default build/plain; valgrind needs a build
# without sanitizers) and writes their figures into docs/robustness.md (between the ROBUST
# markers).
#
# Convention: a check reports each result on a line of its own on standard output,
#
#     ROBUST <check> <ok|FAIL|note> <figures, free text to the end of the line>
#
# and exits non-zero when any of its results failed. ROBUST_ONLY="20-alertpost 40-ttyferry"
# limits the run to those checks; ROBUST_DOC=path writes the table elsewhere.
#
# The checks start servers under fixed names (TCP port 5001, the data server's abstract socket
# "/var/tmp/server", the message file /tmp/email). Run as root, the whole run happens in a network
# namespace of its own, with only a loopback interface, and with a /tmp of its own, so that it
# cannot meet another run of the tests on the same machine; ROBUST_NETNS=0 turns that off. Every
# process a check starts is stopped by its process id.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "${ROBUST_NETNS:-1}" = 1 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
    [ -z "${ROBUST_IN_NETNS:-}" ]; then
    exec unshare -n -m bash -c 'mount --make-rprivate / && mount -t tmpfs robust /tmp &&
        ip link set lo up && ROBUST_IN_NETNS=1 exec bash scripts/robust.sh'
fi

export PLAIN="$(realpath "${PLAIN:-build/plain}")"
DOC="${ROBUST_DOC:-docs/robustness.md}"
shopt -s nullglob

source scripts/lib.sh
temp_files lines out table # the BENCH/ROBUST lines, one program's output, the table
failed=()

for s in scripts/robust/[0-9]*.sh; do
    name="$(basename "$s" .sh)"
    if [ -n "${ROBUST_ONLY:-}" ] && ! grep -qw -- "$name" <<<"$ROBUST_ONLY"; then
        continue
    fi
    echo "== $name"
    start=$SECONDS
    if ! bash "$s" 2>&1 | tee "$out"; then
        failed+=("$name")
    fi
    echo "== $name: $((SECONDS - start)) s"
    grep '^ROBUST ' "$out" >>"$lines"
done

{
    echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, commit" \
        "$(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(valgrind --version 2>/dev/null)."
    echo
    echo "| check | result | figures |"
    echo "| --- | --- | --- |"
    while read -r _ check result rest; do
        [ "$result" = FAIL ] && result="**$result**"
        echo "| $check | $result | $rest |"
    done <"$lines"
} >"$table"

put_table "$DOC" ROBUST Robustness "$table"
echo
cat "$table"
echo "(written to $DOC)"

if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}"
    exit 1
fi
exit 0
