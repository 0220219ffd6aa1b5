# Access to the device over HTTP(S): authentication challenges, refused and reset connections,
# the credentials chosen by device version, the refusals of the update decision, the trusted CA
# of HTTPS and HTTP proxies (tinyproxy, skipped with exit code 77 where it cannot run).
#   bash access.sh BUILD_DIR CASE
. "$(dirname "$0")/harness.sh"

# The credential table (ranges as delivered: 4.106-4.255, 5.0-5.39, 5.40-255.65535) and the
# automatic mode's administrator pair. The passwords hold Cyrillic letters, a blank and a colon,
# which travel in Windows-1251.
SET1=(service 'служба-1')
SET2=(tech5 'пароль пятый')
SET3=(tech12 'ключ:12')
ADMIN=(admin 'секрет')
TABLE="\"table\": [{\"login\": \"${SET1[0]}\", \"password\": \"${SET1[1]}\"},
                   {\"login\": \"${SET2[0]}\", \"password\": \"${SET2[1]}\"},
                   {\"login\": \"${SET3[0]}\", \"password\": \"${SET3[1]}\"}]"
AUTO="\"auto\": {\"login\": \"${ADMIN[0]}\", \"password\": \"${ADMIN[1]}\"}"
PROXY_USER=relay
PROXY_PASSWORD='pr0xy-s3cret'

POWER_CYCLE=("Для завершения процедуры обновления" "выключите и включите питание КВИРОН-7.")
UNAUTHORIZED="HTTP/1.1 401 Unauthorized"

PROXY_PID=
stop_proxy() {
    [ -n "$PROXY_PID" ] || return 0
    kill -TERM "$PROXY_PID" 2> /dev/null || true
    for _ in $(seq 50); do
        kill -0 "$PROXY_PID" 2> /dev/null || break
        sleep 0.1
    done
    kill -KILL "$PROXY_PID" 2> /dev/null || true
    wait "$PROXY_PID" 2> /dev/null || true
    PROXY_PID=
}
stop_update() {
    [ -n "$UPDATE_PID" ] || return 0
    kill -TERM "$UPDATE_PID" 2> /dev/null || true
    wait "$UPDATE_PID" 2> /dev/null || true
    UPDATE_PID=
}
trap 'stop_update; stop_proxy; cleanup' EXIT

# free_port: a loopback port nothing listens on at the moment.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_proxy CONNECT_PORT [USER PASSWORD]: tinyproxy on 127.0.0.1 in the foreground, tunnels
# (CONNECT) only to CONNECT_PORT, with basic authentication when USER and PASSWORD are given.
# PROXY is its "127.0.0.1:PORT"; its log is $WORK/tinyproxy.log. Exit 77 where tinyproxy is
# missing or does not start.
PROXY=
start_proxy() {
    command -v tinyproxy > /dev/null || { echo "SKIP: tinyproxy is not installed" >&2; exit 77; }
    local port
    for _ in 1 2 3; do
        port=$(free_port)
        {
            echo "Port $port"
            echo "Listen 127.0.0.1"
            echo "Allow 127.0.0.1"
            echo "Timeout 30"
            echo "MaxClients 20"
            echo "LogFile \"$WORK/tinyproxy.log\""
            echo "LogLevel Info"
            echo "ConnectPort $1"
            [ $# -lt 3 ] || echo "BasicAuth $2 $3"
        } > "$WORK/tinyproxy.conf"
        tinyproxy -d -c "$WORK/tinyproxy.conf" > "$WORK/tinyproxy.out" 2>&1 &
        PROXY_PID=$!
        for _ in $(seq 50); do
            kill -0 "$PROXY_PID" 2> /dev/null || break
            if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
                PROXY=127.0.0.1:$port
                return 0
            fi
            sleep 0.1
        done
        stop_proxy
    done
    cat "$WORK/tinyproxy.out" "$WORK/tinyproxy.log" >&2 2> /dev/null || true
    echo "SKIP: tinyproxy does not start" >&2
    exit 77
}

# proxied_device SCHEME [USER PASSWORD [ENTRY_PASSWORD]]: a fresh device (HTTP and HTTPS, its CA
# trusted) behind a fresh tinyproxy (basic authentication with USER and PASSWORD when given); the
# window's entries reach it with SCHEME through the proxy, the proxy entry carrying USER and
# ENTRY_PASSWORD (PASSWORD unless given).
proxied_device() {
    local scheme=$1
    start_sim --http 0 --https 0
    provision "{\"ca_file\": \"$(printed CA)\"}"
    start_proxy "$(port_of HTTPS)" "${@:2:2}"
    local entry=$PROXY
    [ $# -lt 3 ] || entry="$2:${4:-$3}@$PROXY"
    entries "$scheme" "$(sim_address "$scheme")" "$entry"
}

# no_secrets: no password of this file (device or proxy), in UTF-8 or Windows-1251, and no basic
# authentication token of a pair, in the updater's log, report and output, the simulator's output
# and transcript, or the settings file.
no_secrets() {
    local pairs=("${SET1[@]}" "${SET2[@]}" "${SET3[@]}" "${ADMIN[@]}" "$PROXY_USER" "$PROXY_PASSWORD")
    local patterns=() i login password
    for ((i = 0; i < ${#pairs[@]}; i += 2)); do
        login=${pairs[i]}
        password=${pairs[i + 1]}
        patterns+=("$password" "$(printf '%s' "$password" | iconv -f UTF-8 -t CP1251)"
            "$(printf '%s:%s' "$login" "$password" | base64 -w0)"
            "$(printf '%s:%s' "$login" "$password" | iconv -f UTF-8 -t CP1251 | base64 -w0)")
    done
    local file pattern
    for file in "$WORK"/{comlog.txt,report.txt,update.out,sim.out,sim.err,transcript.jsonl} \
        "$SETTINGS"; do
        [ -f "$file" ] || continue
        for pattern in "${patterns[@]}"; do
            ! LC_ALL=C grep -qaF -- "$pattern" "$file" || fail "a secret in $file"
        done
    done
}

# report_failures COUNT MESSAGE: the report holds the caption and COUNT lines "Ошибка: MESSAGE",
# one for each failed session (the last one, shown, too), and the exit code is 1.
report_failures() {
    local lines=("$CAPTION") i
    for ((i = 0; i < $1; i++)); do lines+=("Ошибка: $2"); done
    expect_code 1
    expect_report "${lines[@]}"
}

# last_failure: the report's last line without the "Ошибка: " of a failed session.
last_failure() {
    tail -n 1 "$WORK/report.txt" | tr -d '\r' | sed 's/^Ошибка: //'
}

# transcript_count FILTER...: web requests of the transcript holding every fixed text FILTER.
transcript_count() {
    local lines
    lines=$(grep '"method"' "$WORK/transcript.jsonl" || true)
    for f in "$@"; do lines=$(printf '%s\n' "$lines" | grep -F -- "$f" || true); done
    printf '%s' "$lines" | grep -c . || true
}

nothing_uploaded() {
    expect_eq "$(requests '"method":"PUT"')" 0 "uploads"
    expect_eq "$(requests 'req=reboot')" 0 "restart requests"
}

SUCCESS_REPORT=("$CAPTION" "Обнаружена версия 12 150" "Идет замена на 13.997" "$SUCCESS")

case $CASE in
answer_401)
    # The device answers 401 to its first K requests (the version request): up to three are
    # re-sent with the same pair; the fourth ends the session with the protocol error 401, and the
    # restarted session, with a new client, goes on.
    provision "{$AUTO, \"table\": [{\"login\": \"${SET1[0]}\", \"password\": \"${SET1[1]}\"}]}"
    for row in "1|" "3|" "4|Ошибка: $UNAUTHORIZED"; do
        k=${row%%|*}
        error=${row#*|}
        start_sim --http 0 --answer-401 "$k" --credential "${SET1[0]}:${SET1[1]}" \
            --credential "${ADMIN[0]}:${ADMIN[1]}"
        entries HTTP "$(sim_address HTTP)"
        run_update
        expect_code 0
        if [ -n "$error" ]; then
            expect_report "$CAPTION" "$error" "${SUCCESS_REPORT[@]:1}"
        else
            expect_report "${SUCCESS_REPORT[@]}"
        fi
        stop_sim
        expect_eq "$(requests '"status":401')" "$k" "401 answers (K=$k)"
        expect_eq "$(transcript_count 'req=version')" "$((k + 1))" "version requests (K=$k)"
        expect_eq "$(transcript_count 'req=version' '"status":401' "\"user\":\"${SET1[0]}\"")" "$k" \
            "the challenged requests carried the first set (K=$k)"
        expect_eq "$(log_count 'crq?req=version')" "$((k + 1))" "version requests logged (K=$k)"
        expect_eq "$(transcript_count 'req=putfile&name=package.tar&md5=' '"status":200')" 1 \
            "package uploaded (K=$k)"
        no_secrets
    done
    ;;
answer_401_always)
    # A device that answers 401 to everything: each session ends at the fourth 401 of its version
    # request; after 100 silent restarts the last failure is shown.
    provision "{$AUTO, \"table\": [{\"login\": \"${SET1[0]}\", \"password\": \"${SET1[1]}\"}]}"
    start_sim --http 0 --answer-401 always
    entries HTTP "$(sim_address HTTP)"
    run_update
    report_failures 101 "$UNAUTHORIZED"
    expect_eq "$(log_count $'*\tОшибка: '"$UNAUTHORIZED")" 101 "failures logged"
    stop_sim
    expect_eq "$(requests '"method"')" 404 "four version requests a session"
    expect_eq "$(transcript_count 'req=version' '"status":401')" 404 "all of them answered 401"
    nothing_uploaded
    no_secrets
    ;;
reset_connections)
    # The device resets its first three connections at once: each is a closed connection to the
    # updater, logged and retried at once; the fourth attempt goes through.
    start_sim --http 0 --refuse-connections 3
    entries HTTP "$(sim_address HTTP)"
    run_update
    expect_code 0
    expect_report "${SUCCESS_REPORT[@]}"
    expect_eq "$(log_count $'\t<=\tConnection Closed Gracefully.')" 3 "closed connections logged"
    expect_eq "$(log_count 'Connection Closed Gracefully.')" 3 "only at level <="
    expect_eq "$(log_count 'crq?req=version')" 4 "version request attempts"
    log_lacks "Ошибка"
    stop_sim
    expect_eq "$(grep -c '"event":"connection_refused"' "$WORK/transcript.jsonl")" 3 "resets"
    expect_eq "$(requests 'req=version')" 1 "one version request reached the device"
    ;;
refused_connection)
    # Nothing listens on the device's port when the update starts: every attempt is refused,
    # logged at level "<=" and retried (after the sixth with a pause); once the device listens the
    # update goes through within the automatic mode's retry budget.
    port=$(free_port)
    entries HTTP "127.0.0.1:$port"
    start_update
    wait_for_log "Connection refused." 30
    start_sim --http "$port"
    finish_update
    expect_code 0
    expect_report "${SUCCESS_REPORT[@]}"
    refused=$(log_count $'\t<=\tConnection refused.')
    [ "$refused" -ge 1 ] || run_fail "no refused connection logged"
    expect_eq "$(log_count 'Connection refused.')" "$refused" "refusals only at level <="
    expect_eq "$(log_count 'crq?req=version')" "$((refused + 1))" "one attempt per refusal, then one"
    log_lacks "Ошибка"
    stop_sim
    expect_eq "$(requests 'req=version')" 1 "one version request reached the device"
    ;;
credentials_5_20)
    # Device 5.20 answers the version request to anyone and accepts only the second set (5.0-5.39):
    # the version request carries the first set, the credentials step moves to the second, and the
    # device's 401 makes the client take it up; every later request carries it.
    provision "{$AUTO, $TABLE}"
    start_sim --http 0 --version 5.20 --open-version --credential "${SET2[0]}:${SET2[1]}"
    entries HTTP "$(sim_address HTTP)"
    run_update
    expect_code 0
    expect_report "$CAPTION" "Обнаружена версия 5 20" "Идет замена на 13.997" "${POWER_CYCLE[@]}"
    log_has "Учетные данные: набор 2 (версии 5.0-5.39)"
    log_lacks "Учетные данные администратора"
    stop_sim
    all=$(requests '"method"')
    expect_eq "$(transcript_count 'req=version' "\"user\":\"${SET1[0]}\"" '"status":200')" 1 \
        "version request with the first set"
    expect_eq "$(transcript_count 'req=dev_info' "\"user\":\"${SET1[0]}\"" '"status":401')" 1 \
        "the first set refused once"
    expect_eq "$(requests '"status":401')" 1 "no other refusal"
    expect_eq "$(requests "\"user\":\"${SET2[0]}\"")" "$((all - 2))" "the rest with the second set"
    [ "$(transcript_count 'req=putfile' "\"user\":\"${SET2[0]}\"")" -ge 2 ] \
        || fail "uploads without the second set"
    no_secrets
    ;;
