# Safety of unattended runs: eight runs at once sharing one user's folders, a kill during a
# settings save, links and other users' files planted where the program writes, a read-only or
# full disk for the log and the report, and passwords kept off files and command lines.
#   bash safety.sh BUILD_DIR CASE
# Cases that need root (another user's files, mounts in a private mount namespace) exit 77 where
# they cannot run.
. "$(dirname "$0")/../http/harness.sh"

ADMIN=(admin 'админ-пароль-5521')
SERVICE=(service 'служба-пароль-3307')
PROVISION="{\"auto\": {\"login\": \"${ADMIN[0]}\", \"password\": \"${ADMIN[1]}\"},
            \"table\": [{\"login\": \"${SERVICE[0]}\", \"password\": \"${SERVICE[1]}\"}]}"
SIM_CREDENTIALS=(--credential "${SERVICE[0]}:${SERVICE[1]}" --credential "${ADMIN[0]}:${ADMIN[1]}")
SUCCESS_REPORT=("$CAPTION" "Обнаружена версия 12 150" "Идет замена на 13.997" "$SUCCESS")
PHONE=1001
DEVICE_VERSION=12.150
DEVICE_OPTIONS=()
BAUD=115200

# The devices and updaters started here besides the harness's own; stopped at the end.
DEVICE_PIDS=()
RUN_PIDS=()
stop_all() {
    local pid
    for pid in ${RUN_PIDS[@]+"${RUN_PIDS[@]}"} ${DEVICE_PIDS[@]+"${DEVICE_PIDS[@]}"}; do
        kill -TERM "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    stop_update_and_sim
}
trap stop_all EXIT

free_port() {
    "$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_device DIR KIND: a 12.150 in DIR (own transcript, ends a second after its restart) on
# the link KIND (http, rawtcp-client, rawtcp-server, pgc-client, pgc-server, com); sets
# DEVICE_LINK to the updater's link options for it and adds the simulator to DEVICE_PIDS.
DEVICE_LINK=()
start_device() {
    local dir=$1 kind=$2 link=() port=
    mkdir -p "$dir"
    case $kind in
    http) link=(--http 0) ;;
    rawtcp-client) link=(--tcp-listen 0) ;;
    pgc-client) link=(--pgc-listen 0 --phone "$PHONE") ;;
    com) link=(--serial-pty --serial-baud "$BAUD") ;;
    rawtcp-server) port=$(free_port) link=(--tcp-connect "127.0.0.1:$port") ;;
    pgc-server) port=$(free_port) link=(--pgc-connect "127.0.0.1:$port" --phone "$PHONE") ;;
    esac
    sim_start "DEVICE_PIDS[${#DEVICE_PIDS[@]}]" "$dir" "$SIM" "${link[@]}" --version "$DEVICE_VERSION" \
        ${DEVICE_OPTIONS[@]+"${DEVICE_OPTIONS[@]}"} "${SIM_CREDENTIALS[@]}" --exit-after-restart \
        --exit-after-seconds 240 --transcript "$dir/transcript.jsonl" \
        || fail "kviron-sim in $dir $SIM_START_ERROR: $(cat "$dir/sim.err")"
    case $kind in
    http) DEVICE_LINK=(--channel HTTP --address "$(printed_in "$dir" HTTP)") ;;
    rawtcp-client) DEVICE_LINK=(--channel "RawTCP Client" --address "$(printed_in "$dir" TCP)" --modbus 1) ;;
    pgc-client) DEVICE_LINK=(--channel "PGC Client" --address "$(printed_in "$dir" PGC)" --modbus 1 --phone "$PHONE") ;;
    com) DEVICE_LINK=(--channel "$(printed_in "$dir" SERIAL)" --baud "$BAUD" --modbus 1) ;;
    rawtcp-server) DEVICE_LINK=(--channel "RawTCP Server" --port "$port" --modbus 1) ;;
    pgc-server) DEVICE_LINK=(--channel "PGC Server" --port "$port" --modbus 1 --phone "$PHONE") ;;
    esac
}

# printed_in DIR KEY: the value of the line "KEY VALUE" the simulator of DIR printed.
printed_in() {
    awk -v key="$2" '$1 == key { print $2 }' "$1/sim.out"
}

