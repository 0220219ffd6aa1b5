# The web server role of kviron-sim driven by the real curl command.
#   bash web.sh KVIRON_SIM CASE DEMO_PACKAGE
command -v curl > /dev/null && command -v iconv > /dev/null || exit 77
. "$(dirname "$0")/common.sh"
PACKAGE=$3
cd "$WORK"

# curl_code ARGS...: the HTTP status of one request (000 when no answer came).
curl_code() {
    curl -s -o "$WORK/body" -w '%{http_code}' --max-time 10 "$@" || true
}

body_utf8() {
    iconv -f CP1251 -t UTF-8 "$WORK/body"
}

case $CASE in
http)
    start_sim --http 0 --credential 'admin:секрет' --special --debug
    url=http://127.0.0.1:$(port_of HTTP)/crq
    # 401 with a challenge, without credentials and with wrong ones.
    curl -s -D headers -o /dev/null "$url?req=version"
    expect_grep '^HTTP/1.1 401' headers "no credentials"
    expect_grep '^WWW-Authenticate: Basic realm="KVIRON-7"' headers "challenge"
    expect_eq "$(curl_code -u admin:wrong "$url?req=version")" 401 "wrong password"
    # The device's texts are Windows-1251; so is the password it checks.
    pass=$(printf 'секрет' | iconv -f UTF-8 -t CP1251)
    auth=(-u "admin:$pass")
    expect_eq "$(curl_code "${auth[@]}" "$url?req=version")" 200 "version"
    expect_eq "$(body_utf8)" "12 150 спец отладка" "version answer"
    expect_eq "$(curl_code -u 'admin:секрет' "$url?req=version")" 401 "UTF-8 password"
    curl_code "${auth[@]}" "$url?req=dev_info" > /dev/null
    expect_eq "$(cat body)" "$(printf 'Machine=kviron7\r\nKernelVer=20\r')" "dev_info"
    curl_code "${auth[@]}" "$url?req=ident" > /dev/null
    expect_eq "$(cat body)" 0012A4F3 "ident"
    expect_eq "$(curl_code "${auth[@]}" "http://127.0.0.1:$(port_of HTTP)/channels.htm")" 404 "no applet page"

    # A PUT with a wrong MD5 is refused and nothing is stored.
    printf '0123456789abcdef' > whole.bin
    head -c 6 whole.bin > head.bin
    tail -c 10 whole.bin > tail.bin
    expect_eq "$(curl_code "${auth[@]}" -T whole.bin "$url?req=putfile&name=/flash/boot/f.bin&md5=0123456789abcdef0123456789abcdef")" 400 "wrong md5"
    body_utf8 | grep -q 'MD5' || fail "wrong md5 answer: $(body_utf8)"
    curl_code "${auth[@]}" "$url?req=file_info&name=/flash/boot/f.bin" > /dev/null
    expect_eq "$(tr -d '\r' < body | tr '\n' ' ')" "Size=0 CRC=0 " "nothing stored"

    # The first part, then the tail resumed: a wrong CRC is refused and leaves the part as it was.
    md5=$(md5sum head.bin | cut -c1-32)
    expect_eq "$(curl_code "${auth[@]}" -T head.bin "$url?req=putfile&name=/flash/boot/f.bin&md5=$md5")" 200 "first part"
    expect_eq "$(cat body)" "OK 6" "answer names the body length"
    crc=$(gzip -c whole.bin | tail -c 8 | od -An -tu4 -N4 | tr -d ' ')
    expect_eq "$(curl_code "${auth[@]}" -T tail.bin "$url?req=putfile&name=/flash/boot/f.bin&offset=6&crc=$((crc ^ 1))")" 400 "wrong crc"
    curl_code "${auth[@]}" "$url?req=file_info&name=/flash/boot/f.bin" > /dev/null
    expect_eq "$(head -1 body | tr -d '\r')" "Size=6" "part kept after a wrong crc"
    expect_eq "$(curl_code "${auth[@]}" -T tail.bin "$url?req=putfile&name=/flash/boot/f.bin&offset=6&crc=$crc")" 200 "resumed"
    expect_eq "$(cat body)" "OK 10" "resumed answer"
    curl_code "${auth[@]}" "$url?req=file_info&name=/flash/boot/f.bin" > /dev/null
    expect_eq "$(tr -d '\r' < body | tr '\n' ' ')" "Size=16 CRC=$crc " "whole file"
    expect_eq "$(curl_code "${auth[@]}" "$url?req=getfile&name=/flash/boot/f.bin")" 200 "getfile"
    cmp -s body whole.bin || fail "getfile content"
    expect_eq "$(curl_code "${auth[@]}" "$url?req=delfile&name=/flash/boot/f.bin")" 200 "delfile"
    expect_eq "$(curl_code "${auth[@]}" "$url?req=getfile&name=/flash/boot/f.bin")" 404 "deleted"

    # Keep-alive: two requests of one curl run share one connection.
    curl -s "${auth[@]}" "$url?req=version" "$url?req=ident" > /dev/null
    stop_sim
    connections=$(grep -c '"event":"connect"' transcript.jsonl)
    requests=$(grep -c '"method"' transcript.jsonl)
    expect_eq "$((requests - connections))" 1 "the last two requests share one connection"
    grep -q 'секрет' transcript.jsonl && fail "password in the transcript"
    expect_grep '"user":"admin"' transcript.jsonl "user name recorded"
    expect_grep '"query":"req=putfile&name=/flash/boot/f.bin&offset=6&crc='"$crc"'"' transcript.jsonl "query recorded"
    expect_grep '"verified_by":"crc"' transcript.jsonl "summary"

    # --open-version: the version request needs no credentials, every other request still does.
    start_sim --http 0 --credential 'admin:секрет' --open-version
    url=http://127.0.0.1:$(port_of HTTP)/crq
    expect_eq "$(curl_code -u admin:wrong "$url?req=version")" 200 "open version request"
    expect_eq "$(curl_code -u admin:wrong "$url?req=ident")" 401 "other requests guarded"
    expect_eq "$(curl_code "${auth[@]}" "$url?req=ident")" 200 "other requests with the pair"
    stop_sim
    ;;
