#!/usr/bin/env bash
# The demo of ./run demo on a built tree: the update succeeds, the report file says so, the device
# verified and applied the package, no demo password is printed, and nothing is left behind: not
# the throw-away folder, not the simulator, not a file in the user's own settings or home. A demo
# stopped with SIGTERM while the simulator runs leaves nothing behind either.
# Over a packet link (LINK) the run is checked the same way but for the HTTPS-only lines, and the
# device's frames must have come over that link; over the serial line the updater must have used
# the line the simulator opened, over the modem the modem must have been dialled and hung up.
#   demo.sh DEMO_SCRIPT BUILD_DIR [LINK]
set -u
demo=$1
build=$2
link=${3:-https}
user=$(mktemp -d)
out=
trap 'rm -rf "$user"' EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- demo output:" >&2
    printf '%s\n' "$out" >&2
    exit 1
}

# The user's own folders: the demo must not write there.
mkdir -p "$user/home" "$user/config" "$user/runtime" "$user/tmp"
as_user=(env HOME="$user/home" XDG_CONFIG_HOME="$user/config" XDG_RUNTIME_DIR="$user/runtime"
    TMPDIR="$user/tmp")

# expect_nothing_left: the throw-away folder named in $out is gone, no process of it runs, and
# the user's folders hold nothing.
expect_nothing_left() {
    local folder
    folder=$(printf '%s\n' "$out" | sed -n 's/^Throw-away folder: \(.*\) (removed at the end)$/\1/p')
    [ -n "$folder" ] || fail "no throw-away folder line"
    case $folder in "$user/tmp/"*) ;; *) fail "throw-away folder $folder is not under TMPDIR" ;; esac
    [ ! -e "$folder" ] || fail "the throw-away folder $folder is still there"
    for _ in $(seq 20); do
        pgrep -f -- "$folder" > /dev/null || break
        sleep 0.1
    done
    ! pgrep -f -- "$folder" > /dev/null || fail "a process of the demo is still running"
    local left
    left=$(find "$user" -mindepth 2 | head -n 5)
    [ -z "$left" ] || fail "files left in the user's folders: $left"
}

# A whole run.
out=$("${as_user[@]}" timeout -k 5 240 bash "$demo" "$build" "$link" 2>&1)
code=$?
[ "$code" = 0 ] || fail "exit code $code, expected 0"
# The report section: from its heading to the next empty line.
report=$(printf '%s\n' "$out" | sed -n '/^== Report file/,/^$/p')
printf '%s\n' "$report" | grep -qF "Операция успешно завершена" \
    || fail "the report does not say the operation completed"
printf '%s\n' "$report" | grep -qE "Обнаружена версия 12[ .]150" || fail "no device version in the report"
printf '%s\n' "$out" | grep -qF "== Exit code: 0 (the update completed)" || fail "no exit code line"
printf '%s\n' "$out" | grep -qE "signature check: +package.tar: ok" || fail "package not verified"
printf '%s\n' "$out" | grep -qE "version after restart: +13.997" || fail "version after restart"
if [ "$link" != https ]; then
    printf '%s\n' "$out" | grep -qE "file announced: +package.tar with its MD5" \
        || fail "package.tar not announced with its MD5"
    case $link in
    rawtcp-*) role=tcp ;;
    pgc-*) role=pgc ;;
    com) role=serial ;;
    modem) role=modem ;;
    esac
    frames=$(printf '%s\n' "$out" | sed -n 's/^  frames over the link: *\([0-9]*\) (\(.*\))$/\2/p')
    [ "$frames" = "$role" ] || fail "frames came over \"$frames\", expected only $role"
fi
if [ "$link" = com ]; then
    line=$(printf '%s\n' "$out" \
        | sed -n 's|^Device: kviron-sim on the serial line \(/dev/pts/[0-9]*\) .*|\1|p')
    [ -n "$line" ] || fail "no serial line of the simulator"
    printf '%s\n' "$out" | grep -qF -- "--channel $line --baud 115200 --modbus 1 " \
        || fail "the updater was not run on $line at 115200 baud"
fi
if [ "$link" = modem ]; then
    modem=$(printf '%s\n' "$out" | sed -n '/^== Modem/,/^$/p')
    for expected in "DTR OFF" "DTR ON" "-> ATD1001" "<- CONNECT 9600" "-> +++" "-> ATH0" \
        "modem: ATD1001 -> CONNECT 9600" "modem: hang-up (ATH0)"; do
        printf '%s\n' "$modem" | grep -qF -- "$expected" \
            || fail "no \"$expected\" in the modem section"
    done
    # The modem hung up after it connected, on the updater's ATH0.
    order=$(printf '%s\n' "$modem" | grep -E "modem: (ATD|hang-up)" | tr '\n' '|')
    [ "$order" = "    modem: ATD1001 -> CONNECT 9600|    modem: hang-up (ATH0)|" ] \
        || fail "the modem was not dialled once and then hung up: $order"
fi
printf '%s\n' "$out" | grep -qF "== Session log" || fail "no session log"

# The demo's passwords (values in the demo script) appear nowhere in what it printed.
passwords=$(sed -n "s/^[a-z_]*_password='\(.*\)'$/\1/p" "$demo")
[ "$(printf '%s\n' "$passwords" | grep -c .)" = 2 ] || fail "demo passwords not found in $demo"
while IFS= read -r password; do
    printf '%s\n' "$out" | grep -qF -- "$password" && fail "a demo password was printed"
done <<< "$passwords"
expect_nothing_left
if [ "$link" != https ]; then
    echo "demo $link ok"
    exit 0
fi

# SIGTERM to the demo alone once the simulator is up (no `timeout` around it: that would signal
# the whole process group): the demo ends with 143 and stops the simulator itself.
"${as_user[@]}" bash "$demo" "$build" > "$user/cancelled.out" 2>&1 &
demo_pid=$!
for _ in $(seq 300); do
    grep -q '^Device: ' "$user/cancelled.out" && break
    kill -0 "$demo_pid" 2> /dev/null || break
    sleep 0.1
done
kill -TERM "$demo_pid" 2> /dev/null
for _ in $(seq 600); do
    kill -0 "$demo_pid" 2> /dev/null || break
    sleep 0.1
done
kill -0 "$demo_pid" 2> /dev/null && kill -KILL "$demo_pid"
wait "$demo_pid"
code=$?
out=$(cat "$user/cancelled.out")
rm -f "$user/cancelled.out"
grep -q '^Device: ' <<< "$out" || fail "the simulator did not get ready"
[ "$code" = 143 ] || fail "exit code $code after SIGTERM, expected 143"
expect_nothing_left
echo "demo ok"
