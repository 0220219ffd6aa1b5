# TCP keep-alive of the device connections, with the short times of KVIRON_TCP_KEEPALIVE (2 s idle,
# 1 s between probes, 3 probes: a dead peer is given up on after 5 s):
#   bash keepalive.sh BUILD_DIR CASE
# http_dead, rawtcp_dead: a device that vanishes without closing its connection while the upload
#   waits for its answer (every packet to and from its port dropped) fails that session by
#   keep-alive within seconds; the drop is lifted then, and the run goes on by the restart rules
#   to a whole update. These run in a network namespace of their own, whose loopback drops the
#   packets (nftables); without root, unshare or nft the case exits 77.
# http_slow, rawtcp_slow: a live device that holds its answer for 30 s is not cut off.
# malformed: a value of the variable that does not parse is ignored with one line, the update
#   goes on.
BUILD=$1
CASE=$2
NAMESPACE_MARK=KVIRON_KEEPALIVE_NAMESPACE
IN_NAMESPACE=

skip() {
    echo "SKIP: $*" >&2
    exit 77
}

case $CASE in
*_dead)
    # The script starts again inside a network namespace of its own: only it and its children
    # see that loopback and its rules, which go away with them.
    if [ -z "${!NAMESPACE_MARK:-}" ]; then
        [ "$(id -u)" = 0 ] || skip "a network namespace needs root"
        command -v unshare > /dev/null || skip "no unshare (util-linux)"
        command -v nft > /dev/null || skip "no nft (Debian package nftables)"
        unshare --net true 2> /dev/null || skip "unshare --net is not allowed here"
        exec env "$NAMESPACE_MARK=1" unshare --net bash "$0" "$@"
    fi
    IN_NAMESPACE=1
    ip link set lo up || skip "cannot bring up the namespace's loopback"
    nft add table inet keepalive 2> /dev/null || skip "nft cannot add a table here"
    nft delete table inet keepalive
    ;;
esac

. "$(dirname "$0")/../http/harness.sh"

export KVIRON_TCP_KEEPALIVE=2,1,3
DEAD_AFTER=5
# From the drop to the session's failure at most: the keep-alive time and the exchange's own
# steps after it (a packet link waits its answer's silence, 3 s, before it writes again).
FAILURE_WITHIN=15
DEADLINE=200
PEER_GONE="узел не отвечает дольше $DEAD_AFTER с, связь потеряна"

# device KIND SIM_ARGS...: a 12.150 on the link KIND (http or rawtcp) that ends a second after its
# restart; LINK is the updater's link options for it and PORT its port.
LINK=()
PORT=
device() {
    local kind=$1
    shift
    local link=(--http 0)
    [ "$kind" = rawtcp ] && link=(--tcp-listen 0)
    rm -f "$WORK/sim.out" "$WORK/sim.err" "$WORK/transcript.jsonl"
    sim_start SIM_PID "$WORK" "$SIM" "${link[@]}" --version 12.150 --credential 'service:служба' \
        --credential 'admin:секрет' --exit-after-restart --exit-after-seconds 240 \
        --transcript "$WORK/transcript.jsonl" "$@" || fail "kviron-sim $SIM_START_ERROR"
    provision '{"auto": {"login": "admin", "password": "секрет"},
                "table": [{"login": "service", "password": "служба"}]}'
    case $kind in
    http)
        LINK=(--channel HTTP --address "$(sim_address HTTP)")
        PORT=$(port_of HTTP)
        ;;
    rawtcp)
        LINK=(--channel "RawTCP Client" --address "$(printed TCP)" --modbus 1)
        PORT=$(port_of TCP)
        ;;
    esac
}

# The device's packets are dropped both ways, or again let through.
drop_device() {
    nft add table inet keepalive
    nft add chain inet keepalive input '{ type filter hook input priority 0; policy accept; }'
    nft add rule inet keepalive input tcp dport "$PORT" drop
    nft add rule inet keepalive input tcp sport "$PORT" drop
}
let_through() {
    [ -z "$IN_NAMESPACE" ] || nft delete table inet keepalive 2> /dev/null || true
}