https)
    start_sim --https 0 --tls-dir "$WORK/tls"
    ca=$(printed CA)
    expect_eq "$ca" "$WORK/tls/ca.pem" "CA path"
    url=https://127.0.0.1:$(port_of HTTPS)/crq
    expect_eq "$(curl_code --cacert "$ca" "$url?req=version")" 200 "verified against the CA"
    expect_eq "$(cat body)" "12 150" "version over TLS"
    expect_eq "$(curl_code --cacert "$ca" "https://localhost:$(port_of HTTPS)/crq?req=ident")" 200 "localhost"
    expect_eq "$(curl_code "$url?req=version")" 000 "unknown issuer is refused by curl"
    printf 'x%.0s' $(seq 100000) > big.bin
    expect_eq "$(curl_code --cacert "$ca" -T big.bin "$url?req=putfile&name=big.bin")" 200 "upload over TLS"
    expect_eq "$(cat body)" "OK 100000" "upload answer"
    stop_sim
    ;;
faults)
    start_sim --http 0 --refuse-connections 1 --drop-connections 1 --answer-401 1 \
        --answer-status version:503:1 --cut-put-after 5 --keep-first-bytes 4 --flip-byte 1
    url=http://127.0.0.1:$(port_of HTTP)/crq
    expect_eq "$(curl_code "$url?req=ident")" 000 "refused connection"
    expect_eq "$(curl_code "$url?req=ident")" 000 "dropped connection"
    expect_eq "$(curl_code "$url?req=ident")" 401 "401 once"
    expect_eq "$(curl_code "$url?req=version")" 503 "503 once"
    expect_eq "$(curl_code "$url?req=version")" 200 "then answered"
    printf '0123456789' > ten.bin
    # curl reports 100 when the cut follows its "100 Continue".
    code=$(curl_code -T ten.bin "$url?req=putfile&name=a.bin")
    [ "$code" = 000 ] || [ "$code" = 100 ] || fail "upload cut: got $code"
    curl_code "$url?req=file_info&name=a.bin" > /dev/null
    expect_eq "$(head -1 body | tr -d '\r')" "Size=0" "a cut upload is not stored"
    expect_eq "$(curl_code -T ten.bin "$url?req=putfile&name=a.bin")" 200 "upload answered whole"
    curl_code "$url?req=getfile&name=a.bin" > /dev/null
    printf '01\3153' > kept.bin  # the first 4 bytes, the one in the middle inverted
    cmp -s body kept.bin || fail "first 4 bytes kept, one inverted: $(od -An -tx1 body)"
    expect_eq "$(curl_code -T ten.bin "$url?req=putfile&name=a.bin")" 200 "second upload"
    curl_code "$url?req=getfile&name=a.bin" > /dev/null
    cmp -s body ten.bin || fail "second upload stored whole"
    stop_sim
    for event in connection_refused connection_dropped put_cut; do
        expect_grep "\"event\":\"$event\"" transcript.jsonl "$event recorded"
    done
    ;;
