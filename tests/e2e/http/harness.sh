# Helpers for the end-to-end runs of kviron-update against kviron-sim over HTTP(S). A scenario
# script is started as
#   bash SCRIPT.sh BUILD_DIR CASE
# (BUILD_DIR holds kviron-update, kviron-sim, kviron-credentials, kviron-stamp and demo-payload/),
# sources this file, and calls the functions below. Every run gets a fresh folder with its own
# settings (XDG_CONFIG_HOME), runtime folder and home; the simulator and the updater are bounded
# in time and stopped at the end.
BUILD=$1
set -- "$BUILD/kviron-sim" "$2"
. "$(dirname "${BASH_SOURCE[0]}")/../sim/common.sh"

UPDATE=$BUILD/kviron-update
CREDENTIALS=$BUILD/kviron-credentials
STAMP=$BUILD/kviron-stamp
TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../tools" && pwd)
DEMO_PACKAGE=$BUILD/demo-payload/package.tar
SETTINGS=$WORK/config/Norvik-E/VodeVadiva4000.json
UPDATE_CODE=
# The Python interpreter itself, found once: a version manager's wrapper in PATH can cost a second
# a call on a busy machine.
PYTHON=$(python3 -c 'import sys; print(sys.executable)')
mkdir -p "$WORK/config/Norvik-E" "$WORK/runtime"
chmod 700 "$WORK/config/Norvik-E" "$WORK/runtime"

# The texts the updater writes, for comparisons.
CAPTION="Обновление встроенного ПО (firmware) УСПД КВИРОН-7 до версии 13.997"
SUCCESS="Операция успешно завершена"

# entries CHANNEL ADDRESS [PROXY]: the entries the operator left in the window (CHANNEL is the
# channel text: HTTP or HTTPS). Keeps values written by provision.
entries() {
    secret_of_address "${3:-}"
    "$PYTHON" "$TOOLS/window-entries.py" "$SETTINGS" "$1" "$2" "${3:-}" || fail "window entries"
    # The proxy entry stands there in clear text as an older program kept it: the case's own
    # input until the program saves the file (sealed).
    [ -z "${3:-}" ] || secret_fixture "$SETTINGS"
}

# provision JSON_TEXT: kviron-credentials --import of the given provisioning text.
provision() {
    local pair
    while IFS= read -r pair; do
        secret "${pair#*$'\t'}" "${pair%%$'\t'*}"
    done < <("$PYTHON" -c '
import json, sys
try:
    data = json.loads(sys.argv[1])
except ValueError:
    sys.exit(0)
pairs = [data.get("auto")] + list(data.get("table") or []) if isinstance(data, dict) else []
for pair in pairs:
    if isinstance(pair, dict) and isinstance(pair.get("password"), str):
        print("%s\t%s" % (pair.get("login") or "", pair["password"]))
' "$1")
    printf '%s' "$1" > "$WORK/provision.json"
    "$CREDENTIALS" --settings "$SETTINGS" --import "$WORK/provision.json" > /dev/null \
        || fail "kviron-credentials --import"
    rm -f "$WORK/provision.json"
}

# secret_of_address [SCHEME://]USER:PASSWORD@HOST[:PORT]: registers the password of an address
# (a proxy entry or option) as a secret; an address without one registers nothing.
secret_of_address() {
    local text=${1#*://}
    case $text in *@*) ;; *) return 0 ;; esac
    text=${text%@*}
    case $text in *:*) secret "${text#*:}" "${text%%:*}" ;; esac
}

# The proxy's configuration holds its password: the case's input to that peer.
SECRET_EXEMPT+=(tinyproxy.conf)

# sample_command_lines PID [PROGRAM]: in the background until PID ends, the command lines of the
# updater (PROGRAM, the built kviron-update by default) below PID and of anything it starts are
# kept in $WORK/command-lines.txt, which the secrets check searches. A process is sampled once it
# has run for a quarter of a second: the updater takes a password off its own command line at
# its start.
SAMPLER_PID=
sample_command_lines() {
    "$PYTHON" "$SAFETY_TOOLS/secrets.py" sample "$1" "$WORK/command-lines.txt" 0.25 \
        "${2:-$UPDATE}" &
    SAMPLER_PID=$!
}
stop_sampling() {
    [ -n "$SAMPLER_PID" ] || return 0
    wait "$SAMPLER_PID" 2> /dev/null || true
    SAMPLER_PID=
}