# device_verified DIR: the device of DIR ended by itself after its restart into 13.997, and (a
# 12.150, which checks what it receives) its summary says every file it received was verified
# and the package applied.
device_verified() {
    for _ in $(seq 100); do
        grep -q '"event":"summary"' "$1/transcript.jsonl" 2> /dev/null && break
        sleep 0.1
    done
    "$PYTHON" - "$1/transcript.jsonl" "$DEVICE_VERSION" << 'PY' || fail "$1: the device did not verify its files: $(tail -n 3 "$1/transcript.jsonl")"
import json, sys
events = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
summary = [e for e in events if e.get("event") == "summary"]
applied = [e for e in events if e.get("event") == "package_applied"]
files = summary[-1].get("files", []) if summary else []
checked = sys.argv[2] != "12.150" or (applied and all(f.get("verified") for f in files))
updated = summary and summary[-1].get("version") == "13.997" and (applied or summary[-1].get("restarts", 0) >= 1)
sys.exit(0 if updated and files and checked else 1)
PY
}

# The environment of one engineer's scripts: one settings folder, runtime folder, home and
# TMPDIR for every run.
AS_USER=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$WORK/config"
    XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" TMPDIR="$WORK/tmp")
mkdir -p "$WORK/tmp"

# start_run DIR ARGS...: the updater unattended in DIR (auto:report.txt comlog ARGS), at most
# 300 s; out and err in DIR. Its process id is added to RUN_PIDS.
start_run() {
    local dir=$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && exec "${AS_USER[@]}" timeout -k 5 300 "$UPDATE" auto:report.txt comlog "$@" \
        > "$dir/out" 2> "$dir/err") &
    RUN_PIDS+=($!)
}
show_dir() {
    local f
    for f in out err report.txt comlog.txt sim.err; do
        [ -f "$1/$f" ] && { echo "--- $1/$f:" >&2; tr -d '\r' < "$1/$f" | tail -n 40 >&2; }
    done
    return 0
}
# expect_success_report DIR: the report of a successful update of a 12.150 (the web link writes
# the version "12 150", the packet links "12.150").
expect_success_report() {
    local expected
    expected=$(printf '%s\r\n' "${SUCCESS_REPORT[@]}"; printf x)
    [ "$(sed 's/^Обнаружена версия 12\.150\r$/Обнаружена версия 12 150\r/' "$1/report.txt"; printf x)" = "$expected" ] \
        || { show_dir "$1"; fail "$1: report differs"; }
}

# folder_state DIR: the names, sizes and modification times of everything under DIR.
folder_state() {
    find "$1" -printf '%P %s %T@ %y\n' 2> /dev/null | sort
}

# as_root_or_skip: another user's files need root (CI runs as root).
as_root_or_skip() {
    [ "$(id -u)" = 0 ] || { echo "SKIP: needs root for another user's files" >&2; exit 77; }
}


# run_against KIND DIR [ENV=VALUE...] -- [ARGS...]: a fresh device of KIND in DIR/device and the
# updater unattended in DIR with that device's link options and ARGS; RUN_CODE is its exit code.
run_against() {
    local kind=$1 dir=$2 environment=()
    shift 2
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do environment+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    start_device "$dir/device" "$kind"
    mkdir -p "$dir"
    (cd "$dir" && exec "${AS_USER[@]}" env ${environment[@]+"${environment[@]}"} timeout -k 5 300 \
        "$UPDATE" auto:report.txt comlog "${DEVICE_LINK[@]}" "$@" > "$dir/out" 2> "$dir/err") &
    local pid=$!
    RUN_PIDS+=($pid)
    sample_command_lines "$pid"
    finish_run "$pid"
    stop_sampling
}

