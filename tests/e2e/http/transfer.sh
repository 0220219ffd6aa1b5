# The transfer methods of an HTTP update, chosen by the device's version: resumed uploads by size
# and CRC-32 (100.67 and later), whole uploads read back (older devices), uploads confirmed by
# the device's answer where nothing else can confirm them; the scratch cycles of old firmware, the
# commit file, the end of an update, a cut upload and a cancel.
#   bash transfer.sh BUILD_DIR CASE
. "$(dirname "$0")/harness.sh"

SYSTEM="Обновление системного ПО УСПД КВИРОН-7"
APPLETS="Обновление апплетов УСПД КВИРОН-7"

# make_file PATH SIZE SEED: SIZE pseudo-random bytes, the same for the same SEED.
make_file() {
    "$PYTHON" -c 'import random, sys
random.seed(int(sys.argv[3]))
open(sys.argv[1], "wb").write(random.randbytes(int(sys.argv[2])))' "$@"
}

# crc32 FILE [COUNT]: the CRC-32 (decimal) of the first COUNT bytes of FILE, or of all of it.
crc32() {
    "$PYTHON" -c 'import sys, zlib
data = open(sys.argv[1], "rb").read()
if len(sys.argv) > 2: data = data[:int(sys.argv[2])]
print(zlib.crc32(data))' "$@"
}

md5_of() {
    md5sum "$1" | cut -c1-32
}

size_of() {
    stat -c %s "$1"
}

# system_program FILE_ARGS...: $WORK/aul, the updater carrying a system image for the machine
# kviron7 with the given --file arguments.
system_program() {
    stamp_program "$WORK/aul" AUL.kviron7 "$SYSTEM" "$@"
}

# applet_program FILE_ARGS...: $WORK/auj, the updater carrying applets.
applet_program() {
    stamp_program "$WORK/auj" AUJ "$APPLETS" "$@"
}

# device_copy NAME OUT: the device's copy of NAME, read from the running simulator.
device_copy() {
    "$PYTHON" -c 'import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=10) as answer:
    open(sys.argv[2], "wb").write(answer.read())' \
        "http://$(sim_address HTTP)/crq?req=getfile&name=$1" "$2" \
        || fail "reading $1 from the device"
}

HEAD=("GET req=version" "GET req=dev_info" "GET req=ident")
APPLET_HEAD=("GET req=version" "GET /channels.htm" "GET req=dev_info" "GET req=ident")

# Appends the nine scratch-file cycles of old firmware to the array "expected", as web_requests
# lists them.
add_scratch_cycles() {
    for _ in 1 2 3 4 5 6 7 8 9; do
        expected+=("PUT req=putfile&name=/tmp.tmp 600000" "GET req=delfile&name=/tmp.tmp")
    done
}

case $CASE in
resume_100_80)
    # Nothing held first (Size=0): the whole CRC-32 differs from the device's 0, the file goes
    # whole. The device keeps 400000 bytes of the long file: the tail follows with the offset and
    # the whole file's CRC-32, and the next pass finds the full size. The short file is kept whole
    # and confirmed in the same pass.
    make_file "$WORK/rootfs.img" 1000000 1
    make_file "$WORK/kernel.img" 300000 2
    system_program --file 1 100.90.rootfs.img "$WORK/rootfs.img" \
        --file 2 100.90.kernel.img "$WORK/kernel.img"
    start_sim --http 0 --version 100.80 --keep-first-bytes 400000
    entries HTTP "$(sim_address HTTP)"
    run_update "$WORK/aul"
    expect_code 0
    expect_report "$SYSTEM до версии 13.997" "Обнаружена версия 100 80" "Идет замена на 13.997" \
        "$SUCCESS"
    crc=$(crc32 "$WORK/rootfs.img")
    expect_requests "${HEAD[@]}" \
        "GET req=file_info&name=rootfs.img" \
        "PUT req=putfile&name=tmp.tmp 0" \
        "PUT req=putfile&name=rootfs.img 1000000" \
        "GET req=file_info&name=rootfs.img" \
        "PUT req=putfile&name=rootfs.img&offset=400000&crc=$crc 600000" \
        "GET req=file_info&name=kernel.img" \
        "PUT req=putfile&name=kernel.img 300000" \
        "GET req=file_info&name=kernel.img" \
        "GET req=file_info&name=rootfs.img" \
        "GET req=file_info&name=kernel.img" \
        "GET req=reboot&init=no"
    log_has "File = rootfs.img, CRC_AU = $crc, CRC_KVIRON = 0"
    log_has "File = kernel.img, CRC_AU = $(crc32 "$WORK/kernel.img"), CRC_KVIRON = 0"
    log_lacks "Устройство не позволяет проверить файлы"
    stop_sim
    expect_eq "$(summary_file rootfs.img)" \
        "size=1000000 md5=$(md5_of "$WORK/rootfs.img") uploads=2 verified_by=crc" "rootfs.img"
    expect_eq "$(summary_file kernel.img)" \
        "size=300000 md5=$(md5_of "$WORK/kernel.img") uploads=1 verified_by=" "kernel.img"
    ;;