# sim_address KEY: "127.0.0.1:PORT" of the simulator's link line KEY (HTTP or HTTPS).
sim_address() {
    printed "$1"
}

# run_update [PROGRAM] [ARGS...]: runs the updater unattended (auto:report.txt comlog plus ARGS)
# with no display, at most 300 s; UPDATE_CODE is its exit code. PROGRAM defaults to the built
# kviron-update; pass "-" to keep the default and give ARGS.
run_update() {
    local program=$UPDATE
    if [ $# -gt 0 ]; then
        [ "$1" != "-" ] && program=$1
        shift
    fi
    rm -f "$WORK/report.txt" "$WORK/comlog.txt"
    (cd "$WORK" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        timeout -k 5 300 "$program" auto:report.txt comlog "$@" > "$WORK/update.out" 2>&1 \
        < /dev/null) &
    local pid=$!
    sample_command_lines "$pid" "$program"
    set +e
    wait "$pid"
    UPDATE_CODE=$?
    set -e
    stop_sampling
}

# start_update [PROGRAM] [ARGS...]: as run_update, in the background (UPDATE_PID); finish_update
# waits for it and sets UPDATE_CODE.
UPDATE_PID=
start_update() {
    local program=$UPDATE
    if [ $# -gt 0 ]; then
        [ "$1" != "-" ] && program=$1
        shift
    fi
    rm -f "$WORK/report.txt" "$WORK/comlog.txt"
    (cd "$WORK" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        timeout -k 5 300 "$program" auto:report.txt comlog "$@" > "$WORK/update.out" 2>&1) &
    UPDATE_PID=$!
    sample_command_lines "$UPDATE_PID" "$program"
}
finish_update() {
    set +e
    wait "$UPDATE_PID"
    UPDATE_CODE=$?
    set -e
    UPDATE_PID=
    stop_sampling
}

# At the end of the script an updater still running in the background is cancelled (SIGTERM
# through timeout) before the simulator stops.
stop_update_and_sim() {
    if [ -n "$UPDATE_PID" ] && kill -0 "$UPDATE_PID" 2> /dev/null; then
        kill -TERM "$UPDATE_PID" 2> /dev/null || true
        wait "$UPDATE_PID" 2> /dev/null || true
    fi
    stop_sampling
    cleanup
}
trap stop_update_and_sim EXIT

# wait_for_log TEXT SECONDS: waits until the updater's log holds TEXT.
wait_for_log() {
    for _ in $(seq $(($2 * 10))); do
        grep -qF -- "$1" "$WORK/comlog.txt" 2> /dev/null && return 0
        sleep 0.1
    done
    fail "no [$1] in the log within $2 s"
}

# wait_for_transcript TEXT SECONDS: waits until the simulator's transcript holds TEXT.
wait_for_transcript() {
    for _ in $(seq $(($2 * 10))); do
        grep -qF -- "$1" "$WORK/transcript.jsonl" 2> /dev/null && return 0
        sleep 0.1
    done
    fail "no [$1] in the transcript within $2 s"
}

show_run() {
    echo "--- exit code: $UPDATE_CODE" >&2
    for f in update.out report.txt comlog.txt; do
        if [ -f "$WORK/$f" ]; then
            echo "--- $f:" >&2
            tr -d '\r' < "$WORK/$f" | tail -n 150 >&2
        fi
    done
}

run_fail() {
    show_run
    fail "$@"
}

expect_code() {
    [ "$UPDATE_CODE" = "$1" ] || run_fail "exit code $UPDATE_CODE, expected $1"
}

# expect_report LINE...: the report file holds exactly these lines (CR LF ends), in order.
expect_report() {
    local expected=""
    for line in "$@"; do expected+="$line"$'\r\n'; done
    [ "$(cat "$WORK/report.txt"; printf x)" = "${expected}x" ] \
        || run_fail "report file differs; expected: $(printf '%s | ' "$@")"
}

report_has() {
    grep -qF -- "$1" "$WORK/report.txt" || run_fail "report lacks [$1]"
}

# log_has TEXT / log_lacks TEXT: a fixed text in the updater's log (comlog.txt).
log_has() {
    grep -qF -- "$1" "$WORK/comlog.txt" || run_fail "log lacks [$1]"
}
log_lacks() {
    ! grep -qF -- "$1" "$WORK/comlog.txt" || run_fail "log holds [$1]"
}

# log_count TEXT: the number of log lines holding TEXT.
log_count() {
    grep -cF -- "$1" "$WORK/comlog.txt" || true
}

# requests FILTER: the transcript's web requests (one JSON object a line) matching the jq-free
# fixed text FILTER, counted.
requests() {
    grep '"method"' "$WORK/transcript.jsonl" | grep -cF -- "$1" || true
}

# summary: the device's summary line of the transcript (after stop_sim).
summary() {
    grep '"event":"summary"' "$WORK/transcript.jsonl" || fail "no summary in the transcript"
}

# summary_file NAME: the summary's record of the file NAME the device received, as
# "size=… md5=… uploads=… verified_by=…" (after stop_sim; empty when it received none).
summary_file() {
    "$PYTHON" - "$WORK/transcript.jsonl" "$1" << 'EOF'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    record = json.loads(line)
    if record.get("event") == "summary":
        for f in record["files"]:
            if f["name"] == sys.argv[2]:
                print("size=%d md5=%s uploads=%d verified_by=%s"
                      % (f["size"], f["md5"], f["uploads"], f.get("verified_by", "")))
EOF
}

# web_requests: the simulator's web requests in order, one a line: the method, the query (the
# path when there is none) and for a PUT the body length, e.g.
#   PUT req=putfile&name=/tmp.tmp 600000
web_requests() {
    "$PYTHON" - "$WORK/transcript.jsonl" << 'EOF'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    record = json.loads(line)
    if "method" in record:
        text = record["method"] + " " + (record["query"] or record["path"])
        if record["method"] == "PUT":
            text += " %d" % record["body_length"]
        print(text)
EOF
}

# expect_requests LINE...: the simulator's web requests are exactly these lines, in this order
# (see web_requests).
expect_requests() {
    local expected
    expected=$(printf '%s\n' "$@")
    [ "$(web_requests)" = "$expected" ] || run_fail "web requests differ (< expected, > got):
$(diff <(echo "$expected") <(web_requests) || true)"
}

# stamp_program OUT KIND DESCRIPTION [STAMP_ARGS...]: a copy of the updater with another payload,
# version 13.997 unless STAMP_ARGS give --version, e.g.
#   stamp_program "$WORK/auj" AUJ "Обновление апплетов УСПД КВИРОН-7" --file 1 channels.htm "$WORK/c.htm"
# (the caption then reads DESCRIPTION + " до версии 13.997").
stamp_program() {
    local out=$1 kind=$2 description=$3
    shift 3
    local version=(--version 13.997.0.0)
    for a in "$@"; do [ "$a" = "--version" ] && version=(); done
    "$STAMP" --in "$BUILD/bare/kviron-update" --out "$out" --string 32767 "$kind" "${version[@]}" \
        --version-string "FileDescription=$description" \
        --version-string "ProductVersion=$kind 13.997.00.9999.5560" "$@" > /dev/null \
        || fail "kviron-stamp $kind"
    # The program's own texts may hold a short password by chance ("иной" in "длиной"): the
    # stamped program is an input of the case, not something the run wrote.
    secret_fixture "$out"
}

# finish_run PID: waits for a run started in the background whose process id is in RUN_PIDS
# (the case's own list of runs to stop at its end) and takes it off the list; RUN_CODE is its
# exit code.
RUN_CODE=
finish_run() {
    RUN_CODE=0
    wait "$1" || RUN_CODE=$?
    local left=() pid
    for pid in ${RUN_PIDS[@]+"${RUN_PIDS[@]}"}; do [ "$pid" = "$1" ] || left+=("$pid"); done
    RUN_PIDS=(${left[@]+"${left[@]}"})
}