credentials_5_20_refused)
    # The same device refuses the second set too: the client re-sends it three times and the
    # fourth 401 ends the session with the protocol error 401.
    provision "{$AUTO, $TABLE}"
    start_sim --http 0 --version 5.20 --open-version --credential 'other:чужой'
    entries HTTP "$(sim_address HTTP)"
    run_update
    report_failures 101 "$UNAUTHORIZED"
    stop_sim
    expect_eq "$(transcript_count 'req=dev_info' '"status":401')" 404 "four refusals a session"
    expect_eq "$(transcript_count 'req=dev_info' "\"user\":\"${SET2[0]}\"")" 303 \
        "three of them with the second set"
    nothing_uploaded
    no_secrets
    ;;
credentials_4_120)
    # Device 4.120: no set after the first covers it. A device that accepts the first set's pair
    # gets it with every request (and the firmware refuses such an old device) ...
    provision "{$AUTO, $TABLE}"
    start_sim --http 0 --version 4.120 --credential "${SET1[0]}:${SET1[1]}"
    entries HTTP "$(sim_address HTTP)"
    run_update
    expect_code 1
    expect_report "$CAPTION" "Обнаружена версия 4 120" "Обнаруженную версию 4 120" \
        "менять на 13.997 не следует"
    log_has "Учетные данные: подходящих наборов больше нет"
    stop_sim
    expect_eq "$(requests "\"user\":\"${SET1[0]}\"")" 3 "version, dev_info, ident with the first set"
    expect_eq "$(requests '"status":401')" 0 "no refusal"
    no_secrets
    # ... a device that refuses it after the version request ends the session at its first 401,
    # since no set is left to offer.
    start_sim --http 0 --version 4.120 --open-version --credential "${SET2[0]}:${SET2[1]}"
    entries HTTP "$(sim_address HTTP)"
    run_update
    report_failures 101 "$UNAUTHORIZED"
    stop_sim
    expect_eq "$(transcript_count 'req=dev_info' '"status":401' "\"user\":\"${SET1[0]}\"")" 101 \
        "one refusal a session"
    expect_eq "$(requests '"method"')" 202 "version and dev_info a session"
    nothing_uploaded
    no_secrets
    ;;