crc_mismatch_100_80)
    # The device holds 400000 bytes that differ from the file's first bytes, and a copy longer
    # than the file: each is logged with both CRC values, sent whole, and asked about again.
    make_file "$WORK/rootfs.img" 1000000 1
    make_file "$WORK/kernel.img" 300000 2
    "$PYTHON" -c 'import sys
data = bytearray(open(sys.argv[1], "rb").read(400000))
data[0] ^= 0xFF
open(sys.argv[2], "wb").write(data)' "$WORK/rootfs.img" "$WORK/held-rootfs.img"
    { cat "$WORK/kernel.img"; head -c 5000 "$WORK/rootfs.img"; } > "$WORK/held-kernel.img"
    system_program --file 1 100.90.rootfs.img "$WORK/rootfs.img" \
        --file 2 100.90.kernel.img "$WORK/kernel.img"
    start_sim --http 0 --version 100.80 --file "rootfs.img=$WORK/held-rootfs.img" \
        --file "kernel.img=$WORK/held-kernel.img"
    entries HTTP "$(sim_address HTTP)"
    run_update "$WORK/aul"
    expect_code 0
    expect_requests "${HEAD[@]}" \
        "GET req=file_info&name=rootfs.img" \
        "PUT req=putfile&name=tmp.tmp 0" \
        "PUT req=putfile&name=rootfs.img 1000000" \
        "GET req=file_info&name=rootfs.img" \
        "GET req=file_info&name=kernel.img" \
        "PUT req=putfile&name=kernel.img 300000" \
        "GET req=file_info&name=kernel.img" \
        "GET req=reboot&init=no"
    held_crc=$(crc32 "$WORK/held-rootfs.img")
    log_has "File = rootfs.img, CRC_AU = $(crc32 "$WORK/rootfs.img" 400000), CRC_KVIRON = $held_crc"
    # A longer copy is sent whole before any CRC-32 of the file is computed.
    held_crc=$(crc32 "$WORK/held-kernel.img")
    expect_eq "$(grep -c "File = kernel.img, CRC_AU = [0-9]*, CRC_KVIRON = $held_crc" \
        "$WORK/comlog.txt")" 1 "the longer copy logged"
    stop_sim
    for f in rootfs.img kernel.img; do
        expect_eq "$(summary_file $f)" \
            "size=$(size_of "$WORK/$f") md5=$(md5_of "$WORK/$f") uploads=1 verified_by=" "$f"
    done
    ;;
