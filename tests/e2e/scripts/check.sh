# Surveys and outcomes of unattended runs against the simulator: --check over a link kind (a
# device on another version, one on the payload's version, one the package refuses: exit codes 5,
# 4 and 6, and nothing written), --skip-current, the --result file after a success, a failure and
# a SIGTERM, and the modem's port and number given for one run.
#   bash check.sh BUILD_DIR CASE
# CASE: check_http, check_https, check_tcp, check_tcp_server, check_pgc, check_pgc_server,
# check_serial, check_modem (a survey over that link kind), skip_current, result_success,
# result_failure, result_cancel, modem_options.
. "$(dirname "$0")/../faults/lib.sh"

# The device versions of a survey and the exit code each gives: another version, the payload's,
# one the firmware package refuses.
SURVEY=("12.150 5 would_update" "13.997 4 current" "4.200 6 refused")

# result_field NAME: a field of the --result file as JSON text ("null" for null).
result_field() {
    "$PYTHON" -c 'import json, sys
print(json.dumps(json.load(open(sys.argv[1], encoding="utf-8"))[sys.argv[2]], ensure_ascii=False))' \
        "$WORK/result.json" "$1" || run_fail "the result file is no JSON object with $1"
}

# expect_result CODE OUTCOME CHECK: the result file is whole JSON and holds the run's exit code,
# the meaning --help gives it, the outcome and whether it was a check.
expect_result() {
    [ -f "$WORK/result.json" ] || run_fail "no result file"
    ! ls "$WORK"/.result.json.* > /dev/null 2>&1 || run_fail "a temporary result file is left"
    expect_eq "$(result_field exit_code)" "$1" "result exit_code"
    expect_eq "$(result_field outcome)" "\"$2\"" "result outcome"
    expect_eq "$(result_field check)" "$3" "result check"
    local meaning
    meaning=$(env -u DISPLAY "$UPDATE" --help | awk -v c="$1" '$1 == c { $1 = ""; sub(/^ +/, ""); print }')
    expect_eq "$(result_field meaning)" "\"$meaning\"" "result meaning"
    expect_eq "$(result_field payload_version)" '"13.997"' "result payload_version"
}

# expect_nothing_written: the simulator's transcript holds only requests and frames that read:
# no upload, deletion, commit or restart over the web, no file header, portion or restart frame
# over a packet link, and the device received no file.
expect_nothing_written() {
    "$PYTHON" - "$WORK/transcript.jsonl" << 'EOF' || run_fail "the device was written to"
import json, sys
reading_web = {"version", "dev_info", "ident", "file_info", "getfile"}
reading_frames = {"identify", "serial_number", "serial_number_ex", "login", "device_info",
                  "open_read", "read_portion", "wait_ready"}
bad = []
for line in open(sys.argv[1], encoding="utf-8"):
    record = json.loads(line)
    if "method" in record:
        query = record.get("query") or ""
        request = query.split("&")[0].removeprefix("req=")
        if record["method"] != "GET" or (query and request not in reading_web):
            bad.append(line.strip())
    elif "function" in record and record["function"] not in reading_frames:
        bad.append(line.strip())
    elif record.get("event") == "summary" and (record.get("files") or record.get("restarts")):
        bad.append(line.strip())
for line in bad:
    print("written:", line, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF
}

# survey LINK: --check of a device on LINK at each version of SURVEY: the exit code, the one line
# of what the check found (terminal, report, log), the result file and a transcript that shows
# nothing written.
survey() {
    local entry version code outcome
    for entry in "${SURVEY[@]}"; do
        read -r version code outcome <<< "$entry"
        fault_device "$1" --version "$version"
        run_update - ${RUN_LINK[@]+"${RUN_LINK[@]}"} --no-window --check --result result.json
        stop_sim
        expect_code "$code"
        expect_nothing_written
        expect_result "$code" "$outcome" true
        grep -q "^Проверка: версия .* — " "$WORK/update.out" || run_fail "no check line printed"
        report_has "Проверка: версия "
        log_has "Проверка: версия "
        case $code in
        5) report_has " — нужно обновление до 13.997" ;;
        4) report_has " — уже на версии 13.997, обновление не нужно" ;;
        6)
            report_has " — обновление отклонено: Обнаруженную версию "
            # The refusal's text, on one line; the version as the link shows it (4 200, 4.200).
            result_field last_error | grep -qx '"Обнаруженную версию 4.200 менять на 13.997 не следует"' \
                || run_fail "result last_error: $(result_field last_error)"
            ;;
        esac
        # The serial number the device gives is in the line and in the result (a packet link
        # gives its digits in small letters).
        grep -qiF "серийный номер 0012A4F3" "$WORK/report.txt" || run_fail "no serial number"
        result_field serial | grep -qix '"0012A4F3"' || run_fail "result serial"
        expect_eq "$(result_field files_sent)" 0 "result files_sent"
        expect_eq "$(result_field bytes_sent)" 0 "result bytes_sent"
        expect_eq "$(result_field version_after)" null "result version_after"
    done
}

case $CASE in
check_http) survey http ;;
check_https) survey https ;;
check_tcp) survey tcp-client ;;
check_tcp_server) survey tcp-server ;;
check_pgc) survey pgc-client ;;
check_pgc_server) survey pgc-server ;;
check_serial) survey serial ;;
check_modem) survey modem ;;
skip_current)
    # A device already on the payload's version is left alone; one on another version is
    # updated as before.
    fault_device http --version 13.997
    run_update - --no-window --skip-current --result result.json
    stop_sim
    expect_code 4
    expect_nothing_written
    expect_result 4 current false
    report_has "Версия 13.997 уже установлена: устройство оставлено без изменений"
    grep -qF "Итог: уже на этой версии (код 4)" "$WORK/update.out" || run_fail "no outcome line"
    fault_device http --version 12.150
    run_update - --no-window --skip-current --result result.json
    stop_sim
    expect_code 0
    expect_result 0 updated false
    ;;