credentials_12_141)
    # Firmware for device 12.141: the table is used (third set), not the administrator's pair.
    provision "{$AUTO, $TABLE}"
    start_sim --http 0 --version 12.141 --open-version --credential "${SET3[0]}:${SET3[1]}" \
        --exit-after-restart
    entries HTTP "$(sim_address HTTP)"
    run_update
    expect_code 0
    expect_report "$CAPTION" "Обнаружена версия 12 141" "Идет замена на 13.997" "$SUCCESS"
    log_has "Учетные данные: набор 3 (версии 5.40-255.65535)"
    log_lacks "Учетные данные администратора"
    wait_exit 10
    expect_eq "$(requests "\"user\":\"${ADMIN[0]}\"")" 0 "no request with the administrator's pair"
    expect_eq "$(transcript_count 'req=putfile&name=package.tar&md5=' "\"user\":\"${SET3[0]}\"" \
        '"status":200')" 1 "package uploaded with the third set"
    summary | grep -q '"signature":"ok"' || fail "package not verified: $(summary)"
    no_secrets
    ;;
credentials_12_142)
    # Firmware for device 12.142: the stored administrator pair; the client made for it sends it
    # at once, so the device that accepts only that pair never answers 401.
    provision "{$AUTO, $TABLE}"
    start_sim --http 0 --version 12.142 --open-version --credential "${ADMIN[0]}:${ADMIN[1]}" \
        --exit-after-restart
    entries HTTP "$(sim_address HTTP)"
    run_update
    expect_code 0
    expect_report "$CAPTION" "Обнаружена версия 12 142" "Идет замена на 13.997" "$SUCCESS"
    log_has "Учетные данные администратора взяты из настроек"
    wait_exit 10
    expect_eq "$(requests '"status":401')" 0 "no refusal"
    expect_eq "$(requests "\"user\":\"${ADMIN[0]}\"")" "$(($(requests '"method"') - 1))" \
        "every request after the version request with the administrator's pair"
    expect_eq "$(transcript_count 'req=version' "\"user\":\"${SET1[0]}\"")" 1 \
        "version request with the first set"
    no_secrets
    ;;