readback)
    # Every file uploaded whole, then read back; the one copy that differs makes the next pass
    # upload every file again and read back only that one. The page of channel settings goes
    # last. Firmware 8.50 adds the nine scratch cycles after each pass; 100.20 does not.
    make_file "$WORK/a.jar" 200000 1
    make_file "$WORK/b.jar" 100000 2
    printf 'JA_MAJOR = 13;\r\nJA_MINOR = 997;\r\n' > "$WORK/channels.htm"
    applet_program --file 1 /flash/web/channels.htm "$WORK/channels.htm" \
        --file 2 /flash/java/a.jar "$WORK/a.jar" --file 3 /flash/java/b.jar "$WORK/b.jar"
    uploads=("PUT req=putfile&name=/flash/java/a.jar 200000"
        "PUT req=putfile&name=/flash/java/b.jar 100000"
        "PUT req=putfile&name=/flash/web/channels.htm $(size_of "$WORK/channels.htm")")
    for version in 100.20 8.50; do
        start_sim --http 0 --version "$version" --applet 1.7 --flip-byte 1
        entries HTTP "$(sim_address HTTP)"
        run_update "$WORK/auj"
        expect_code 0
        expect_report "$APPLETS до версии 13.997" "Обнаружена версия 1.7" \
            "Идет замена на 13.997" "$SUCCESS"
        expected=("${APPLET_HEAD[@]}" "PUT req=putfile&name=/flash/java/tmp.tmp 0" "${uploads[@]}")
        [ "$version" = 8.50 ] && add_scratch_cycles
        expected+=("GET req=getfile&name=/flash/java/a.jar" "GET req=getfile&name=/flash/java/b.jar"
            "GET req=getfile&name=/flash/web/channels.htm" "${uploads[@]}")
        [ "$version" = 8.50 ] && add_scratch_cycles
        expected+=("GET req=getfile&name=/flash/java/a.jar")
        expect_requests "${expected[@]}"
        stop_sim
        for f in java/a.jar java/b.jar web/channels.htm; do
            summary_file "/flash/$f" | grep -q "md5=$(md5_of "$WORK/${f#*/}") uploads=2 " \
                || fail "$version: /flash/$f on the device: $(summary_file "/flash/$f")"
        done
    done
    ;;
firmware_unpacked)
    # A device up to 12.140 takes the package's files one by one, the test file first; from 5.86
    # on the test file goes gzip-packed. The write-permission test comes once, before the first
    # upload; firmware up to 7.x adds the scratch cycles. Up to 5.105 the operator is asked to
    # switch the device off and on instead of a restart request.
    plain_test=$BUILD/demo-payload/device/test.gz
    library=$BUILD/demo-payload/device/libkvdevinfo.so
    for row in "12.140 packed restart" "5.100 packed power" "5.85 plain power"; do
        read -r version form ending <<< "$row"
        start_sim --http 0 --version "$version"
        entries HTTP "$(sim_address HTTP)"
        run_update
        expect_code 0
        test_put=$(web_requests | grep -m1 '^PUT req=putfile&name=/flash/boot/test.gz ')
        expected=("${HEAD[@]}" "PUT req=putfile&name=/flash/boot/tmp.tmp 0" "$test_put"
            "PUT req=putfile&name=/flash/boot/libkvdevinfo.so $(size_of "$library")")
        [ "${version%%.*}" -le 7 ] && add_scratch_cycles
        expected+=("GET req=getfile&name=/flash/boot/test.gz"
            "GET req=getfile&name=/flash/boot/libkvdevinfo.so")
        if [ "$ending" = restart ]; then
            expected+=("GET req=reboot&init=no")
            ending_report=("$SUCCESS")
        else
            ending_report=("Для завершения процедуры обновления"
                "выключите и включите питание КВИРОН-7.")
        fi
        expect_requests "${expected[@]}"
        expect_report "$CAPTION" "Обнаружена версия ${version/./ }" "Идет замена на 13.997" \
            "${ending_report[@]}"
        device_copy /flash/boot/test.gz "$WORK/device-test"
        if [ "$form" = packed ]; then
            gzip -dc < "$WORK/device-test" | cmp -s - "$plain_test" \
                || fail "$version: the device's test file is not the packed test file"
        else
            cmp -s "$WORK/device-test" "$plain_test" \
                || fail "$version: the device's test file is not the plain test file"
        fi
        if [ "$ending" = power ]; then
            log_has "Для завершения процедуры обновления выключите и включите питание КВИРОН-7."
            log_lacks "$SUCCESS"
        fi
        stop_sim
    done
    ;;
applet_no_page)
    # A device without the applet page (404): no version found, nothing about it logged or
    # reported, and the update goes on.
    make_file "$WORK/a.jar" 200000 1
    applet_program --file 1 /flash/java/a.jar "$WORK/a.jar"
    printf '{"version": "12.150", "applet_version": null}' > "$WORK/profile.json"
    start_sim --http 0 --profile "$WORK/profile.json"
    entries HTTP "$(sim_address HTTP)"
    run_update "$WORK/auj"
    expect_code 0
    expect_report "$APPLETS до версии 13.997" "Идет замена на 13.997" "$SUCCESS"
    log_lacks "Обнаружена версия"
    log_lacks "Нет данных о текущей версии"
    expect_requests "${APPLET_HEAD[@]}" "PUT req=putfile&name=/flash/java/tmp.tmp 0" \
        "PUT req=putfile&name=/flash/java/a.jar&md5=$(md5_of "$WORK/a.jar") 200000"
    expect_eq "$(requests '"path":"/channels.htm","query":"","role":"http","status":404')" 1 \
        "the applet page answered 404"
    ;;