package)
    # A device from 12.141 on applies a verified package by itself and, with
    # --exit-after-restart, ends once the updater has gone quiet.
    start_sim --http 0 --version 12.141 --exit-after-restart
    url=http://127.0.0.1:$(port_of HTTP)/crq
    md5=$(md5sum "$PACKAGE" | cut -c1-32)
    expect_eq "$(curl_code -T "$PACKAGE" "$url?req=putfile&name=package.tar&md5=$md5")" 200 "package upload"
    curl_code "$url?req=version" > /dev/null
    expect_eq "$(cat body)" "13 997" "applied by itself"
    wait_exit 10
    expect_grep '"signature":"ok"' transcript.jsonl "signature result"
    expect_grep '"reason":"exit-after-restart"' transcript.jsonl "exit reason"

    # A package that fails its signature is refused and the device keeps its version.
    cp "$PACKAGE" bad.tar
    printf '\377' | dd of=bad.tar bs=1 seek=700 conv=notrunc 2> /dev/null
    start_sim --http 0 --version 12.150
    url=http://127.0.0.1:$(port_of HTTP)/crq
    expect_eq "$(curl_code -T bad.tar "$url?req=putfile&name=package.tar")" 400 "bad package refused"
    expect_eq "$(curl_code "$url?req=reboot&init=no")" 200 "restart"
    curl_code "$url?req=version" > /dev/null
    expect_eq "$(cat body)" "12 150" "version kept"
    stop_sim
    expect_grep '"signature":"failed"' transcript.jsonl "failed signature recorded"

    # An older device takes single files and the new version at the restart request.
    start_sim --http 0 --version 12.100 --after-restart 12.140 --exit-after-restart
    url=http://127.0.0.1:$(port_of HTTP)/crq
    expect_eq "$(curl_code -T "$PACKAGE" "$url?req=putfile&name=/flash/boot/test.gz")" 200 "single file"
    curl_code "$url?req=version" > /dev/null
    expect_eq "$(cat body)" "12 100" "not before the restart"
    expect_eq "$(curl_code "$url?req=reboot&init=no")" 200 "restart"
    curl_code "$url?req=version" > /dev/null
    expect_eq "$(cat body)" "12 140" "after the restart"
    wait_exit 10
    ;;
flood)
    # The endless answers as curl meets them: status 200 and a body that ends only when the
    # client gives up (here curl's time limit), at full speed over HTTP and HTTPS or one byte a
    # second; the simulator still stops at once while a client reads slowly.
    start_sim --http 0 --https 0 --tls-dir "$WORK/tls" --fault version:endless:always \
        --fault ident:drip
    url=http://127.0.0.1:$(port_of HTTP)/crq
    for tls in no yes; do
        args=(--max-time 2 "$url?req=version")
        [ $tls = yes ] && args=(--max-time 2 --cacert "$(printed CA)"
            "https://127.0.0.1:$(port_of HTTPS)/crq?req=version")
        got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "${args[@]}" || true)
        expect_eq "${got% *}" 200 "endless answer status (TLS: $tls)"
        [ "${got#* }" -gt 1048576 ] || fail "endless answer (TLS: $tls): ${got#* } bytes in 2 s"
    done
    got=$(curl -s -o /dev/null -w '%{size_download}' --max-time 2.5 "$url?req=ident" || true)
    [ "$got" -ge 2 ] && [ "$got" -le 4 ] || fail "drip: $got bytes in 2.5 s"
    curl -s -o /dev/null --max-time 20 --limit-rate 1k "$url?req=version" &
    reader=$!
    sleep 1
    started=$(date +%s%N)
    stop_sim
    took=$((($(date +%s%N) - started) / 1000000))
    kill "$reader" 2> /dev/null || true
    wait "$reader" 2> /dev/null || true
    [ "$took" -lt 2000 ] || fail "stop while flooding took $took ms"
    expect_grep '"fault":"drip","where":"ident","n":1' transcript.jsonl "drip announced"
    expect_grep '"event":"flood_end","peer":"[^"]*","reason":"stop"' transcript.jsonl \
        "the slow reader's flood ended with the stop"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
echo "$CASE: ok"
