# Unattended runs that take their link from the command line (--channel, --address, --proxy,
# --modbus, ...) for that run only: the settings file is neither written nor needed for the link,
# a wrong option ends the run with exit code 1 and its message, and two such runs at once, each
# against its own device, both succeed.
#   bash link_options.sh BUILD_DIR CASE
. "$(dirname "$0")/harness.sh"

PROVISION='{"auto": {"login": "admin", "password": "секрет"},
            "table": [{"login": "service", "password": "служба"}]}'
SIM_CREDENTIALS=(--credential 'service:служба' --credential 'admin:секрет')
SUCCESS_REPORT=("$CAPTION" "Обнаружена версия 12 150" "Идет замена на 13.997" "$SUCCESS")

# A second simulator and the updaters started here in the background; stopped at the end.
SIM_B_PID=
RUN_PIDS=()
stop_all() {
    for pid in ${RUN_PIDS[@]+"${RUN_PIDS[@]}"}; do
        kill -TERM "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    if [ -n "$SIM_B_PID" ]; then
        kill -TERM "$SIM_B_PID" 2> /dev/null || true
        wait "$SIM_B_PID" 2> /dev/null || true
    fi
    stop_update_and_sim
}
trap stop_all EXIT

# settings_state: the settings file's inode and digest ("none" without a file). A file saved
# again is replaced, so even a save of the same content changes the inode.
settings_state() {
    if [ -f "$SETTINGS" ]; then
        echo "$(stat -c %i "$SETTINGS") $(sha256sum < "$SETTINGS")"
    else
        echo none
    fi
}

# start_run DIR ARGS...: the updater unattended in DIR (auto:report.txt comlog ARGS), with the
# case's settings, runtime folder and home, no display, at most 300 s; stdout and stderr in
# DIR/out and DIR/err. The process id is added to RUN_PIDS.
start_run() {
    local dir=$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        timeout -k 5 300 "$UPDATE" auto:report.txt comlog "$@" > "$dir/out" 2> "$dir/err") &
    RUN_PIDS+=($!)
}

# show_dir DIR: what a run in DIR left, for a failure message.
show_dir() {
    for f in out err report.txt comlog.txt; do
        [ -f "$1/$f" ] && { echo "--- $1/$f:"; tr -d '\r' < "$1/$f" | tail -n 60; }
    done >&2
}

# start_sim_b ARGS...: a second simulator with its own transcript in $WORK/sim-b; SIM_B_ADDRESS
# is its HTTP address.
start_sim_b() {
    mkdir -p "$WORK/sim-b"
    sim_start SIM_B_PID "$WORK/sim-b" "$SIM" --transcript "$WORK/sim-b/transcript.jsonl" \
        --exit-after-seconds 60 "$@" \
        || fail "the second kviron-sim $SIM_START_ERROR: $(cat "$WORK/sim-b/sim.err")"
    SIM_B_ADDRESS=$(awk '$1 == "HTTP" { print $2 }' "$WORK/sim-b/sim.out")
}

case $CASE in
no_kept_entries)
    # A machine that never ran the window: credentials provisioned, no kept entries. The link
    # comes from the options; afterwards the settings file is as it was.
    start_sim --http 0 --version 12.150 "${SIM_CREDENTIALS[@]}"
    provision "$PROVISION"
    before=$(settings_state)
    run_update - --channel HTTP --address "$(sim_address HTTP)"
    expect_code 0
    expect_report "${SUCCESS_REPORT[@]}"
    log_has "Параметры связи из командной строки (только для этого запуска): --channel \"HTTP\" --address \"$(sim_address HTTP)\""
    expect_eq "$(settings_state)" "$before" "the settings file"
    grep -q '_Text' "$SETTINGS" && fail "kept entries written: $(cat "$SETTINGS")"
    stop_sim
    expect_eq "$(requests 'req=putfile&name=package.tar&md5=')" 1 "one upload"
    summary | grep -q '"signature":"ok"' || fail "package not verified: $(summary)"
    ;;
overrides_kept_entries)
    # The kept entries name another device over HTTPS through a proxy; the options (in the "="
    # form, the channel in lower case, "--proxy=" for no proxy) win for this run and the kept
    # entries stay.
    start_sim --http 0 --version 12.150 "${SIM_CREDENTIALS[@]}"
    provision "$PROVISION"
    entries HTTPS 127.0.0.1:1 "relay:pr0xy-s3cret@127.0.0.1:9"
    before=$(settings_state)
    run_update - --channel=http "--address=$(sim_address HTTP)" --proxy=
    expect_code 0
    expect_report "${SUCCESS_REPORT[@]}"
    log_lacks "pr0xy-s3cret"
    expect_eq "$(settings_state)" "$before" "the settings file"
    stop_sim
    expect_eq "$(requests 'req=putfile&name=package.tar&md5=')" 1 "one upload"
    ;;
