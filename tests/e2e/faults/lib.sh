# The fault matrix's own functions, on top of the shared e2e ones (tests/e2e/http/harness.sh and
# tests/e2e/sim/common.sh): a simulated 12.150 on each kind of link, the run of the updater, the
# checks every case makes, and its result line.
#   . lib.sh BUILD_DIR CASE
FAULTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$FAULTS_DIR/../http/harness.sh"

# The device's pairs: the table's first set for the version request, the administrator's for the
# rest (as the demo).
SERVICE_LOGIN=service
SERVICE_PASSWORD='служба-5190'
ADMIN_LOGIN=admin
ADMIN_PASSWORD='админ-7263'
PHONE=1001
BAUD=115200
CANCEL_TEXT="Процедура прервана пользователем"
DEADLINE_PREFIX="Истекло время работы, заданное параметром --deadline"
RUN_LINK=()
LINK_KIND=

free_port() {
    "$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# fault_device LINK [SIM_ARGS...]: starts a 12.150 on LINK (http, https, tcp-client, tcp-server,
# pgc-client, pgc-server, serial, modem) with SIM_ARGS (its faults), provisions the updater and
# sets RUN_LINK, the updater's link options for the run.
fault_device() {
    LINK_KIND=$1
    shift
    local link=() ca= port=
    case $LINK_KIND in
    http) link=(--http 0) ;;
    https) link=(--https 0 --tls-dir "$WORK/tls") ;;
    tcp-client) link=(--tcp-listen 0) ;;
    pgc-client) link=(--pgc-listen 0 --phone "$PHONE") ;;
    tcp-server | pgc-server)
        port=$(free_port)
        local option=--tcp-connect
        [ "$LINK_KIND" = pgc-server ] && option=--pgc-connect
        link=("$option" "127.0.0.1:$port" --phone "$PHONE")
        ;;
    serial) link=(--serial-pty --serial-baud "$BAUD") ;;
    modem) link=(--modem-pty --phone "$PHONE" --serial-baud "$BAUD") ;;
    *) fail "unknown link $LINK_KIND" ;;
    esac
    start_sim "${link[@]}" --version 12.150 --credential "$SERVICE_LOGIN:$SERVICE_PASSWORD" \
        --credential "$ADMIN_LOGIN:$ADMIN_PASSWORD" "$@"
    [ "$LINK_KIND" = https ] && ca=$(printed CA)
    provision "$("$PYTHON" -c 'import json, sys
p = {"auto": {"login": sys.argv[1], "password": sys.argv[2]},
     "table": [{"login": sys.argv[3], "password": sys.argv[4]}]}
if sys.argv[5]:
    p["ca_file"] = sys.argv[5]
print(json.dumps(p, ensure_ascii=False))' "$ADMIN_LOGIN" "$ADMIN_PASSWORD" "$SERVICE_LOGIN" \
        "$SERVICE_PASSWORD" "$ca")"
    case $LINK_KIND in
    http) entries HTTP "$(printed HTTP)" ;;
    https) entries HTTPS "$(printed HTTPS)" ;;
    tcp-client) RUN_LINK=(--channel "RawTCP Client" --address "$(printed TCP)" --modbus 1) ;;
    pgc-client)
        RUN_LINK=(--channel "PGC Client" --address "$(printed PGC)" --modbus 1 --phone "$PHONE")
        ;;
    tcp-server) RUN_LINK=(--channel "RawTCP Server" --port "$port" --modbus 1) ;;
    pgc-server) RUN_LINK=(--channel "PGC Server" --port "$port" --modbus 1 --phone "$PHONE") ;;
    serial) RUN_LINK=(--channel "$(printed SERIAL)" --baud "$BAUD" --modbus 1) ;;
    modem)
        "$PYTHON" "$TOOLS/window-entries.py" "$SETTINGS" --modem "$(printed MODEM)" "$PHONE" \
            "$BAUD" 1 || fail "modem options"
        RUN_LINK=(--channel Модем)
        ;;
    esac
}

# The processes whose working folder is the case's folder: the updater and anything it left.
processes_in_work() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/cwd" 2> /dev/null)" = "$WORK" ] && echo "${p#/proc/}"
    done
    return 0
}

# wait_for_fault SECONDS: waits until the simulator has printed its "FAULT" line.
wait_for_fault() {
    for _ in $(seq $(($1 * 20))); do
        grep -q '^FAULT ' "$WORK/sim.out" 2> /dev/null && return 0
        kill -0 "$UPDATE_PID" 2> /dev/null || return 1
        sleep 0.05
    done
    return 1
}

# now_ms: the clock in milliseconds.
now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    echo $((t / 1000))
}

# fault_start_update ARGS...: the stamped updater unattended (auto:report.txt comlog ARGS) with no
# display, in the background (UPDATE_PID, at most 120 s; finish_update waits for it). The matrix
# starts the updater itself: a case measures the run and the cancel, with nothing else watching
# the process beside it.
fault_start_update() {
    rm -f "$WORK/report.txt" "$WORK/comlog.txt"
    (cd "$WORK" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        timeout -k 5 120 "$UPDATE" auto:report.txt comlog "$@" > "$WORK/update.out" 2>&1 \
        < /dev/null) &
    UPDATE_PID=$!
}

# fault_run_update ARGS...: as fault_start_update, waiting for the end (UPDATE_CODE).
fault_run_update() {
    fault_start_update "$@"
    set +e
    wait "$UPDATE_PID"
    UPDATE_CODE=$?
    set -e
    UPDATE_PID=
}

# fault_finish_update: waits for the updater started by fault_start_update (UPDATE_CODE).
fault_finish_update() {
    set +e
    wait "$UPDATE_PID"
    UPDATE_CODE=$?
    set -e
    UPDATE_PID=
}