result_success)
    fault_device tcp-client --version 12.150
    run_update - "${RUN_LINK[@]}" --no-window --result result.json
    stop_sim
    expect_code 0
    expect_result 0 updated false
    expect_eq "$(result_field version_before)" '"12.150"' "result version_before"
    expect_eq "$(result_field version_after)" '"13.997"' "result version_after"
    expect_eq "$(result_field channel)" '"RawTCP Client"' "result channel"
    expect_eq "$(result_field modbus)" '"1"' "result modbus"
    expect_eq "$(result_field attempts)" 1 "result attempts"
    expect_eq "$(result_field files_sent)" 1 "result files_sent"
    expect_eq "$(result_field bytes_sent)" "$(stat -c %s "$DEMO_PACKAGE")" "result bytes_sent"
    expect_eq "$(result_field last_error)" null "result last_error"
    ;;
result_failure)
    # No device listens on the port: every attempt fails at once, and the result says so with the
    # last error. The proxy option stands in it without its password (from the environment).
    port=$(free_port)
    secret 'прокси-пароль-4711' relay
    KVIRON_PROXY_PASSWORD='прокси-пароль-4711' run_update - --channel "RawTCP Client" \
        --address "127.0.0.1:$port" --modbus 1 --proxy relay@127.0.0.1:3128 --no-window \
        --result result.json
    expect_code 1
    expect_result 1 failed false
    expect_eq "$(result_field attempts)" 101 "result attempts"
    expect_eq "$(result_field last_error)" \
        "\"Не удалось подключиться к 127.0.0.1:$port: Connection refused\"" "result last_error"
    expect_eq "$(result_field proxy)" '"relay:***@127.0.0.1:3128"' "result proxy"
    expect_eq "$(result_field address)" "\"127.0.0.1:$port\"" "result address"
    # A wrong command line of an unattended run: the result holds its message.
    run_update - --channel FTP --no-window --check --result result.json
    expect_code 1
    expect_result 1 failed true
    result_field last_error | grep -q '^"Параметр --channel: \\"FTP\\" не называет тип канала' \
        || run_fail "result last_error: $(result_field last_error)"
    expect_eq "$(result_field attempts)" 0 "result attempts"
    ;;
result_cancel)
    # SIGTERM in the middle of the transfer: exit code 2, the result is written all the same.
    fault_device tcp-client --version 12.150 --answer-delay-ms 200
    start_update - "${RUN_LINK[@]}" --no-window --result result.json
    wait_for_transcript '"function":"portion_sized"' 60
    kill -TERM "$UPDATE_PID"
    finish_update
    expect_code 2
    expect_result 2 cancelled false
    expect_eq "$(result_field version_before)" '"12.150"' "result version_before"
    expect_eq "$(result_field version_after)" null "result version_after"
    stop_sim
    # The run's own --deadline ends it the same way, and the result names the deadline.
    fault_device tcp-client --version 12.150 --answer-delay-ms 200
    run_update - "${RUN_LINK[@]}" --no-window --deadline 2 --result result.json
    stop_sim
    expect_code 2
    expect_result 2 cancelled false
    expect_eq "$(result_field last_error)" \
        '"Истекло время работы, заданное параметром --deadline: 2 с"' "result last_error"
    ;;
modem_options)
    # The kept modem options name another port and number: --modem-port and --phone of the run
    # dial the simulator's modem, and the settings file stays byte for byte as it was.
    start_sim --modem-pty --phone 5551234 --serial-baud "$BAUD" --version 12.150 \
        --credential "$SERVICE_LOGIN:$SERVICE_PASSWORD" --credential "$ADMIN_LOGIN:$ADMIN_PASSWORD"
    provision "{\"auto\": {\"login\": \"$ADMIN_LOGIN\", \"password\": \"$ADMIN_PASSWORD\"},
                \"table\": [{\"login\": \"$SERVICE_LOGIN\", \"password\": \"$SERVICE_PASSWORD\"}]}"
    "$PYTHON" "$TOOLS/window-entries.py" "$SETTINGS" --modem /dev/ttyS77 1001 "$BAUD" 1 \
        || fail "modem options"
    before="$(stat -c %i "$SETTINGS") $(sha256sum < "$SETTINGS")"
    run_update - --channel Модем --modem-port "$(printed MODEM)" --phone 5551234 --no-window \
        --check --result result.json
    stop_sim
    expect_code 5
    expect_nothing_written
    expect_result 5 would_update true
    expect_eq "$(result_field modem_port)" "\"$(printed MODEM)\"" "result modem_port"
    expect_eq "$(result_field phone)" '"5551234"' "result phone"
    grep -q '"command":"ATD5551234","result":"CONNECT.*"role":"modem"' "$WORK/transcript.jsonl" \
        || run_fail "no dial of 5551234 in the transcript"
    ! grep -q '"command":"ATD1001"' "$WORK/transcript.jsonl" || run_fail "the kept number dialled"
    grep -qF "Модем, порт $(printed MODEM), номер 5551234" "$WORK/update.out" \
        || run_fail "the first line names another modem"
    expect_eq "$(stat -c %i "$SETTINGS") $(sha256sum < "$SETTINGS")" "$before" "the settings file"
    ;;
*) fail "unknown case $CASE" ;;
esac
