# The fault matrix's own functions, on top of the shared e2e ones (tests/e2e/http/harness.sh and
# tests/e2e/sim/common.sh): a simulated 12.150 on each kind of link, the program a case runs and
# what it carries, the run of the updater and its peak memory.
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

# The updater's runner: starts PROGRAM ARGS... as its child, forwards SIGTERM, SIGINT and SIGHUP to
# it, ends it at LIMIT seconds (SIGTERM, SIGKILL 5 s later, exit code 124) and takes it along if
# the runner itself is killed; at the child's end it writes one line "PEAK END" into PEAK_FILE and
# ends with the child's exit code (128 + N after signal N). PEAK is the child's peak resident
# memory in KiB (ru_maxrss: the process's high-water mark, with any process it started and waited
# for; the kernel counts the runner's copy the child was before its exec too, about 11 MiB, so a
# figure at that size means the program stayed below it); END is the moment the child's end was
# seen, in milliseconds of the clock of now_ms.
#   python -I -c "$PEAK_RUNNER" PEAK_FILE LIMIT PROGRAM ARGS...
# The child starts with the signals the runner handles or Python ignores at their defaults.
PEAK_RUNNER='
import ctypes, os, signal, sys, time
peak_file, limit, program = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
forwarded = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
handled = forwarded + (signal.SIGALRM,)
libc = ctypes.CDLL(None, use_errno=True)
parent = os.getpid()
child = 0
timed_out = False

def forward(number, _frame):
    try:
        os.kill(child, number)
    except ProcessLookupError:
        pass

def expire(_number, _frame):
    global timed_out
    forward(signal.SIGKILL if timed_out else signal.SIGTERM, None)
    timed_out = True
    signal.setitimer(signal.ITIMER_REAL, 5)

signal.pthread_sigmask(signal.SIG_BLOCK, handled)
for number in forwarded:
    signal.signal(number, forward)
signal.signal(signal.SIGALRM, expire)
child = os.fork()
if child == 0:
    try:
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        if os.getppid() == parent:
            for number in handled + (signal.SIGQUIT, signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(number, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, handled)
            os.execv(program[0], program)
    except OSError as error:
        os.write(2, ("%s: %s\n" % (program[0], error.strerror)).encode())
    finally:
        os._exit(127)
signal.setitimer(signal.ITIMER_REAL, limit)
signal.pthread_sigmask(signal.SIG_UNBLOCK, handled)
_, status, usage = os.wait4(child, 0)
end = time.time_ns() // 1000000
signal.setitimer(signal.ITIMER_REAL, 0)
with open(peak_file, "w") as f:
    f.write("%d %d\n" % (usage.ru_maxrss, end))
# The end at once: the shutdown of the interpreter would count in the cancel latency.
if timed_out:
    os._exit(124)
os._exit(128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))
'

# fault_start_update ARGS...: the stamped updater unattended (auto:report.txt comlog ARGS) with no
# display, in the background under the runner above (UPDATE_PID, at most 120 s; finish_update
# waits for it; the runner's line goes to $WORK/peak.txt). The matrix starts the updater itself:
# a case measures the run, its memory and the cancel, with nothing else watching the process
# beside it.
fault_start_update() {
    rm -f "$WORK/report.txt" "$WORK/comlog.txt" "$WORK/peak.txt"
    (cd "$WORK" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        "$PYTHON" -I -c "$PEAK_RUNNER" "$WORK/peak.txt" 120 "$UPDATE" auto:report.txt comlog \
        "$@" > "$WORK/update.out" 2>&1 < /dev/null) &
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

# The program a case runs and what it carries: by default the build's stamped updater ($UPDATE)
# with the demo package ($DEMO_PACKAGE) as its stored file 1; stamp_case_program makes another.
# PROGRAM_FILES: "STORED_NAME=PATH" of every file the program carries (STORED_NAME as its resource
# block names it); PAYLOAD: the folder of the files as the device stores them (by their base
# names), against which the device's stored files are checked; NEW_VERSION: the version the device
# runs after a success (empty: it keeps its own).
PROGRAM_FILES=("package.tar=$DEMO_PACKAGE")
PAYLOAD=$BUILD/demo-payload
NEW_VERSION=13.997

# stamp_case_program KIND: $WORK/stamped-update, the bare updater stamped with an update of KIND
# (version 13.997) carrying one file of pseudo-random bytes, made for the case in $WORK/payload:
#   AUL.MACHINE  a system image, 100.90.rootfs.img (1000000 bytes; the device stores rootfs.img):
#                newer than a 100-series device before 100.90, which is asked for the file's
#                size and CRC-32 (file_info) from 100.67 on;
#   AUJ          applets, applets.jar (200000 bytes): the applet page (channels.htm) gives the
#                applet version of a device that has one (kviron-sim --applet); applets need no
#                restart, the device keeps its firmware version.
# The case then runs it (UPDATE), and PROGRAM_FILES and PAYLOAD name that file.
stamp_case_program() {
    local kind=$1 description stored name size
    case $kind in
    AUL.*)
        description="Обновление системного ПО УСПД КВИРОН-7"
        stored=100.90.rootfs.img
        name=rootfs.img
        size=1000000
        ;;
    AUJ)
        description="Обновление апплетов УСПД КВИРОН-7"
        stored=applets.jar
        name=applets.jar
        size=200000
        NEW_VERSION=
        ;;
    *) return 1 ;;
    esac
    PAYLOAD=$WORK/payload
    mkdir -p "$PAYLOAD"
    "$PYTHON" -c 'import random, sys
random.seed(sys.argv[3])
open(sys.argv[1], "wb").write(random.randbytes(int(sys.argv[2])))' "$PAYLOAD/$name" "$size" "$kind"
    stamp_program "$WORK/stamped-update" "$kind" "$description" --file 1 "$stored" "$PAYLOAD/$name"
    UPDATE=$WORK/stamped-update
    PROGRAM_FILES=("$stored=$PAYLOAD/$name")
}

# The memory goal: the updater's peak resident memory stays within the size of the package it
# carries (the files of PROGRAM_FILES) plus PEAK_MARGIN_MB (MiB).
PEAK_MARGIN_MB=32
PACKAGE_BYTES=
PACKAGE_ERROR=

# package_size: sets PACKAGE_BYTES, the size of what the program ($UPDATE) carries, the files of
# PROGRAM_FILES; returns 1 (PACKAGE_ERROR says why) when a file is missing or the program does
# not carry it (the string "STORED_NAME|MD5" of its resource block): only those sizes are known.
package_size() {
    local entry name path md5
    PACKAGE_BYTES=0
    for entry in "${PROGRAM_FILES[@]}"; do
        name=${entry%%=*}
        path=${entry#*=}
        if [ ! -f "$path" ]; then
            PACKAGE_ERROR="no file $path"
            return 1
        fi
        md5=$(md5sum < "$path" | cut -d' ' -f1)
        if ! grep -qaF "$name|$md5" "$UPDATE"; then
            PACKAGE_ERROR="$UPDATE does not carry $path as $name"
            return 1
        fi
        PACKAGE_BYTES=$((PACKAGE_BYTES + $(stat -c %s "$path")))
    done
}

# mib VALUE UNIT: VALUE units (1 for bytes, 1024 for KiB) in MiB with one decimal.
mib() {
    awk -v v="$1" -v u="$2" 'BEGIN { printf "%.1f", v * u / 1048576 }'
}
