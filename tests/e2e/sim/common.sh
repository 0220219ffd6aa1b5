# Helpers for the kviron-sim tests: start the simulator in a fresh folder, read the lines it
# prints, stop it. Every start carries --exit-after-seconds as a safety net, every wait is bounded.
set -eu

SIM=$1
CASE=$2
WORK=$(mktemp -d)
SIM_PID=

cleanup() {
    if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2> /dev/null; then
        kill -TERM "$SIM_PID" 2> /dev/null || true
        wait "$SIM_PID" 2> /dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if [ -f "$WORK/sim.err" ]; then
        echo "--- kviron-sim stderr:" >&2
        cat "$WORK/sim.err" >&2
    fi
    if [ -f "$WORK/transcript.jsonl" ]; then
        echo "--- transcript:" >&2
        cat "$WORK/transcript.jsonl" >&2
    fi
    exit 1
}

# start_sim ARGS...: starts kviron-sim with a transcript and waits (at most 10 s) for "Готов".
start_sim() {
    rm -f "$WORK/sim.out" "$WORK/sim.err" "$WORK/transcript.jsonl"
    "$SIM" --transcript "$WORK/transcript.jsonl" --exit-after-seconds 60 "$@" \
        > "$WORK/sim.out" 2> "$WORK/sim.err" &
    SIM_PID=$!
    for _ in $(seq 100); do
        grep -q '^Готов$' "$WORK/sim.out" 2> /dev/null && return 0
        kill -0 "$SIM_PID" 2> /dev/null || fail "kviron-sim ended at start"
        sleep 0.1
    done
    fail "kviron-sim did not get ready"
}

# printed KEY: the value of the line "KEY VALUE" the simulator printed.
printed() {
    awk -v key="$1" '$1 == key { print $2 }' "$WORK/sim.out"
}

# port_of KEY: the port of an address line "KEY 127.0.0.1:PORT".
port_of() {
    printed "$1" | sed 's/.*://'
}

# stop_sim: SIGTERM and wait for the exit (the transcript then holds its summary).
stop_sim() {
    kill -TERM "$SIM_PID"
    wait "$SIM_PID" || fail "kviron-sim exit code $?"
    SIM_PID=
}

# wait_exit SECONDS: waits for the simulator to end by itself.
wait_exit() {
    for _ in $(seq $(($1 * 10))); do
        if ! kill -0 "$SIM_PID" 2> /dev/null; then
            wait "$SIM_PID" || fail "kviron-sim exit code $?"
            SIM_PID=
            return 0
        fi
        sleep 0.1
    done
    fail "kviron-sim did not end by itself within $1 s"
}

expect_eq() {
    [ "$1" = "$2" ] || fail "$3: got [$1], expected [$2]"
}

expect_grep() {
    grep -q -- "$1" "$2" || fail "$3: no [$1] in $2"
}
