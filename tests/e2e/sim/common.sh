# Helpers for the kviron-sim tests: start the simulator in a fresh folder, read the lines it
# prints, stop it. Every start carries --exit-after-seconds as a safety net, every wait is bounded.
set -eu

SIM=$1
CASE=$2
WORK=$(mktemp -d)
SIM_PID=

SAFETY_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../safety" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/../../../tools/sim-start.sh"

# The secrets of the case: passwords (with their logins where known) that must never appear in a
# file of the work folder: the updater's log, report and output, the settings file, the
# simulator's output and transcript, the sampled command lines. `secret PASSWORD [LOGIN]`
# registers one; files named in SECRET_EXEMPT are the case's own inputs to a peer and are not
# searched. `secret_fixture FILE` notes a file the case itself wrote with a secret in it (as an
# older program would have left it): it is not searched while it holds exactly those bytes, and is
# searched once the program has rewritten it.
SECRET_LOGINS=()
SECRET_PASSWORDS=()
SECRET_EXEMPT=()
SECRET_FIXTURES=()
secret_fixture() {
    SECRET_FIXTURES+=("$(sha256sum < "$1" | cut -d' ' -f1) $1")
}
secret() {
    [ -n "$1" ] || return 0
    SECRET_PASSWORDS+=("$1")
    SECRET_LOGINS+=("${2:-}")
}

# check_secrets: searches every file of the work folder for every registered secret, in the
# forms that would leak it (see tests/e2e/safety/secrets.py); prints what it found and returns 1
# when anything was found.
check_secrets() {
    [ ${#SECRET_PASSWORDS[@]} -gt 0 ] || return 0
    [ -d "$WORK" ] || return 0
    local list i code=0 fixture exempt=()
    for fixture in ${SECRET_FIXTURES[@]+"${SECRET_FIXTURES[@]}"}; do
        [ -f "${fixture#* }" ] || continue
        [ "$(sha256sum < "${fixture#* }" | cut -d' ' -f1)" != "${fixture%% *}" ] \
            || exempt+=("${fixture#* }")
    done
    list=$(mktemp)
    for i in "${!SECRET_PASSWORDS[@]}"; do
        printf '%s\t%s\n' "${SECRET_LOGINS[i]}" "${SECRET_PASSWORDS[i]}" >> "$list"
    done
    python3 "$SAFETY_TOOLS/secrets.py" check "$WORK" "$list" \
        ${SECRET_EXEMPT[@]+"${SECRET_EXEMPT[@]}"} ${exempt[@]+"${exempt[@]}"} >&2 || code=1
    rm -f "$list"
    return $code
}

# The end of every case: the simulator is stopped, the work folder checked for secrets (a secret
# found fails the case) and removed.
cleanup() {
    if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2> /dev/null; then
        kill -TERM "$SIM_PID" 2> /dev/null || true
        wait "$SIM_PID" 2> /dev/null || true
    fi
    local leaked=0
    check_secrets || leaked=1
    rm -rf "$WORK"
    if [ $leaked = 1 ]; then
        echo "FAIL: a password of this case in clear text (above)" >&2
        exit 1
    fi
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

# start_sim ARGS...: starts kviron-sim with a transcript (output in $WORK/sim.out and sim.err)
# and waits (at most 10 s) for "Готов".
start_sim() {
    rm -f "$WORK/sim.out" "$WORK/sim.err" "$WORK/transcript.jsonl"
    sim_start SIM_PID "$WORK" "$SIM" --transcript "$WORK/transcript.jsonl" \
        --exit-after-seconds 60 "$@" || fail "kviron-sim $SIM_START_ERROR"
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