case $CASE in
eight_at_once)
    # One engineer's scripts update eight devices at once over six kinds of link, each run with
    # its own link options and report, all sharing one settings folder, runtime folder, home and
    # TMPDIR: every run succeeds, every device verified its files and restarted, the settings
    # file is neither written nor touched, and nothing is left in the temporary folders. Each
    # link is first run alone, for the figure of the runs at once against one alone.
    provision "$PROVISION"
    kinds=(http rawtcp-client pgc-client com rawtcp-server pgc-server http rawtcp-client)
    config_before=$(folder_state "$WORK/config")
    settings_bytes=$(sha256sum < "$SETTINGS")
    now() { date +%s.%N; }
    alone_total=0
    alone_longest=0
    for i in "${!kinds[@]}"; do
        start_device "$WORK/alone$i/device" "${kinds[i]}"
        started=$(now)
        mkdir -p "$WORK/alone$i"
        echo "$started" > "$WORK/alone$i/started"
        start_run "$WORK/alone$i" "${DEVICE_LINK[@]}"
        finish_run "${RUN_PIDS[-1]}"
        took=$(echo "$(now) - $started" | bc -l)
        alone_total=$(echo "$alone_total + $took" | bc -l)
        [ "$(echo "$took > $alone_longest" | bc -l)" = 0 ] || alone_longest=$took
        [ "$RUN_CODE" = 0 ] || { show_dir "$WORK/alone$i"; fail "${kinds[i]} alone: exit code $RUN_CODE"; }
    done
    for i in "${!kinds[@]}"; do start_device "$WORK/run$i/device" "${kinds[i]}"; links[i]=$(printf '%q ' "${DEVICE_LINK[@]}"); done
    started=$(now)
    pids=()
    for i in "${!kinds[@]}"; do
        eval "link=(${links[i]})"
        mkdir -p "$WORK/run$i"
        now > "$WORK/run$i/started"
        start_run "$WORK/run$i" "${link[@]}"
        pids[i]=${RUN_PIDS[-1]}
    done
    for i in "${!kinds[@]}"; do
        finish_run "${pids[i]}"
        codes[i]=$RUN_CODE
    done
    together=$(echo "$(now) - $started" | bc -l)
    for pid in "${DEVICE_PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    done
    for i in "${!kinds[@]}"; do
        [ "${codes[i]}" = 0 ] || { show_dir "$WORK/run$i"; show_dir "$WORK/run$i/device"; fail "run $i (${kinds[i]}): exit code ${codes[i]}"; }
        expect_success_report "$WORK/run$i"
        device_verified "$WORK/run$i/device"
        device_verified "$WORK/alone$i/device"
    done
    expect_eq "$(sha256sum < "$SETTINGS")" "$settings_bytes" "the settings file's bytes"
    expect_eq "$(folder_state "$WORK/config")" "$config_before" "the settings folder (names, sizes, times)"
    left=$(find "$WORK/runtime" "$WORK/tmp" -mindepth 1 ! -path "$WORK/runtime/kviron-update")
    [ -z "$left" ] || fail "left in the temporary folders: $left"
    # Each run's own span: from its start to the last write of its report.
    spans() {
        local i
        for i in "${!kinds[@]}"; do
            printf '%s %.1f s; ' "${kinds[i]}" \
                "$(echo "$(stat -c %.3Y "$WORK/$1$i/report.txt") - $(cat "$WORK/$1$i/started")" | bc -l)"
        done
    }
    echo "[ figures  ] alone: $(spans alone)"
    echo "[ figures  ] at once: $(spans run)"
    # The eight cannot end before the longest of them alone, so that is the run the time at once
    # is set against; the eight one after another and the average run are shown beside it.
    printf '[ figures  ] 8 runs at once (%s): %.1f s; the same eight one after another: %.1f s; one run alone: the longest %.1f s, on average %.1f s; at once against the longest alone %.2f (goal <= 2.5), against the average %.2f\n' \
        "${kinds[*]}" "$together" "$alone_total" "$alone_longest" "$(echo "$alone_total / 8" | bc -l)" \
        "$(echo "$together / $alone_longest" | bc -l)" "$(echo "$together / ($alone_total / 8)" | bc -l)"
    ;;