credentials_no_stored_password)
    # Automatic mode without a stored administrator password: no personal pair, the table
    # sequence stays where it is (the first set) for the whole session.
    provision "{$TABLE}"
    start_sim --http 0 --version 12.150 --credential "${SET1[0]}:${SET1[1]}" --exit-after-restart
    entries HTTP "$(sim_address HTTP)"
    run_update
    expect_code 0
    expect_report "${SUCCESS_REPORT[@]}"
    log_has "Пароль администратора в настройках не задан; используются наборы учетных данных"
    wait_exit 10
    expect_eq "$(requests '"status":401')" 0 "no refusal"
    expect_eq "$(requests "\"user\":\"${SET1[0]}\"")" "$(requests '"method"')" \
        "every request with the first set"
    no_secrets
    ;;
refusal_version)
    # Versions a firmware package does not fit: below 5, 30 and above, a "DB_" build. The device
    # is left alone and the two-line message goes to the report.
    for row in "4.200||4 200" "30.1||30 1" "12.150|DB_2|12 150 DB_2"; do
        IFS='|' read -r version extra text <<< "$row"
        start_sim --http 0 --version "$version" ${extra:+--version-extra "$extra"}
        entries HTTP "$(sim_address HTTP)"
        run_update
        expect_code 1
        expect_report "$CAPTION" "Обнаружена версия $text" "Обнаруженную версию $text" \
            "менять на 13.997 не следует"
        log_has "Обнаруженную версию $text"
        log_lacks "Идет замена"
        stop_sim
        nothing_uploaded
    done
    ;;