# wait_for_sim_line TEXT SECONDS: waits until the simulator has printed TEXT, while the updater
# started in the background runs.
wait_for_sim_line() {
    for _ in $(seq $(($2 * 10))); do
        grep -qF -- "$1" "$WORK/sim.out" 2> /dev/null && return 0
        kill -0 "$UPDATE_PID" 2> /dev/null || { finish_update; run_fail "the run ended before [$1]"; }
        sleep 0.1
    done
    run_fail "the simulator did not print [$1] within $2 s"
}

now_ms() {
    echo $((${EPOCHREALTIME/[.,]/} / 1000))
}

# expect_updated: the run ended with the update done and the device took the new version.
expect_updated() {
    expect_code 0
    report_has "$SUCCESS"
    for _ in $(seq 50); do kill -0 "$SIM_PID" 2> /dev/null || break; sleep 0.1; done
    "$PYTHON" - "$WORK/transcript.jsonl" << 'PY' || run_fail "the device did not end on 13.997"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
summary = [e for e in events if e.get("event") == "summary"]
sys.exit(0 if summary and summary[-1].get("version") == "13.997" else 1)
PY
}

# vanish_during KIND FAULT SESSION_ERROR: the device of KIND holds its answer at FAULT; while it
# does, its packets are dropped. The session ends with "Ошибка: SESSION_ERROR" within
# FAILURE_WITHIN s, the drop is lifted, and the next session updates the device.
vanish_during() {
    local kind=$1 fault=$2 error="Ошибка: $3"
    device "$kind" --fault "$fault:hold"
    start_update - "${LINK[@]}" --deadline "$DEADLINE"
    wait_for_sim_line "FAULT $fault hold" 60
    drop_device
    local dropped
    dropped=$(now_ms)
    for _ in $(seq $((FAILURE_WITHIN * 10))); do
        grep -qF -- "$error" "$WORK/comlog.txt" 2> /dev/null && break
        sleep 0.1
    done
    grep -qF -- "$error" "$WORK/comlog.txt" \
        || run_fail "no [$error] in the log within $FAILURE_WITHIN s of the drop"
    local took=$(($(now_ms) - dropped))
    let_through
    finish_update
    expect_updated
    [ "$(grep -c '^Ошибка: ' "$WORK/report.txt")" = 1 ] || run_fail "not one failed session"
    report_has "$error"
    grep -qF -- "$error — попытка 2 из 101" "$WORK/update.out" \
        || run_fail "the terminal does not show the failed attempt"
    echo "the session failed $took ms after the device vanished (keep-alive $DEAD_AFTER s)"
}

# live_but_slow KIND FAULT: the device holds its answer at FAULT for 30 s, far past the
# keep-alive time, and is live meanwhile: one session, no failure.
live_but_slow() {
    device "$1" --fault "$2:hold"
    local started
    started=$(now_ms)
    run_update - "${LINK[@]}" --deadline "$DEADLINE"
    local took=$(($(now_ms) - started))
    expect_updated
    grep -qx "FAULT $2 hold" "$WORK/sim.out" || run_fail "the fault did not strike"
    [ "$took" -ge 30000 ] || run_fail "the run took $took ms: the answer was not held"
    ! grep -q '^Ошибка: ' "$WORK/report.txt" || run_fail "a session failed"
}

trap 'let_through; stop_update_and_sim' EXIT

case $CASE in
http_dead)
    # Half of the package is up and the device holds the rest when it goes.
    vanish_during http putfile-middle "Соединение с узлом 127.0.0.1 разорвано: $PEER_GONE"
    ;;
rawtcp_dead)
    vanish_during rawtcp portion-middle "Соединение разорвано: $PEER_GONE"
    ;;
http_slow)
    live_but_slow http ident
    ;;
rawtcp_slow)
    live_but_slow rawtcp portion-middle
    ;;
malformed)
    export KVIRON_TCP_KEEPALIVE=2,1
    device http
    run_update - "${LINK[@]}" --deadline "$DEADLINE"
    expect_updated
    note='KVIRON_TCP_KEEPALIVE="2,1" не принята (нужно IDLE,INTERVAL,COUNT в секундах); действует 60,10,6'
    [ "$(grep -cxF -- "$note" "$WORK/update.out")" = 1 ] || run_fail "no single line [$note]"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
