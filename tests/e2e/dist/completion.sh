#!/usr/bin/env bash
# completion.sh SCRIPT BUILD_DIR: the bash completion of the five programs. Each case is a command
# line as typed, split into COMP_WORDS as bash splits it, and the replies the completion must give;
# the ports come from a made-up /sys and /dev, the file names from a folder of the test's own.
# Last, each program's options as completed are those its --help names.
. "$(dirname "$0")/common.sh"
script=$1
build=$(cd "$2" && pwd)
export LC_ALL=C.UTF-8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# /sys/class/tty: ttyS0 and ttyUSB0 have a device and a node in /dev; ttyACM0 has a device but
# no node; the console, tty0 and ptmx have no device; /dev/pts/3 is a pseudo-terminal.
root=$work/root
mkdir -p "$root/sys/devices/serial0" "$root/dev/serial/by-id" "$root/dev/pts"
for tty in ttyS0 ttyUSB0 ttyACM0 console tty0 ptmx; do
    mkdir -p "$root/sys/class/tty/$tty"
done
for tty in ttyS0 ttyUSB0 ttyACM0; do
    ln -s ../../../devices/serial0 "$root/sys/class/tty/$tty/device"
done
touch "$root/dev/ttyS0" "$root/dev/ttyUSB0" "$root/dev/console" "$root/dev/tty0" "$root/dev/ptmx" \
    "$root/dev/pts/3"
ln -s ../../ttyUSB0 "$root/dev/serial/by-id/usb-Maker_Adapter_A1B2-if00-port0"
dev=$root/dev
by_id=$dev/serial/by-id/usb-Maker_Adapter_A1B2-if00-port0

files=$work/files
mkdir -p "$files/sub"
touch "$files/report.txt" "$files/my file.json" "$files/inventory.csv"
cd "$files"

# shellcheck source=/dev/null
. "$script"
_kviron_sys=$root/sys
_kviron_dev=$root/dev

# split LINE: COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT as bash sets them with the cursor
# at the end of LINE: words end at blanks outside quotes, and each run of ":" or "=" (which are
# in COMP_WORDBREAKS) is a word of its own.
split() {
    local line=$1 ch word="" quote="" escaped=0 started=0 i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        ch=${line:i:1}
        if ((escaped)) || [[ -n $quote ]]; then
            word+=$ch
            [[ $ch == "$quote" ]] && quote=""
            escaped=0
            continue
        fi
        if [[ $ch == ' ' ]]; then
            ((started)) && COMP_WORDS+=("$word")
            word=""
            started=0
            continue
        fi
        # A break character after other text, or other text after break characters, starts a word.
        if ((started)) && { [[ $ch == [:=] && ! $word =~ ^[:=]+$ ]] ||
            [[ $ch != [:=] && $word =~ ^[:=]+$ ]]; }; then
            COMP_WORDS+=("$word")
            word=""
        fi
        word+=$ch
        started=1
        case $ch in
            \\) escaped=1 ;;
            \" | \') quote=$ch ;;
        esac
    done
    COMP_WORDS+=("$word")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
}

# complete_line LINE: COMPREPLY as the completion function of LINE's program leaves it.
complete_line() {
    local spec
    split "$1"
    spec=$(complete -p "${COMP_WORDS[0]}")
    [[ $spec =~ -F\ ([^ ]+) ]] || fail "no completion function for ${COMP_WORDS[0]}"
    COMPREPLY=()
    # As bash calls it: not stopped by the test's own errexit.
    "${BASH_REMATCH[1]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
        "${COMP_WORDS[COMP_CWORD - 1]}" 2> /dev/null || true
}