bad_modbus)
    # A MODBUS number that is no number stops the start as the window's field does: no session,
    # the window's error text in the report and the log, exit code 1. The proxy password of the
    # command line is masked in the log.
    run_update - --channel "RawTCP Client" --address 127.0.0.1:9 \
        --proxy "user:geheim@127.0.0.1:9" --modbus x
    expect_code 1
    expect_report "$CAPTION" "'x' не является целым числом"
    log_has "Ошибка: 'x' не является целым числом"
    log_has "--proxy user:***@127.0.0.1:9 --modbus x]"
    log_lacks "geheim"
    ! grep -qF geheim "$WORK/update.out" || run_fail "password in the output"
    [ ! -e "$SETTINGS" ] || fail "settings written: $(cat "$SETTINGS")"
    # A whole number that no device has: each session fails with it before it connects, and the
    # report holds one line for each of the 101 sessions, the last one too.
    run_update - --channel "RawTCP Client" --address 127.0.0.1:9 --modbus 256
    expect_code 1
    error='Неверный MODBUS-номер УСПД "256"'
    lines=("$CAPTION")
    for _ in $(seq 101); do lines+=("Ошибка: $error"); done
    expect_report "${lines[@]}"
    expect_eq "$(log_count $'*\tОшибка: '"$error")" 101 "failures logged"
    grep -qxF -- "Ошибка: $error — попытка 2 из 101" <(tr -d '\r' < "$WORK/update.out") \
        || run_fail "the terminal does not show the failed attempt"
    grep -qxF -- "$error" <(tr -d '\r' < "$WORK/update.out") \
        || run_fail "the terminal does not show the last failure"
    ;;
usage_errors)
    # Options the program cannot use: the message on stderr, in the log and in the report, exit
    # code 1, no window, nothing saved. A value written onto an unknown option is not repeated.
    rows=(
        "--bogus|Неизвестный параметр командной строки: --bogus"
        "--address|Для параметра --address не указано значение"
        "--address --port 5001|Для параметра --address не указано значение"
        "--channel=FTP|Параметр --channel: \"FTP\" не называет тип канала; допустимы HTTP, HTTPS, Модем, порт (например, /dev/ttyUSB0), RawTCP Server, RawTCP Client, PGC Server, PGC Client"
        "--proxy-password=geheim|Неизвестный параметр командной строки: --proxy-password"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r options text <<< "$row"
        read -r -a arguments <<< "$options"
        rm -rf "$WORK/run"
        start_run "$WORK/run" "${arguments[@]}"
        finish_run "${RUN_PIDS[-1]}"
        [ "$RUN_CODE" = 1 ] || { show_dir "$WORK/run"; fail "$options: exit code $RUN_CODE"; }
        grep -qF -- "$text" "$WORK/run/err" || { show_dir "$WORK/run"; fail "$options: stderr lacks [$text]"; }
        [ "$(tr -d '\r' < "$WORK/run/report.txt")" = "Ошибка: $text" ] \
            || { show_dir "$WORK/run"; fail "$options: report differs"; }
        grep -qF -- "Ошибка: $text" "$WORK/run/comlog.txt" || { show_dir "$WORK/run"; fail "$options: log lacks the error"; }
        ! grep -rqF geheim "$WORK/run" || { show_dir "$WORK/run"; fail "$options: the value was repeated"; }
        [ ! -e "$SETTINGS" ] || fail "$options: settings written"
    done
    ;;
two_at_once)
    # Two unattended runs at the same time, each in its own folder and against its own device,
    # sharing the settings and the runtime folder: both succeed, each device gets one upload, and
    # the settings file stays as it was. The devices answer slowly so the runs overlap.
    start_sim --http 0 --version 12.150 "${SIM_CREDENTIALS[@]}" --answer-delay-ms 100
    start_sim_b --http 0 --version 12.150 "${SIM_CREDENTIALS[@]}" --answer-delay-ms 100
    provision "$PROVISION"
    before=$(settings_state)
    start_run "$WORK/a" --channel HTTP --address "$(sim_address HTTP)"
    pid_a=${RUN_PIDS[-1]}
    start_run "$WORK/b" --address "$SIM_B_ADDRESS" --channel HTTP
    pid_b=${RUN_PIDS[-1]}
    finish_run "$pid_a"
    code_a=$RUN_CODE
    finish_run "$pid_b"
    code_b=$RUN_CODE
    for run in a b; do
        code_var=code_$run
        [ "${!code_var}" = 0 ] || { show_dir "$WORK/$run"; fail "run $run: exit code ${!code_var}"; }
        expected=$(printf '%s\r\n' "${SUCCESS_REPORT[@]}"; printf x)
        [ "$(cat "$WORK/$run/report.txt"; printf x)" = "$expected" ] \
            || { show_dir "$WORK/$run"; fail "run $run: report differs"; }
    done
    grep -qF "$(sim_address HTTP)" "$WORK/a/comlog.txt" || fail "run a: not its device"
    grep -qF "$SIM_B_ADDRESS" "$WORK/b/comlog.txt" || fail "run b: not its device"
    expect_eq "$(settings_state)" "$before" "the settings file"
    stop_sim
    expect_eq "$(requests 'req=putfile&name=package.tar&md5=')" 1 "device a: one upload"
    expect_eq "$(grep '"method"' "$WORK/sim-b/transcript.jsonl" \
        | grep -cF 'req=putfile&name=package.tar&md5=')" 1 "device b: one upload"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