applet_page_401)
    # A device that answers the applet page with 401 whatever the credentials: three challenges
    # are answered, the fourth ends the session with its code. Every session of the hundred
    # restarts ends so, and the run ends with exit code 1.
    printf 'x' > "$WORK/a.jar"
    applet_program --file 1 /flash/java/a.jar "$WORK/a.jar"
    start_sim --http 0 --version 12.150 --credential 'service:служба' --answer-status channels:401
    entries HTTP "$(sim_address HTTP)"
    # The version request carries set 1, the rest of the session set 3 (the set for 12.150).
    provision '{"table": [{"login": "service", "password": "служба"},
                          {"login": "other", "password": "иной"},
                          {"login": "service", "password": "служба"}]}'
    run_update "$WORK/auj"
    expect_code 1
    expected=("$APPLETS до версии 13.997")
    for _ in $(seq 101); do
        expected+=("Ошибка: Ошибка с кодом 401" "HTTP/1.1 401 Unauthorized")
    done
    expect_report "${expected[@]}"
    expect_eq "$(requests '"path":"/channels.htm"')" $((101 * 4)) "applet page requests"
    expect_eq "$(requests 'req=dev_info')" 0 "device information requests"
    ;;
commit_update)
    # A 100-series device gets the commit file once, after the passes, read back or resumed
    # alike; it is never part of a pass. (Devices outside the 100 series: confirmed_uploads.)
    make_file "$WORK/rootfs.img" 300000 1
    printf 'commit\n' > "$WORK/commit_update"
    system_program --file 1 100.90.commit_update "$WORK/commit_update" \
        --file 2 100.90.rootfs.img "$WORK/rootfs.img"
    crc=$(crc32 "$WORK/rootfs.img")
    for version in 100.40 100.80; do
        start_sim --http 0 --version "$version" --keep-first-bytes 100000
        entries HTTP "$(sim_address HTTP)"
        run_update "$WORK/aul"
        expect_code 0
        if [ "$version" = 100.40 ]; then
            # The cut copy fails its read-back: a second pass.
            expected=("${HEAD[@]}" "PUT req=putfile&name=tmp.tmp 0"
                "PUT req=putfile&name=rootfs.img 300000" "GET req=getfile&name=rootfs.img"
                "PUT req=putfile&name=rootfs.img 300000" "GET req=getfile&name=rootfs.img")
        else
            expected=("${HEAD[@]}" "GET req=file_info&name=rootfs.img"
                "PUT req=putfile&name=tmp.tmp 0" "PUT req=putfile&name=rootfs.img 300000"
                "GET req=file_info&name=rootfs.img"
                "PUT req=putfile&name=rootfs.img&offset=100000&crc=$crc 200000"
                "GET req=file_info&name=rootfs.img")
        fi
        expect_requests "${expected[@]}" "PUT req=putfile&name=commit_update 7" \
            "GET req=reboot&init=no"
        stop_sim
        expect_eq "$(summary_file commit_update)" \
            "size=7 md5=$(md5_of "$WORK/commit_update") uploads=1 verified_by=" "$version commit"
    done
    ;;
