# kviron-fleet with the real stamped kviron-update against one kviron-sim --fleet: a mixed fleet
# over every kind of link (updated, current, refused, silent, a serial line shared by two rows)
# and its run again, a survey with --check, kill -9 and SIGTERM of the runner in the middle. The
# checks of the journal, the results, the runs' folders and the transcript are in real.py.
#   bash real.sh BUILD_DIR CASE
# CASE: mixed, check, kill9, sigterm.
. "$(dirname "$0")/../faults/lib.sh"

FLEET=$BUILD/kviron-fleet
CHECKS=$(cd "$(dirname "$0")" && pwd)/real.py
OUT=$WORK/out
INVENTORY=$WORK/inventory.csv
# The environment of the engineer who runs the rollout: their settings, runtime folder and home.
AS_USER=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$WORK/config"
    XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK")
PROXY_PASSWORD='прокси-пароль-3318'
# The fleet file holds the devices' passwords: the case's own input to the simulator.
SECRET_EXEMPT+=(fleet.json)

# The runner's children: the processes whose working folder is under $OUT (a folder of this
# case alone), one process id a line.
children() {
    find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$OUT/*" 2> /dev/null | cut -d/ -f3
}

# At the end a runner still running is stopped, and any child it left, before the simulator.
RUNNER_PID=
stop_all() {
    if [ -n "$RUNNER_PID" ] && kill -0 "$RUNNER_PID" 2> /dev/null; then
        kill -KILL "$RUNNER_PID" 2> /dev/null || true
        wait "$RUNNER_PID" 2> /dev/null || true
    fi
    local left
    left=$(children)
    [ -z "$left" ] || kill -KILL $left 2> /dev/null || true
    stop_update_and_sim
}
trap stop_all EXIT

# fleet_fail TEXT: the case fails, showing what the runner printed and wrote.
fleet_fail() {
    local f
    for f in "$WORK"/runner*.err "$OUT/journal.jsonl" "$OUT/results.csv"; do
        [ -f "$f" ] && { echo "--- $f:" >&2; tr -d '\r' < "$f" | tail -n 60 >&2; }
    done
    echo "FAIL: $*" >&2
    exit 1
}

# start_fleet FLEET_JSON: the simulated fleet of the JSON text (its transcript in the case's
# folder, its CA in $WORK/tls), provisioned credentials that trust the CA, and the inventory it
# printed in $INVENTORY; waits at most 10 s for READY.
start_fleet() {
    printf '%s' "$1" > "$WORK/fleet.json"
    "$SIM" --fleet "$WORK/fleet.json" --transcript "$WORK/transcript.jsonl" --tls-dir "$WORK/tls" \
        --exit-after-seconds 170 > "$WORK/sim.out" 2> "$WORK/sim.err" &
    SIM_PID=$!
    for _ in $(seq 100); do
        grep -qx READY "$WORK/sim.out" && break
        kill -0 "$SIM_PID" 2> /dev/null || fail "kviron-sim --fleet ended at start"
        sleep 0.1
    done
    grep -qx READY "$WORK/sim.out" || fail "kviron-sim --fleet not READY within 10 s"
    provision "{\"auto\": {\"login\": \"$ADMIN_LOGIN\", \"password\": \"$ADMIN_PASSWORD\"},
                \"table\": [{\"login\": \"$SERVICE_LOGIN\", \"password\": \"$SERVICE_PASSWORD\"}],
                \"ca_file\": \"$WORK/tls/ca.pem\"}"
    grep -vx READY "$WORK/sim.out" > "$INVENTORY"
}

# The devices' defaults in a fleet file: a 12.150 with the pairs provisioned above (lib.sh's).
DEFAULTS="\"defaults\": {\"version\": \"12.150\",
    \"credentials\": [{\"login\": \"$SERVICE_LOGIN\", \"password\": \"$SERVICE_PASSWORD\"},
                      {\"login\": \"$ADMIN_LOGIN\", \"password\": \"$ADMIN_PASSWORD\"}]}"

# start_runner [NAME=VALUE...]: kviron-fleet over $INVENTORY into $OUT with RUNNER_ARGS, in the
# background (RUNNER_PID is kviron-fleet itself), as the engineer with NAME=VALUE added to the
# environment; its output in $WORK/runnerN.out and .err (N counts the runs). JOURNAL_MARK and
# TRANSCRIPT_MARK: the lines of the journal and the transcript before it.
RUN=0
start_runner() {
    RUN=$((RUN + 1))
    JOURNAL_MARK=$(cat "$OUT/journal.jsonl" 2> /dev/null | wc -l)
    TRANSCRIPT_MARK=$(wc -l < "$WORK/transcript.jsonl")
    (cd "$WORK" && exec "${AS_USER[@]}" "$@" "$FLEET" "$INVENTORY" --out "$OUT" \
        "${RUNNER_ARGS[@]}" > "$WORK/runner$RUN.out" 2> "$WORK/runner$RUN.err" < /dev/null) &
    RUNNER_PID=$!
}

# finish_runner SECONDS: waits at most SECONDS for the runner; RUNNER_CODE is its exit code.
finish_runner() {
    for _ in $(seq $(($1 * 10))); do
        kill -0 "$RUNNER_PID" 2> /dev/null || break
        sleep 0.1
    done
    kill -0 "$RUNNER_PID" 2> /dev/null && fleet_fail "kviron-fleet did not end within $1 s"
    RUNNER_CODE=0
    wait "$RUNNER_PID" || RUNNER_CODE=$?
    RUNNER_PID=
}

# run_runner [NAME=VALUE...]: as start_runner, to the runner's end (at most 120 s); the command lines
# of the updaters it starts are kept for the secrets check.
run_runner() {
    start_runner "$@"
    sample_command_lines "$RUNNER_PID" "$UPDATE"
    finish_runner 120
    stop_sampling
}

expect_runner() {
    [ "$RUNNER_CODE" = "$1" ] || fleet_fail "kviron-fleet exit code $RUNNER_CODE, expected $1"
}

# checks COMMAND ARGS... < TABLE: real.py COMMAND $WORK ARGS.
checks() {
    "$PYTHON" "$CHECKS" "$1" "$WORK" "${@:2}" || fleet_fail "real.py $*"
}

# journal_count EVENT: the journal's lines of EVENT ("started", "ended").
journal_count() {
    cat "$OUT/journal.jsonl" 2> /dev/null | grep -c "\"event\":\"$1\"" || true
}

# wait_for_journal STARTED ENDED SECONDS: until the journal holds at least STARTED started and
# ENDED ended lines.
wait_for_journal() {
    for _ in $(seq $(($3 * 20))); do
        [ "$(journal_count started)" -ge "$1" ] && [ "$(journal_count ended)" -ge "$2" ] && return 0
        kill -0 "$RUNNER_PID" 2> /dev/null || fleet_fail "the runner ended early"
        sleep 0.05
    done
    fleet_fail "no $1 started and $2 ended lines in the journal within $3 s"
}

# no_children_within SECONDS: no child of the runner is left within SECONDS; those left are
# killed and the case fails.
no_children_within() {
    local left until=$((${EPOCHREALTIME/[.,]/} + $1 * 1000000))
    while :; do
        left=$(children)
        [ -z "$left" ] && return 0
        [ "${EPOCHREALTIME/[.,]/}" -lt "$until" ] || break
        sleep 0.05
    done
    ps -o pid,args -p "$(echo $left | tr ' ' ,)" >&2 || true
    kill -KILL $left 2> /dev/null || true
    fleet_fail "children of the runner still running $1 s on:" $left
}

# The slow fleet of the kill and SIGTERM cases: HTTP devices whose every answer waits, so that a
# session takes several seconds.
slow_fleet() {
    start_fleet "{$DEFAULTS, \"devices\": [{\"name\": \"slow\", \"link\": \"http\", \"count\": $1,
        \"options\": [\"--answer-delay-ms\", \"$2\"]}]}"
}

case $CASE in
mixed)
    # HTTP, HTTPS, RawTCP Client, PGC Client and a serial line in two rows; devices already
    # current, one the package refuses, a silent one with a short deadline, and one behind a
    # proxy nobody serves (its password from the environment) with a short deadline too.
    start_fleet "{$DEFAULTS, \"devices\": [
        {\"name\": \"web\", \"link\": \"http\", \"count\": 2},
        {\"name\": \"safe\", \"link\": \"https\"},
        {\"name\": \"raw\", \"link\": \"tcp\"},
        {\"name\": \"gw\", \"link\": \"pgc\", \"phone\": \"5550100\"},
        {\"name\": \"line\", \"link\": \"serial\"},
        {\"name\": \"cur-web\", \"link\": \"http\", \"version\": \"13.997\"},
        {\"name\": \"cur-raw\", \"link\": \"tcp\", \"version\": \"13.997\"},
        {\"name\": \"old\", \"link\": \"http\", \"version\": \"4.200\"},
        {\"name\": \"mute\", \"link\": \"http\", \"faults\": [\"connect:silent:always\"],
         \"deadline\": 4}]}"
    # The two rows of the serial line come first, so that only their shared port keeps the
    # second from starting beside the first.
    line=$(grep '^line;' "$INVENTORY")
    port=$(free_port)
    {
        head -n 1 "$INVENTORY"
        printf '%s\n' "$line" "line-b;${line#line;}"
        grep -v '^name;\|^line;' "$INVENTORY"
        echo "far;HTTP;127.0.0.1:$port;;;;;relay@127.0.0.1:$port;;3"
    } > "$WORK/rows.csv"
    mv "$WORK/rows.csv" "$INVENTORY"
    secret "$PROXY_PASSWORD" relay
    settings_before=$(sha256sum < "$SETTINGS")
    RUNNER_ARGS=(--jobs 4 --deadline 90)
    run_runner KVIRON_PROXY_PASSWORD="$PROXY_PASSWORD"
    expect_runner 3
    checks runs 0 << 'EOF'
web-1 updated 0
web-2 updated 0
safe updated 0
raw updated 0
gw updated 0
line updated|current 0|4
line-b updated|current 0|4
cur-web current 4
cur-raw current 4
old refused 1
mute failed 2
far failed 2
EOF
    [ "$(grep -c ';updated;0;' "$OUT/results.csv")" = 6 ] \
        || fleet_fail "not one of the two rows of the serial line updated"
    # The proxy's password reached the run behind it, which shows it masked.
    grep -qF "\"proxy\": \"relay:***@127.0.0.1:$port\"" "$OUT/far/result.json" \
        || fleet_fail "far's result names no proxy with a masked password"
    # Again with the same --out: only the devices that failed run, the rest are not touched.
    run_runner KVIRON_PROXY_PASSWORD="$PROXY_PASSWORD"
    expect_runner 3
    grep -qx "Пропущено по журналу (уже сделано): 9 УСПД; к запуску: 3" "$WORK/runner2.err" \
        || fleet_fail "no line on the skipped devices"
    checks resumed "$JOURNAL_MARK" "$TRANSCRIPT_MARK"
    checks runs "$JOURNAL_MARK" << 'EOF'
web-1 updated -
web-2 updated -
safe updated -
raw updated -
gw updated -
line updated|current -
line-b updated|current -
cur-web current -
cur-raw current -
old refused 1
mute failed 2
far failed 2
EOF
    expect_eq "$(sha256sum < "$SETTINGS")" "$settings_before" "the settings file after the runs"
    stop_sim
    checks shared line
    checks devices << 'EOF'
web-1 package
web-2 package
safe package
raw package
gw package
line package
cur-web nothing
cur-raw nothing
old nothing
mute nothing
EOF
    ;;
check)
    # A survey over every kind of link the simulated fleet serves, each answer once.
    start_fleet "{$DEFAULTS, \"devices\": [
        {\"name\": \"web\", \"link\": \"http\"},
        {\"name\": \"safe\", \"link\": \"https\", \"version\": \"4.200\"},
        {\"name\": \"raw\", \"link\": \"tcp\", \"version\": \"13.997\"},
        {\"name\": \"gw\", \"link\": \"pgc\", \"phone\": \"5550100\"},
        {\"name\": \"line\", \"link\": \"serial\", \"version\": \"4.200\"},
        {\"name\": \"dial\", \"link\": \"modem\", \"phone\": \"5551234\", \"version\": \"13.997\"}]}"
    RUNNER_ARGS=(--jobs 4 --deadline 90 --check)
    run_runner
    expect_runner 0
    checks runs 0 --check << 'EOF'
web would_update 5
safe refused 6
raw current 4
gw would_update 5
line refused 6
dial current 4
EOF
    stop_sim
    checks devices << 'EOF'
web nothing
safe nothing
raw nothing
gw nothing
line nothing
dial nothing
EOF
    ;;
kill9)
    # kill -9 of the runner while the second two runs go (half a second in): its children end
    # with it; run again, it finishes the rest and does not touch a device done before.
    slow_fleet 4 1500
    RUNNER_ARGS=(--jobs 2 --deadline 90)
    start_runner
    wait_for_journal 4 2 60
    sleep 0.5
    [ -n "$(children)" ] || fleet_fail "no child found running by its folder"
    kill -KILL "$RUNNER_PID"
    wait "$RUNNER_PID" 2> /dev/null || true
    RUNNER_PID=
    # Within 2 s: a session has more than 4 s to go.
    no_children_within 2
    # The system's SIGTERM at the runner's death cancelled the runs it left: each wrote so.
    "$PYTHON" - "$OUT" << 'EOF' || fleet_fail "the runs left by the killed runner"
import json, sys
out = sys.argv[1]
journal = [json.loads(l) for l in open(out + "/journal.jsonl", encoding="utf-8")]
left = {j["name"] for j in journal if j["event"] == "started"}
left -= {j["name"] for j in journal if j["event"] == "ended"}
assert left, "no run was going at the kill"
for name in sorted(left):
    result = json.load(open("%s/%s/result.json" % (out, name), encoding="utf-8"))
    assert (result["outcome"], result["exit_code"]) == ("cancelled", 2), (name, result)
EOF
    run_runner
    expect_runner 0
    checks resumed "$JOURNAL_MARK" "$TRANSCRIPT_MARK"
    checks runs "$JOURNAL_MARK" << 'EOF'
slow-1 updated|current 0|4|-
slow-2 updated|current 0|4|-
slow-3 updated|current 0|4|-
slow-4 updated|current 0|4|-
EOF
    ;;
sigterm)
    # SIGTERM of the runner while three runs go: they cancel (exit code 2) at once, are recorded
    # cancelled, nothing more starts, the runner exits 2.
    slow_fleet 4 1000
    RUNNER_ARGS=(--jobs 3 --deadline 90)
    start_runner
    wait_for_journal 3 0 30
    sleep 0.5
    signalled=$EPOCHREALTIME
    kill -TERM "$RUNNER_PID"
    finish_runner 15
    expect_runner 2
    no_children_within 1
    grep -qx "Получен сигнал остановки: новые запуски не начинаются, идущие (3) прерываются" \
        "$WORK/runner1.err" || fleet_fail "no line on the stop"
    checks runs 0 << 'EOF'
slow-1 cancelled 2
slow-2 cancelled 2
slow-3 cancelled 2
slow-4 not_started -
EOF
    "$PYTHON" - "$OUT" "$signalled" << 'EOF' || fleet_fail "the cancel"
import datetime, json, sys
out, signalled = sys.argv[1], float(sys.argv[2].replace(",", "."))
assert json.load(open(out + "/results.json"))["stopped"] == "signal"
for name in ("slow-1", "slow-2", "slow-3"):
    result = json.load(open("%s/%s/result.json" % (out, name), encoding="utf-8"))
    ended = datetime.datetime.fromisoformat(result["ended"].replace("Z", "+00:00")).timestamp()
    print("%s: ended %.3f s after the SIGTERM" % (name, ended - signalled))
    assert ended - signalled < 1.0, name
EOF
    checks since "$TRANSCRIPT_MARK" slow-4
    ;;
*) fail "unknown case $CASE" ;;
esac