planted_log_and_report)
    # A symbolic link or a second (hard) name planted at comlog.txt or at the report file's name
    # in the run's folder: the program never writes through it (the file it points to keeps its
    # bytes); it puts a file of its own there instead and the update goes on.
    provision "$PROVISION"
    printf 'bytes of someone else\n' > "$WORK/victim"
    victim=$(sha256sum < "$WORK/victim")
    rows=("comlog.txt symlink" "report.txt symlink" "comlog.txt hardlink" "report.txt hardlink")
    for i in "${!rows[@]}"; do
        read -r name kind <<< "${rows[i]}"
        dir=$WORK/planted$i
        mkdir -p "$dir"
        if [ "$kind" = symlink ]; then ln -s "$WORK/victim" "$dir/$name"; else ln "$WORK/victim" "$dir/$name"; fi
        run_against http "$dir" --
        [ "$RUN_CODE" = 0 ] || { show_dir "$dir"; fail "${rows[i]}: exit code $RUN_CODE"; }
        expect_eq "$(sha256sum < "$WORK/victim")" "$victim" "${rows[i]}: the file behind it"
        [ -f "$dir/$name" ] && [ ! -L "$dir/$name" ] && [ "$(stat -c %h "$dir/$name")" = 1 ] \
            || fail "${rows[i]}: not replaced by a file of the program's own"
        expect_success_report "$dir"
        grep -qF "Finish" "$dir/comlog.txt" || { show_dir "$dir"; fail "${rows[i]}: the log is not whole"; }
        device_verified "$dir/device"
    done
    ;;
foreign_log_and_report)
    # Another user's comlog.txt or report file in the run's folder (root runs here in CI): never
    # written into; a file of the program's own takes its name.
    provision "$PROVISION"
    as_root_or_skip
    for name in comlog.txt report.txt; do
        dir=$WORK/foreign-$name
        mkdir -p "$dir"
        printf 'bytes of user nobody\n' > "$dir/$name"
        chown nobody "$dir/$name"
        run_against http "$dir" --
        [ "$RUN_CODE" = 0 ] || { show_dir "$dir"; fail "$name of nobody: exit code $RUN_CODE"; }
        # Written into, it would still be nobody's.
        expect_eq "$(stat -c %U "$dir/$name")" root "$name: the owner afterwards"
        ! grep -qF "bytes of user nobody" "$dir/$name" || fail "$name of nobody was written into"
        expect_success_report "$dir"
        device_verified "$dir/device"
    done
    ;;
planted_temp_folder)
    # The private temporary folder (where the package is unpacked for a device up to 12.140)
    # planted by someone else: a symbolic link to a folder
    # elsewhere, or (root) a folder of user nobody, under TMPDIR (/tmp/kviron-update-UID as
    # everyone can create it) and under XDG_RUNTIME_DIR. The program refuses with a clear text
    # and exit code 1, and writes nothing into the planted folder. A folder of its own with a
    # loose mode is narrowed to 0700 and used.
    provision "$PROVISION"
    mkdir -p "$WORK/elsewhere"
    uid=$(id -u)
    # A 12.140 takes the package's files one by one: the run unpacks them in its work folder.
    DEVICE_VERSION=12.140
    rows=("tmp symlink" "runtime symlink" "tmp nobody" "runtime nobody" "runtime loose")
    for i in "${!rows[@]}"; do
        read -r base kind <<< "${rows[i]}"
        dir=$WORK/temp$i
        mkdir -p "$dir/tmp" "$dir/runtime"
        chmod 700 "$dir/runtime"
        if [ "$base" = tmp ]; then
            private=$dir/tmp/kviron-update-$uid
            environment=(-u XDG_RUNTIME_DIR TMPDIR="$dir/tmp")
        else
            private=$dir/runtime/kviron-update
            environment=(XDG_RUNTIME_DIR="$dir/runtime")
        fi
        case $kind in
        symlink) ln -s "$WORK/elsewhere" "$private" ;;
        nobody)
            [ "$uid" = 0 ] || continue
            mkdir -m 700 "$private" && chown nobody "$private"
            ;;
        loose) mkdir -m 777 "$private" ;;
        esac
        run_against http "$dir" "${environment[@]}" --
        if [ "$kind" = loose ]; then
            [ "$RUN_CODE" = 0 ] || { show_dir "$dir"; fail "${rows[i]}: exit code $RUN_CODE"; }
            expect_eq "$(stat -c %a "$private")" 700 "${rows[i]}: the mode afterwards"
            device_verified "$dir/device"
            continue
        fi
        [ "$RUN_CODE" = 1 ] || { show_dir "$dir"; fail "${rows[i]}: exit code $RUN_CODE, expected 1"; }
        grep -qF "Временная папка $private непригодна" "$dir/err" \
            || { show_dir "$dir"; fail "${rows[i]}: no clear text on stderr"; }
        grep -qF "Временная папка $private непригодна" "$dir/report.txt" \
            || { show_dir "$dir"; fail "${rows[i]}: no clear text in the report"; }
        [ -z "$(ls -A "$WORK/elsewhere")" ] || fail "${rows[i]}: written into the folder behind the link"
        [ ! -d "$private" ] || [ -L "$private" ] || [ -z "$(ls -A "$private")" ] \
            || fail "${rows[i]}: written into the planted folder"
    done
    ;;