confirmed_uploads)
    # Where no file can be checked on the device (200.0 and later; applets on a device without
    # the applet page from 100.67 on; "skipcheck"), each file goes whole once and the device's
    # answer with its length confirms it; the log says so once. A device outside the 100 series
    # never gets the commit file.
    UNCHECKED="Устройство не позволяет проверить файлы"
    SKIPCHECK="Обратное чтение отключено (skipcheck)"
    make_file "$WORK/rootfs.img" 300000 1
    make_file "$WORK/kernel.img" 100000 2
    printf 'commit\n' > "$WORK/commit_update"
    system_program --file 1 100.90.rootfs.img "$WORK/rootfs.img" \
        --file 2 100.90.kernel.img "$WORK/kernel.img" \
        --file 3 100.90.commit_update "$WORK/commit_update"
    applet_program --file 1 /flash/java/a.jar "$WORK/rootfs.img" \
        --file 2 /flash/java/b.jar "$WORK/kernel.img"
    applet_uploads=("PUT req=putfile&name=/flash/java/tmp.tmp 0"
        "PUT req=putfile&name=/flash/java/a.jar 300000"
        "PUT req=putfile&name=/flash/java/b.jar 100000")

    # expect_confirmed LINE OTHER_LINE: the session ended well, LINE logged once, OTHER_LINE not,
    # and the device was never asked about a file.
    expect_confirmed() {
        expect_code 0
        report_has "$SUCCESS"
        expect_eq "$(log_count "$1")" 1 "[$1] in the log"
        log_lacks "$2"
        expect_eq "$(web_requests | grep -c 'req=getfile\|req=file_info')" 0 "checks of files"
        stop_sim
    }

    start_sim --http 0 --version 200.0
    entries HTTP "$(sim_address HTTP)"
    run_update "$WORK/aul"
    expect_requests "${HEAD[@]}" "PUT req=putfile&name=tmp.tmp 0" \
        "PUT req=putfile&name=rootfs.img 300000" "PUT req=putfile&name=kernel.img 100000" \
        "GET req=reboot&init=no"
    expect_confirmed "$UNCHECKED" "$SKIPCHECK"

    start_sim --http 0 --version 100.80
    entries HTTP "$(sim_address HTTP)"
    run_update "$WORK/auj"
    expect_requests "${APPLET_HEAD[@]}" "${applet_uploads[@]}"
    expect_confirmed "$UNCHECKED" "$SKIPCHECK"

    start_sim --http 0 --version 100.20 --applet 1.7
    entries HTTP "$(sim_address HTTP)"
    run_update "$WORK/auj" skipcheck
    expect_requests "${APPLET_HEAD[@]}" "${applet_uploads[@]}"
    expect_confirmed "$SKIPCHECK" "$UNCHECKED"
    ;;
cut_upload)
    # The device closes the connection three times in the middle of the upload. (The HTTP client
    # itself sends a request again once when a kept-alive connection fails under it.) Each
    # failure that reaches the session is logged and the upload sent again, and the device ends
    # up with the whole signed package.
    start_sim --http 0 --version 12.150 --cut-put-after 4000:3
    entries HTTP "$(sim_address HTTP)"
    run_update
    expect_code 0
    expect_report "$CAPTION" "Обнаружена версия 12 150" "Идет замена на 13.997" "$SUCCESS"
    expect_eq "$(grep -c '"event":"put_cut"' "$WORK/transcript.jsonl")" 3 "uploads cut"
    failures=$(log_count "Connection Closed Gracefully.")
    [ "$failures" -ge 1 ] || run_fail "no failed upload logged"
    expect_eq "$(log_count "Запись файла в")" $((failures + 1)) "uploads after $failures failures"
    md5=$(md5_of "$DEMO_PACKAGE")
    size=$(size_of "$DEMO_PACKAGE")
    expect_requests "${HEAD[@]}" "PUT req=putfile&name=package.tar&md5=$md5 $size"
    stop_sim
    expect_eq "$(summary_file package.tar)" \
        "size=$size md5=$md5 uploads=1 verified_by=signature" "package on the device"
    ;;
cancel_upload)
    # SIGTERM while the upload waits for the device's answer: the session ends at once without
    # its success steps, exit code 2, and the log still gets its closing line.
    start_sim --http 0 --version 12.150 --answer-delay-ms 1000
    entries HTTP "$(sim_address HTTP)"
    start_update
    wait_for_log "Запись файла в" 20
    kill -TERM "$UPDATE_PID"
    finish_update
    expect_code 2
    expect_report "$CAPTION" "Обнаружена версия 12 150" "Идет замена на 13.997" \
        "Процедура прервана пользователем"
    log_lacks "$SUCCESS"
    log_lacks "OK $(size_of "$DEMO_PACKAGE")"
    log_lacks "Ошибка"
    [ "$(tail -c 8 "$WORK/comlog.txt"; printf x)" = $'Finish\r\nx' ] \
        || run_fail "the log does not end with its closing line"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
