# Shell helpers shared by the demo steps (scripts/demo/), the robustness checks (scripts/robust/)
# and the benchmark scripts (bench/). Sourced, not run.
#
#   start_bg COMMAND...        starts a server in the background; its pid is in $bg_pid
#   start_standin PROGRAM LOG  starts the data-server stand-in PROGRAM (output in LOG) with
#                              start_bg and waits (10 s at most) until it has loaded its points;
#                              ends the script with LOG shown when it does not
#   stop_bg PID                stops one of them (SIGTERM, then reaps it)
#   remove_on_exit PATH...     a file or directory removed when the script ends
#   temp_files VAR...          a fresh temporary file in each variable, removed when it ends
#   wait_for SECONDS COMMAND...  retries COMMAND every 0.1 s until it succeeds or time is up
#   free_port                  a free TCP port on 127.0.0.1
#   port_open PORT             true when a TCP connection to 127.0.0.1:PORT succeeds
#   demo_path NAME             prints $BUILD/demo/NAME (BUILD defaults to build), the folder
#                              made: where a demo step keeps what it writes
#   put_table DOC MARKER TITLE TABLE
#                              puts the file TABLE into DOC between the lines
#                              <!-- MARKER:BEGIN --> and <!-- MARKER:END -->, keeping the rest
#                              as written; a DOC without them becomes "# TITLE" and the table
#
# When the script ends, however it ends, every server still running is stopped by its pid (the
# last started first) and the paths given to remove_on_exit are removed.

bg_pids=()
exit_paths=()

start_bg() {
    "$@" &
    bg_pid=$!
    bg_pids+=("$bg_pid")
}

start_standin() {
    start_bg "$1" >"$2" 2>&1
    if ! wait_for 10 grep -q "objects on" "$2"; then
        echo "the data-server stand-in did not start:" >&2
        cat "$2" >&2
        exit 1
    fi
}

stop_bg() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local pid kept=()
    for pid in "${bg_pids[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    bg_pids=("${kept[@]}")
}

remove_on_exit() {
    exit_paths+=("$@")
}

temp_files() {
    local var
    for var in "$@"; do
        printf -v "$var" '%s' "$(mktemp)"
        remove_on_exit "${!var}"
    done
}

lib_on_exit() {
    local i
    for ((i = ${#bg_pids[@]} - 1; i >= 0; i--)); do
        kill "${bg_pids[$i]}" 2>/dev/null || true
        wait "${bg_pids[$i]}" 2>/dev/null || true
    done
    if [ ${#exit_paths[@]} -gt 0 ]; then
        rm -rf "${exit_paths[@]}"
    fi
}
trap lib_on_exit EXIT

wait_for() {
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do
        "$@" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

demo_path() {
    local dir="${BUILD:-build}/demo"
    mkdir -p "$dir"
    printf '%s/%s\n' "$dir" "$1"
}

port_open() {
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

put_table() {
    local doc="$1" begin="<!-- $2:BEGIN -->" end="<!-- $2:END -->" title="$3" table="$4"
    if [ -f "$doc" ] && grep -qF "$begin" "$doc" && grep -qF "$end" "$doc"; then
        awk -v b="$begin" -v e="$end" -v t="$table" '
            $0 == b { print; while ((getline l < t) > 0) print l; skip = 1; next }
            $0 == e { skip = 0 }
            !skip { print }' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
    else
        { echo "# $title"; echo; echo "$begin"; cat "$table"; echo "$end"; } >"$doc"
    fi
}