# same_set WANT... -- GOT...: whether both lists hold the same words, in any order, each once.
same_set() {
    local -A want=()
    local word
    while [[ $1 != -- ]]; do
        want[$1]=1
        shift
    done
    shift
    (($# == ${#want[@]})) || return 1
    for word in "$@"; do
        [[ -n ${want[$word]-} ]] || return 1
        unset "want[$word]"
    done
}

failures=0
# check LINE REPLY...: the completion of LINE gives exactly these replies.
check() {
    local line=$1
    shift
    complete_line "$line"
    if ! same_set "$@" -- "${COMPREPLY[@]}"; then
        printf 'FAIL: %s\n  want: %s\n  got:  %s\n' "$line" "$*" "${COMPREPLY[*]}" >&2
        failures=$((failures + 1))
    fi
}

update_options=(--channel --address --proxy --port --modbus --phone --baud --modem-port --no-window
    --quiet --deadline --check --skip-current --result --version --help)
channels=(HTTP HTTPS Модем 'RawTCP\ Server' 'RawTCP\ Client' 'PGC\ Server' 'PGC\ Client')
ports=("$by_id" "$dev/ttyS0" "$dev/ttyUSB0")

# kviron-update: the words, the options, the links and ports, the files.
check 'kviron-update ' auto auto: comlog skipcheck "${update_options[@]}"
check 'kviron-update au' auto auto:
check 'kviron-update auto co' comlog
check 'kviron-update --phone comlog co' comlog
check 'kviron-update --address auto.lan a' auto auto:
check 'kviron-update comlog skipcheck auto:report.txt ' "${update_options[@]}"
check 'kviron-update AUTO:rep' report.txt
check 'kviron-update auto:' inventory.csv 'my file.json' report.txt sub
check 'kviron-update auto:my\ f' 'my file.json'
check 'kviron-update --ch' --channel --check
check 'kviron-update --channel ' "${channels[@]}" "${ports[@]}"
check 'kviron-update --channel R' 'RawTCP\ Server' 'RawTCP\ Client'
check 'kviron-update --channel RawTCP\ C' 'RawTCP\ Client'
check 'kviron-update --channel "PGC ' 'PGC Server' 'PGC Client'
check "kviron-update --channel 'PGC S" 'PGC Server'
check 'kviron-update --channel=P' 'PGC\ Server' 'PGC\ Client'
check 'kviron-update --channel М' Модем
check "kviron-update --channel $dev/tty" "$dev/ttyS0" "$dev/ttyUSB0"
check "kviron-update --channel $dev/pts/" "$dev/pts/3"
check 'kviron-update --channel ./s' ./sub
check 'kviron-update auto --modem-port ' "${ports[@]}"
check 'kviron-update auto --result my' 'my file.json'
check 'kviron-update auto --result=r' report.txt
check 'kviron-update --address '
check 'kviron-update --deadline=9'
check 'kviron-update --address --qu' --quiet
check 'kviron-update --proxy= --mo' --modbus --modem-port
check 'kviron-update --channel HTTP --address 10.0.0.9 --re' --result

# kviron-fleet: the inventory, the folder, the program.
check 'kviron-fleet inv' inventory.csv
check 'kviron-fleet inventory.csv --out ' sub
check 'kviron-fleet inventory.csv --program r' report.txt
check 'kviron-fleet inventory.csv --jobs '
check 'kviron-fleet inventory.csv --ma' --max-failed
check 'kviron-fleet inventory.csv --out sub --c' --canary --check
check 'kviron-fleet inventory.csv --relay '
check 'kviron-fleet inventory.csv --re' --relay
check 'kviron-fleet me' merge
check 'kviron-fleet re' report relays report.txt
check 'kviron-fleet report s' sub
check 'kviron-fleet report sub --' --out --help
check 'kviron-fleet merge s' sub
check 'kviron-fleet merge sub --' --out --missing --help
check 'kviron-fleet merge sub --out s' sub
check 'kviron-fleet merge sub --missing '
check 'kviron-fleet relays inv' inventory.csv
check 'kviron-fleet relays inventory.csv --' --hosts --help
check 'kviron-fleet relays inventory.csv --hosts '
check 'kviron-fleet relays --hosts a,b i' inventory.csv

# kviron-sim: files, a folder, the dial results, NAME=FILE.
check 'kviron-sim --tls-dir ' sub
check 'kviron-sim --profile r' report.txt
check 'kviron-sim --dial-result NO-' NO-CARRIER NO-ANSWER
check 'kviron-sim --file /flash/web/note.txt=rep' report.txt
check 'kviron-sim --file /flash/web/note.txt=report.txt --http 0 --exit' --exit-after-seconds \
    --exit-after-restart
check 'kviron-sim --http '
check 'kviron-sim --credential admin:pass --serial-' --serial-number --serial-pty --serial-baud

# kviron-stamp: the files among its options' several values.
check 'kviron-stamp --in r' report.txt
check 'kviron-stamp --file 1 p'
check 'kviron-stamp --file 1 package.tar rep' report.txt
check 'kviron-stamp --rcdata DEVICES-CA_PEM rep' report.txt
check 'kviron-stamp --rcdata r'
check 'kviron-stamp --string 32767 AUF --v' --version --version-string
check 'kviron-stamp --file 1 package.tar report.txt --i' --in
check 'kviron-stamp --version-string "ProductName=Встроенное ПО" --o' --out

# kviron-credentials
check 'kviron-credentials --import rep' report.txt
check 'kviron-credentials --settings sub/ --l' --list

# Every option of each program's --help, and no other.
for program in kviron-update kviron-fleet kviron-sim kviron-stamp kviron-credentials; do
    [ -x "$build/$program" ] || fail "$build/$program is missing"
    mapfile -t want < <("$build/$program" --help | option_words | grep -v -- '-\*$')
    check "$program --" "${want[@]}"
done

((failures == 0)) || fail "$failures completion cases failed"
