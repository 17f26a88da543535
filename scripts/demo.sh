#!/usr/bin/env bash
# Runs each step of the demo under scripts/demo/ in order; each step prints its own heading.
#
# The runner times every step, and after each one checks that nothing the step started is still
# running: every process of the demo carries a token in its environment, and one that still
# carries it after its step has ended was left behind (it is named, stopped by its process id,
# and the demo fails). At the end it checks that the programs' fixed paths are cleaned up.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD="${BUILD:-build}"
export BAS_DEMO_RUN="demo-$$-$(date +%s%N)"

# Work files of the steps go below the build directory, not into /tmp; the Python peers write no
# byte-code caches next to their modules.
export TMPDIR="$(realpath -m "$BUILD/demo/tmp")"
export PYTHONDONTWRITEBYTECODE=1
mkdir -p "$TMPDIR"

# Fixed paths of the programs: alertpost's message file, and the data server's socket name
# (abstract, so normally never a file). Whatever the demo finds there already is not its own.
fixed_paths=(/tmp/email /var/tmp/server)
preexisting=()
for p in "${fixed_paths[@]}"; do
    if [ -e "$p" ]; then preexisting+=("$p"); fi
done

# Fills `left` with the pids of processes that carry this run's token. grep runs without the
# token itself, so that it does not find itself.
left=()
find_leftovers() {
    local f pid
    left=()
    while IFS= read -r f; do
        pid="${f#/proc/}"
        left+=("${pid%/environ}")
    done < <(env -u BAS_DEMO_RUN grep -lsxzF "BAS_DEMO_RUN=$BAS_DEMO_RUN" /proc/[0-9]*/environ)
}

now_ms() { date +%s%3N; }
seconds_since() { # seconds_since START_MS: "12.3"
    local ms=$(($(now_ms) - $1))
    printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}

failed=0
steps=0
demo_start=$(now_ms)
for step in scripts/demo/*.sh; do
    step_start=$(now_ms)
    if ! bash "$step"; then
        echo "!!! demo step $step failed" >&2
        failed=1
    fi
    steps=$((steps + 1))

    # A mail command started in the background, or a server on its way down, gets a moment.
    deadline=$(($(now_ms) + 5000))
    while find_leftovers && [ ${#left[@]} -gt 0 ] && [ "$(now_ms)" -lt "$deadline" ]; do
        sleep 0.2
    done
    if [ ${#left[@]} -gt 0 ]; then
        failed=1
        for pid in "${left[@]}"; do
            echo "!!! left running by $step: pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
            kill "$pid" 2>/dev/null || true
        done
        sleep 1
        for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    fi
    echo "[$(basename "$step" .sh): $(seconds_since "$step_start") s]"
    echo
done

for p in "${fixed_paths[@]}"; do
    if [ -e "$p" ] && [[ " ${preexisting[*]} " != *" $p "* ]]; then
        echo "!!! the demo left $p behind" >&2
        failed=1
    fi
done
rmdir "$TMPDIR" 2>/dev/null || true

if [ "$failed" -ne 0 ]; then
    echo "=== The demo FAILED after $(seconds_since "$demo_start") s (see the messages above) ===" >&2
    exit 1
fi
echo "=== Done: $steps steps in $(seconds_since "$demo_start") s; nothing left running, no files left outside $BUILD ==="