refusal_machine)
    # A system image built for another machine: the incompatibility message, nothing uploaded.
    description="Обновление системы УСПД КВИРОН-7"
    stamp_program "$WORK/aul" AUL.kviron9 "$description" --file 1 package.tar "$DEMO_PACKAGE"
    start_sim --http 0 --version 100.80 --machine kviron7
    entries HTTP "$(sim_address HTTP)"
    run_update "$WORK/aul"
    expect_code 1
    expect_report "$description до версии 13.997" "Обнаружена версия 100 80" \
        "Контроллер [kviron7] несовместим с [kviron9]." "Используйте совместимое обновление."
    stop_sim
    nothing_uploaded
    ;;
https_trusted)
    # HTTPS with the simulator's CA provisioned as the trusted CA file.
    start_sim --https 0 --exit-after-restart
    provision "{\"ca_file\": \"$(printed CA)\"}"
    entries HTTPS "$(sim_address HTTPS)"
    run_update
    expect_code 0
    expect_report "${SUCCESS_REPORT[@]}"
    log_has "HTTPS://$(sim_address HTTPS)\\crq?req=version"
    wait_exit 10
    expect_eq "$(requests '"role":"http"')" 0 "no plain HTTP request"
    expect_eq "$(transcript_count '"role":"https"' 'req=putfile&name=package.tar' '"status":200')" 1 \
        "package uploaded over HTTPS"
    summary | grep -q '"signature":"ok"' || fail "package not verified: $(summary)"
    ;;
https_untrusted)
    # Another CA is trusted: the device's certificate fails its check before any request; the
    # message names the host and the reason.
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Other CA" \
        -keyout "$WORK/other-ca.key" -out "$WORK/other-ca.pem" 2> /dev/null \
        || fail "openssl could not make a CA"
    start_sim --https 0
    provision "{\"ca_file\": \"$WORK/other-ca.pem\"}"
    entries HTTPS "$(sim_address HTTPS)"
    run_update
    expect_code 1
    message=$(last_failure)
    case $message in
    "Сертификат узла 127.0.0.1 не прошёл проверку: "*"unable to get local issuer certificate"*) ;;
    *) run_fail "unexpected message [$message]" ;;
    esac
    report_failures 101 "$message"
    stop_sim
    expect_eq "$(requests '"method"')" 0 "no request reached the device"
    [ "$(grep -c '"event":"tls_failed"' "$WORK/transcript.jsonl")" -ge 1 ] \
        || fail "no refused handshake in the transcript"
    ;;
