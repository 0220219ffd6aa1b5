# Firmware updates of devices from 12.141 on: the signed package.tar as one file with its MD5, no
# write-permission test, no restart request.
#   bash firmware.sh BUILD_DIR CASE
. "$(dirname "$0")/harness.sh"

case $CASE in
md5_12_150)
    # A 12.150 device in automatic mode: the version request carries the table's first set,
    # everything after the credentials step the administrator's stored pair.
    start_sim --http 0 --version 12.150 --credential 'service:служба' \
        --credential 'admin:секрет' --exit-after-restart
    entries HTTP "$(sim_address HTTP)"
    provision '{"auto": {"login": "admin", "password": "секрет"},
                "table": [{"login": "service", "password": "служба"}]}'
    run_update
    expect_code 0
    expect_report "$CAPTION" "Обнаружена версия 12 150" "Идет замена на 13.997" "$SUCCESS"
    log_has "SerNum=0012A4F3"
    log_lacks "секрет"
    log_lacks "служба"
    log_lacks "Проверка возможности записи"
    wait_exit 10
    expect_eq "$(requests '"query":"req=putfile&name=package.tar&md5=')" 1 "one upload with MD5"
    expect_eq "$(requests 'reboot')" 0 "no restart request"
    expect_eq "$(requests 'tmp.tmp')" 0 "no write test"
    summary | grep -q '"signature":"ok"' || fail "package not verified: $(summary)"
    grep -q 'секрет' "$WORK/transcript.jsonl" && fail "password in the transcript"
    [ "$(grep '"query":"req=putfile' "$WORK/transcript.jsonl" | grep -c '"user":"admin"')" = 1 ] \
        || fail "the upload did not carry the administrator's login"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