full_disk | read_only_disk)
    # The run's current folder (the log comlog.txt and the report) on a tiny tmpfs that is full,
    # or on a read-only one, mounted in a private mount namespace (root; exit 77
    # where that is not possible; the machine's own mounts are never touched). The device is
    # updated all the same (it verified every file and restarted) and the exit code says so (0);
    # stderr says once for the log and once for the report that they could not be written.
    as_root_or_skip
    command -v unshare > /dev/null || { echo "SKIP: no unshare" >&2; exit 77; }
    unshare -m --propagation private true 2> /dev/null || { echo "SKIP: no private mount namespace" >&2; exit 77; }
    provision "$PROVISION"
    dir=$WORK/disk
    mkdir -p "$dir/mnt"
    start_device "$dir/device" http
    if [ "$CASE" = full_disk ]; then
        # 64 KiB, all taken but for room for new names: every write fails.
        prepare='mount -t tmpfs -o size=64k tmpfs "$0" && { head -c 70000 /dev/zero > "$0/filler" 2> /dev/null; cd "$0"; }'
    else
        prepare='mount -t tmpfs -o ro,size=64k tmpfs "$0" && cd "$0"'
    fi
    (exec "${AS_USER[@]}" timeout -k 5 300 unshare -m --propagation private -- bash -c \
        "$prepare"' && exec "$@"' "$dir/mnt" "$UPDATE" auto:report.txt comlog "${DEVICE_LINK[@]}" \
        > "$dir/out" 2> "$dir/err") &
    RUN_PIDS+=($!)
    finish_run "${RUN_PIDS[-1]}"
    for _ in $(seq 50); do kill -0 "${DEVICE_PIDS[-1]}" 2> /dev/null || break; sleep 0.1; done
    [ "$RUN_CODE" = 0 ] || { show_dir "$dir"; fail "exit code $RUN_CODE, expected 0 (the device was updated)"; }
    device_verified "$dir/device"
    [ -z "$(ls -A "$dir/mnt")" ] || fail "written to the real folder under the mount"
    for pattern in "журнал сеанса .*comlog.txt не записан" "Файл отчёта .*report.txt не записан"; do
        [ "$(grep -c "$pattern" "$dir/err")" = 1 ] \
            || { show_dir "$dir"; fail "not once on stderr: [$pattern]"; }
    done
    grep -qF "$SUCCESS" "$dir/err" || { show_dir "$dir"; fail "the outcome is not on stderr"; }
    ;;
