# Unattended runs with no display print to the terminal: the caption and link, the steps, the
# progress, the boxes' texts and the outcome; --quiet only errors; --deadline ends a run that
# takes too long exactly as SIGTERM does.
#   bash terminal.sh BUILD_DIR CASE
. "$(dirname "$0")/harness.sh"

# A 12.150 device over HTTP with the table's first set and the administrator's stored pair.
http_device() {
    start_sim --http 0 --version 12.150 --credential 'service:служба' \
        --credential 'admin:секрет' "$@"
    entries HTTP "$(sim_address HTTP)"
    provision '{"auto": {"login": "admin", "password": "секрет"},
                "table": [{"login": "service", "password": "служба"}]}'
}

# printed_lines: what the updater wrote (standard output and error), progress lines folded into
# one "PROGRESS" line.
printed_lines() {
    sed -E 's/^Передано [0-9]+% .*/PROGRESS/' "$WORK/update.out" | uniq
}

# expect_printed LINE...: the updater printed exactly these lines.
expect_printed() {
    local expected
    expected=$(printf '%s\n' "$@")
    [ "$(printed_lines)" = "$expected" ] \
        || run_fail "printed lines differ; expected:"$'\n'"$expected"
}

LINK_LINE_PREFIX="$CAPTION — HTTP, адрес 127.0.0.1:"

case $CASE in
lines)
    # Every line is the program's own: nothing of a window toolkit, nothing unexpected.
    http_device --exit-after-restart
    run_update
    expect_code 0
    expect_printed "$LINK_LINE_PREFIX$(port_of HTTP)" "Установка связи..." \
        "Обнаружена версия 12 150" "Идет замена на 13.997" PROGRESS "$SUCCESS" \
        "Итог: обновление выполнено (код 0)"
    grep -q '^Передано 100% 20,0 КБ из 20,0 КБ' "$WORK/update.out" \
        || run_fail "no progress line at 100%"
    ;;
quiet)
    http_device --exit-after-restart
    run_update - --quiet
    expect_code 0
    [ -s "$WORK/update.out" ] && run_fail "--quiet printed something"
    expect_report "$CAPTION" "Обнаружена версия 12 150" "Идет замена на 13.997" "$SUCCESS"
    ;;
refusal)
    # A device too old for the payload: the refusal box's text and the outcome, also with --quiet.
    refusal="Обнаруженную версию 4 120"$'\n'"менять на 13.997 не следует"
    outcome="Итог: ошибка, отказ от обновления или неверная командная строка (код 1)"
    start_sim --http 0 --version 4.120 --credential 'service:служба'
    entries HTTP "$(sim_address HTTP)"
    provision '{"table": [{"login": "service", "password": "служба"}]}'
    run_update
    expect_code 1
    expect_printed "$LINK_LINE_PREFIX$(port_of HTTP)" "Установка связи..." \
        "Обнаружена версия 4 120" "$refusal" "$outcome"
    run_update - --quiet
    expect_code 1
    expect_printed "$refusal" "$outcome"
    ;;
sigterm)
    # SIGTERM while the package goes up: the cancel's text, the outcome, the log's closing line.
    http_device --answer-delay-ms 1000
    start_update
    wait_for_log "Идет замена на" 30
    kill -TERM "$UPDATE_PID"
    finish_update
    expect_code 2
    [ "$(tail -n 2 "$WORK/update.out")" = "Процедура прервана пользователем
Итог: процедура прервана пользователем (код 2)" ] || run_fail "no cancel and outcome lines"
    tail -c 9 "$WORK/comlog.txt" | od -c | grep -q 'F   i   n   i   s   h  \\r  \\n' \
        || run_fail "the log does not end with its closing line"
    ;;
deadline_refused)
    # Nobody answers on the device's port: HTTP would retry for ten minutes a session.
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    entries HTTP "127.0.0.1:$port"
    start=$(date +%s%N)
    run_update - --deadline 3
    elapsed_ms=$((($(date +%s%N) - start) / 1000000))
    expect_code 2
    limit="Истекло время работы, заданное параметром --deadline: 3 с"
    expect_printed "$CAPTION — HTTP, адрес 127.0.0.1:$port" "Установка связи..." "$limit" \
        "Процедура прервана пользователем" "Итог: процедура прервана пользователем (код 2)"
    expect_report "$CAPTION" "$limit" "Процедура прервана пользователем"
    log_has "$limit"
    [ "$elapsed_ms" -lt 8000 ] || run_fail "the run took $elapsed_ms ms with --deadline 3"
    ;;
deadline_generous)
    http_device --exit-after-restart
    run_update - --deadline 120
    expect_code 0
    log_lacks "Истекло время работы"
    grep -q 'deadline' "$WORK/update.out" && run_fail "a time limit line in a run that made it"
    tail -n 1 "$WORK/update.out" | grep -qx "Итог: обновление выполнено (код 0)" \
        || run_fail "no outcome line"
    ;;
tty)
    # On a terminal the progress line is redrawn in place and ended by a newline before the next
    # line. A serial line at 115200 baud makes the transfer last about a second.
    start_sim --serial-pty --serial-baud 115200 --exit-after-restart
    line=$(printed SERIAL)
    (cd "$WORK" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        timeout -k 5 120 script -qefc "'$UPDATE' auto --channel '$line' --baud 115200 --modbus 1" \
        "$WORK/typescript" > /dev/null 2>&1) || fail "the run under a terminal failed"
    "$PYTHON" - "$WORK/typescript" << 'PY' || fail "terminal output: $(cat -A "$WORK/typescript" | head -c 3000)"
import re, sys
text = open(sys.argv[1], encoding="utf-8", newline="").read()
body = text.split("\n", 1)[1]  # after the line script writes first
redraws = re.findall(r"\r(\d+)% [^\r\n]*\x1b\[K", body)
assert len(redraws) >= 3, f"{len(redraws)} redraws"
assert [int(p) for p in redraws] == sorted(int(p) for p in redraws), redraws
assert redraws[-1] == "100", redraws
# The progress line ends with a line end; the success text starts its own line.
assert re.search(r"\x1b\[K\r?\n\r?Операция успешно завершена", body), "no newline after the bar"
assert "Итог: обновление выполнено (код 0)" in body
PY
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
