# kviron-update unattended over a serial line named by any path: a link to the simulator's
# pseudo-terminal in a folder of the user's (what socat's pty,link= leaves), a regular file, and
# a port the user may not open.
#   bash serial_paths.sh BUILD_DIR CASE
. "$(dirname "$0")/harness.sh"

# A 12.150 device on a pseudo-terminal at 115200 baud; LINE is its port.
serial_device() {
    start_sim --serial-pty --serial-baud 115200 --version 12.150 --exit-after-restart
    LINE=$(printed SERIAL)
    [ -c "$LINE" ] || fail "no pseudo-terminal from the simulator: [$LINE]"
}

OUTCOME_FAILED="Итог: ошибка, отказ от обновления или неверная командная строка (код 1)"

case $CASE in
symlink)
    serial_device
    mkdir "$WORK/home-dev"
    ln -s "$LINE" "$WORK/home-dev/ttyV0"
    run_update - --channel "$WORK/home-dev/ttyV0" --baud 115200 --modbus 1
    expect_code 0
    head -n 1 "$WORK/update.out" | grep -qxF -- \
        "$CAPTION — порт $WORK/home-dev/ttyV0, 115200 бод, MODBUS-номер 1" \
        || run_fail "no link line naming the link"
    report_has "$SUCCESS"
    ;;
regular_file)
    printf 'x' > "$WORK/port.txt"
    run_update - --channel "$WORK/port.txt" --baud 115200 --modbus 1
    expect_code 1
    grep -qF -- "Параметр --channel: \"$WORK/port.txt\" — не последовательный порт (не терминал)" \
        "$WORK/update.out" || run_fail "no error naming the file"
    ;;
permission)
    # The port belongs to root and the group dialout (mode 0660, as udev leaves a serial
    # adapter); the run is made by the user nobody, who is in no group, from a home of its own.
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: needs root to hand the port to dialout and run as nobody" >&2
        exit 77
    fi
    getent group dialout > /dev/null || { echo "SKIP: no group dialout" >&2; exit 77; }
    as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    if ! "${as_nobody[@]}" test -x "$UPDATE"; then
        echo "SKIP: $UPDATE cannot be run as nobody (a folder above it is closed, or setpriv" \
            "may not change the user here)" >&2
        exit 77
    fi
    serial_device
    if ! chown root:dialout "$LINE" || ! chmod 0660 "$LINE"; then
        echo "SKIP: the pseudo-terminal $LINE cannot be handed to dialout here" >&2
        exit 77
    fi
    NOBODY_HOME=$(mktemp -d)
    chown nobody:nogroup "$NOBODY_HOME"
    chmod 0700 "$NOBODY_HOME"
    trap 'rm -rf "$NOBODY_HOME"; stop_update_and_sim' EXIT
    # run_as GROUPS: a run as nobody with these supplementary groups (none when empty).
    run_as() {
        local groups=(--clear-groups)
        [ -z "$1" ] || groups=(--groups "$1")
        rm -f "$NOBODY_HOME/update.out"
        set +e
        (cd "$NOBODY_HOME" && exec env -i PATH=/usr/bin:/bin HOME="$NOBODY_HOME" \
            XDG_CONFIG_HOME="$NOBODY_HOME/config" XDG_RUNTIME_DIR="$NOBODY_HOME/runtime" \
            setpriv --reuid=nobody --regid=nogroup "${groups[@]}" \
            timeout -k 5 120 "$UPDATE" auto:report.txt --channel "$LINE" --baud 115200 \
            --modbus 1 > "$NOBODY_HOME/update.out" 2>&1 < /dev/null)
        UPDATE_CODE=$?
        set -e
        cp "$NOBODY_HOME/update.out" "$WORK/update.out"
    }
    run_as ""
    expect_code 1
    refusal="порт \"$LINE\" недоступен: нет прав на его открытие. Порт открывают члены группы"
    refusal+=" dialout; добавьте пользователя nobody в эту группу (sudo usermod -aG dialout"
    refusal+=" nobody) и войдите в систему заново"
    grep -qxF -- "$refusal" "$WORK/update.out" || run_fail "no refusal naming port, group and fix"
    tail -n 1 "$WORK/update.out" | grep -qxF -- "$OUTCOME_FAILED" || run_fail "no outcome line"
    # Once in the group, the same run updates the device.
    run_as dialout
    expect_code 0
    tail -n 1 "$WORK/update.out" | grep -qxF -- "Итог: обновление выполнено (код 0)" \
        || run_fail "the run in the group failed"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