proxy_password)
    # The proxy's password: from KVIRON_PROXY_PASSWORD or a 0600 file named by
    # KVIRON_PROXY_PASSWORD_FILE with --proxy USER@HOST:PORT, or still (older scripts) in
    # --proxy USER:PASSWORD@HOST:PORT, where the program takes it off its own command line at
    # once. Each way reaches the device through tinyproxy with basic authentication; the
    # password is in no file, output or sampled command line (the secrets check). A password
    # file others may read is refused.
    command -v tinyproxy > /dev/null || { echo "SKIP: tinyproxy is not installed" >&2; exit 77; }
    provision "$PROVISION"
    user=relay
    password='pr0xy-s3cret-8842'
    secret "$password" "$user"
    umask 077
    printf '%s\n' "$password" > "$WORK/proxy-password"
    SECRET_EXEMPT+=(proxy-password)
    port=$(free_port)
    {
        echo "Port $port"
        echo "Listen 127.0.0.1"
        echo "Allow 127.0.0.1"
        echo "Timeout 30"
        echo "LogFile \"$WORK/tinyproxy.log\""
        echo "LogLevel Info"
        echo "BasicAuth $user $password"
    } > "$WORK/tinyproxy.conf"
    tinyproxy -d -c "$WORK/tinyproxy.conf" > "$WORK/tinyproxy.out" 2>&1 &
    DEVICE_PIDS+=($!)
    for _ in $(seq 50); do (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break; sleep 0.1; done
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null || { cat "$WORK/tinyproxy.out" >&2; echo "SKIP: tinyproxy does not start" >&2; exit 77; }
    rows=("variable|KVIRON_PROXY_PASSWORD=$password|$user@127.0.0.1:$port|0"
        "file|KVIRON_PROXY_PASSWORD_FILE=$WORK/proxy-password|$user@127.0.0.1:$port|0"
        "command line|KVIRON_UNUSED=1|$user:$password@127.0.0.1:$port|0"
        "loose file|KVIRON_PROXY_PASSWORD_FILE=$WORK/loose-password|$user@127.0.0.1:$port|1")
    # Slow answers: the runs last long enough for their command lines to be sampled.
    DEVICE_OPTIONS=(--answer-delay-ms 150)
    cp "$WORK/proxy-password" "$WORK/loose-password"
    chmod 644 "$WORK/loose-password"
    SECRET_EXEMPT+=(loose-password)
    for i in "${!rows[@]}"; do
        IFS='|' read -r what variable proxy code <<< "${rows[i]}"
        dir=$WORK/proxy$i
        run_against http "$dir" "$variable" -- --proxy "$proxy"
        [ "$RUN_CODE" = "$code" ] || { show_dir "$dir"; fail "$what: exit code $RUN_CODE, expected $code"; }
        if [ "$code" = 0 ]; then
            device_verified "$dir/device"
            grep -qF "$(printed_in "$dir/device" HTTP)" "$WORK/tinyproxy.log" \
                || fail "$what: the run did not go through the proxy"
        else
            grep -qF "файл пароля $WORK/loose-password доступен другим пользователям" "$dir/err" \
                || { show_dir "$dir"; fail "$what: no clear refusal"; }
        fi
    done
    # The sampler saw the updater's command line, with the password overwritten.
    grep -qF -- "--proxy $user:*" "$WORK/command-lines.txt" \
        || fail "no command line of the updater sampled: $(cat "$WORK/command-lines.txt")"
    ;;
kill_during_save)
    # kviron-credentials --import killed (SIGKILL) at random moments of its work, many times: the
    # settings file afterwards is the old one or the new one, whole (each verifies against its
    # provisioning), and the updater starts with it and updates the device. Then the updater
    # itself is killed at random moments of its runs.
    old_file=$WORK/old.json
    new_file=$WORK/new.json
    SECRET_EXEMPT+=(old.json new.json)
    secret 'старый-пароль-1193' admin
    secret 'новый-пароль-7730' admin
    printf '{"auto": {"login": "admin", "password": "старый-пароль-1193"}}' > "$old_file"
    printf '{"auto": {"login": "admin", "password": "новый-пароль-7730"}, "table": [{"login": "service", "password": "%s"}]}' "${SERVICE[1]}" > "$new_file"
    "$CREDENTIALS" --settings "$SETTINGS" --import "$old_file" > /dev/null || fail "import"
    cp -p "$SETTINGS" "$WORK/old-settings"
    SECRET_EXEMPT+=(old-settings)
    started=$(date +%s%N)
    "$CREDENTIALS" --settings "$SETTINGS" --import "$new_file" > /dev/null || fail "import"
    whole=$((($(date +%s%N) - started) / 1000))
    old_seen=0 new_seen=0
    for round in $(seq 60); do
        cp -p "$WORK/old-settings" "$SETTINGS"
        "$CREDENTIALS" --settings "$SETTINGS" --import "$new_file" > /dev/null 2>&1 &
        pid=$!
        delay=$(((RANDOM * 32768 + RANDOM) % (whole * 3 / 2 + 1)))
        sleep "$((delay / 1000000)).$(printf '%06d' $((delay % 1000000)))"
        kill -KILL "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
        "$PYTHON" -c 'import json, sys; json.load(open(sys.argv[1]))' "$SETTINGS" \
            || fail "round $round: the settings file is no JSON: $(head -c 300 "$SETTINGS")"
        if "$CREDENTIALS" --settings "$SETTINGS" --verify "$old_file" > /dev/null 2>&1; then
            old_seen=$((old_seen + 1))
        elif "$CREDENTIALS" --settings "$SETTINGS" --verify "$new_file" > /dev/null 2>&1; then
            new_seen=$((new_seen + 1))
        else
            fail "round $round: the settings file is neither the old nor the new one"
        fi
    done
    echo "[ figures  ] an import takes ${whole} us; after a kill: old file $old_seen times, new file $new_seen times"
    # The next save leaves only the settings and its key in the folder; the updater starts with
    # the file and updates the device with the administrator's pair it holds.
    "$CREDENTIALS" --settings "$SETTINGS" --import "$new_file" > /dev/null || fail "import"
    expect_eq "$(ls "$(dirname "$SETTINGS")" | tr '\n' ' ')" "VodeVadiva4000.json VodeVadiva4000.key " "the settings folder"
    SIM_CREDENTIALS=(--credential "${SERVICE[0]}:${SERVICE[1]}" --credential 'admin:новый-пароль-7730')
    # The updater itself killed at random moments of runs that unpack the package for a 12.140
    # (slow answers, so the kills land inside the run): the settings file stays whole and the
    # next run removes the work folders the killed ones left.
    DEVICE_VERSION=12.140
    DEVICE_OPTIONS=(--answer-delay-ms 100)
    for round in $(seq 8); do
        start_device "$WORK/killed$round/device" http
        start_run "$WORK/killed$round" "${DEVICE_LINK[@]}"
        runner=${RUN_PIDS[-1]}
        sleep "$((RANDOM % 3)).$(printf '%03d' $((RANDOM % 1000)))"
        for program in $(pgrep -P "$runner"; pgrep -P "$(pgrep -P "$runner" | head -n 1)" 2> /dev/null); do
            [ "$(readlink "/proc/$program/exe" 2> /dev/null)" = "$(readlink -f "$UPDATE")" ] \
                && kill -KILL "$program" 2> /dev/null
        done
        finish_run "$runner"
        kill -TERM "${DEVICE_PIDS[-1]}" 2> /dev/null || true
        "$CREDENTIALS" --settings "$SETTINGS" --verify "$new_file" > /dev/null 2>&1 \
            || fail "kill $round of the updater: the settings file changed"
    done
    echo "[ figures  ] work folders left by the killed updaters: $(find "$WORK/runtime/kviron-update" -mindepth 1 -maxdepth 1 -name 'run-*' | wc -l)"
    # A kill rarely lands while the package is unpacked: such leftovers are planted as well, one
    # of an ended process (removed) and one of a running one (kept).
    true &
    dead=$!
    wait "$dead"
    mkdir -p "$WORK/runtime/kviron-update/run-$dead-Ab3dEf/pack" "$WORK/runtime/kviron-update/run-$$-Xy7zWq"
    head -c 100000 /dev/zero > "$WORK/runtime/kviron-update/run-$dead-Ab3dEf/pack/firmware.bin"
    run_against http "$WORK/after" --
    [ -d "$WORK/runtime/kviron-update/run-$$-Xy7zWq" ] || fail "the work folder of a running process was removed"
    rmdir "$WORK/runtime/kviron-update/run-$$-Xy7zWq"
    [ "$RUN_CODE" = 0 ] || { show_dir "$WORK/after"; fail "the run after the kills: exit code $RUN_CODE"; }
    device_verified "$WORK/after/device"
    left=$(find "$WORK/runtime/kviron-update" -mindepth 1)
    [ -z "$left" ] || fail "the work folders of killed runs are still there: $left"
    ;;
secrets_check)
    # The check itself: a password in any form that would leak it, in any file of the work
    # folder, fails the case; the same bytes in a file of the case's own input do not.
    secret 'Пароль 7:@%' operator
    forms=("Пароль 7:@%" "$(printf 'Пароль 7:@%%' | iconv -f UTF-8 -t CP1251)"
        "%D0%9F%D0%B0%D1%80%D0%BE%D0%BB%D1%8C%207%3A%40%25"
        "%D0%9F%D0%B0%D1%80%D0%BE%D0%BB%D1%8C+7%3A%40%25"
        "$(printf 'operator:Пароль 7:@%%' | base64 -w0)")
    for form in "${forms[@]}"; do
        mkdir -p "$WORK/deep/er"
        printf 'x%sx' "$form" > "$WORK/deep/er/leak.txt"
        ! check_secrets 2> /dev/null || fail "the check missed [$form]"
    done
    SECRET_EXEMPT+=(leak.txt)
    check_secrets || fail "the check did not skip an exempt file"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