stored_ca_trusted | stored_ca_other)
    # The program carries its devices' CA as the stored file devices-ca.pem: with nothing
    # provisioned it trusts a device whose certificate that CA issued, and only such a device.
    description="Обновление встроенного ПО (firmware) УСПД КВИРОН-7"
    start_sim --https 0 --exit-after-restart
    ca=$(printed CA)
    if [ "$CASE" = stored_ca_other ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Other CA" \
            -keyout "$WORK/other-ca.key" -out "$WORK/other-ca.pem" 2> /dev/null \
            || fail "openssl could not make a CA"
        ca=$WORK/other-ca.pem
    fi
    stamp_program "$WORK/with-ca" AUF "$description" --file 1 package.tar "$DEMO_PACKAGE" \
        --rcdata DEVICES-CA_PEM "$ca"
    entries HTTPS "$(sim_address HTTPS)"
    run_update "$WORK/with-ca"
    log_has "Доверенные сертификаты устройств из программы: $WORK/runtime/kviron-update/devices-ca.pem"
    cmp -s "$ca" "$WORK/runtime/kviron-update/devices-ca.pem" || fail "the stored CA was not placed"
    if [ "$CASE" = stored_ca_trusted ]; then
        expect_code 0
        expect_report "${SUCCESS_REPORT[@]}"
        wait_exit 10
        summary | grep -q '"signature":"ok"' || fail "package not verified: $(summary)"
    else
        expect_code 1
        message=$(last_failure)
        case $message in
        "Сертификат узла 127.0.0.1 не прошёл проверку: "*) ;;
        *) run_fail "unexpected message [$message]" ;;
        esac
        stop_sim
        expect_eq "$(requests '"method"')" 0 "no request reached the device"
    fi
    ;;
proxy_http | proxy_https | proxy_auth)
    # Through tinyproxy: plain HTTP requests, an HTTPS tunnel (CONNECT), and both with the proxy's
    # basic authentication (user and password in the window's proxy entry, sealed when saved).
    schemes=(HTTP HTTPS)
    [ "$CASE" != proxy_http ] || schemes=(HTTP)
    [ "$CASE" != proxy_https ] || schemes=(HTTPS)
    auth=()
    [ "$CASE" != proxy_auth ] || auth=("$PROXY_USER" "$PROXY_PASSWORD")
    for scheme in "${schemes[@]}"; do
        proxied_device "$scheme" "${auth[@]}"
        run_update
        expect_code 0
        expect_report "${SUCCESS_REPORT[@]}"
        log_has "ProxyServer=127.0.0.1"
        log_has "ProxyPort=${PROXY#*:}"
        log_has "ProxyUsername=${auth[0]:-}"
        if [ "$scheme" = HTTPS ]; then
            through="CONNECT $(sim_address HTTPS)"
        else
            through="GET http://$(sim_address HTTP)/crq?req=version"
        fi
        grep -qF "$through" "$WORK/tinyproxy.log" \
            || run_fail "[$through] not in the proxy's log: $(cat "$WORK/tinyproxy.log")"
        stop_proxy
        stop_sim
        expect_eq "$(transcript_count "\"role\":\"${scheme,,}\"" 'req=putfile&name=package.tar' \
            '"status":200')" 1 "package uploaded over $scheme"
        no_secrets
    done
    ;;
proxy_auth_refused)
    # The proxy refuses a wrong password (tinyproxy answers 401 to a wrong one, 407 to none): over
    # HTTP its answer ends each session, over HTTPS the tunnel is not opened and the message names
    # the proxy; the password shows nowhere.
    for scheme in HTTP HTTPS; do
        proxied_device "$scheme" "$PROXY_USER" "$PROXY_PASSWORD" "${PROXY_PASSWORD}x"
        run_update
        message=$(last_failure)
        case $scheme:$message in
        "HTTP:HTTP/1."[01]" 40"[17]" "*) ;;
        "HTTPS:Прокси-сервер 127.0.0.1 не открыл соединение с узлом 127.0.0.1: код ответа 40"[17]) ;;
        *) run_fail "unexpected message over $scheme: [$message]" ;;
        esac
        report_failures 101 "$message"
        stop_proxy
        stop_sim
        expect_eq "$(requests '"method"')" 0 "no request reached the device"
        ! grep -qF "${PROXY_PASSWORD}x" "$WORK/comlog.txt" "$WORK/report.txt" "$WORK/update.out" \
            "$SETTINGS" || fail "proxy password shown or stored"
        no_secrets
    done
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
