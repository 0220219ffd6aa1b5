# bash completion for kviron-update, kviron-fleet, kviron-sim, kviron-stamp and kviron-credentials.
#
# One script for all five programs, installed under each program's name in
# share/bash-completion/completions (bash-completion loads completions/NAME when NAME is first
# completed). It needs nothing but bash itself (compgen, compopt): none of bash-completion's
# helper functions is used, so it also works when sourced by hand.
#
# What is completed: every option of the program's --help; kviron-update's words auto, auto:FILE,
# comlog and skipcheck; the link names and the serial ports after --channel; serial ports after
# --modem-port; file and folder names after the options that take them.

# The roots the serial ports are looked for under (a test points them at a folder of its own).
: "${_kviron_sys:=/sys}"
: "${_kviron_dev:=/dev}"

# _kviron_words: the words of the line being completed, with the pieces bash splits off at ":" and
# "=" (both are in COMP_WORDBREAKS) joined again to the words they belong to, unless blanks
# stand between them. Sets _kviron_w (the words) and _kviron_c (the index of the current word).
_kviron_words() {
    local line=${COMP_LINE-} word i
    local -a blank=()
    # Which words have blanks before them: read off COMP_LINE when bash gives it.
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n ${COMP_LINE+set} ]]; then
            blank[i]=0
            [[ $line == [[:blank:]]* ]] && blank[i]=1
            line=${line#"${line%%[![:blank:]]*}"}
            line=${line#"$word"}
        else
            blank[i]=1
        fi
    done
    _kviron_w=()
    _kviron_c=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        if ((i > 1)) && [[ $word =~ ^[:=]+$ || ${COMP_WORDS[i - 1]} =~ ^[:=]+$ ]] &&
            [[ ${blank[i]} == 0 || -z ${COMP_LINE+set} ]]; then
            _kviron_w[${#_kviron_w[@]} - 1]+=$word
        else
            _kviron_w+=("$word")
        fi
        ((i == COMP_CWORD)) && _kviron_c=$((${#_kviron_w[@]} - 1))
    done
    # The cursor after a blank at the end of the line: a new, empty word.
    if ((COMP_CWORD >= ${#COMP_WORDS[@]})); then
        _kviron_w+=("")
        _kviron_c=$((${#_kviron_w[@]} - 1))
    fi
}

# _kviron_unquote WORD: the word as typed without its opening quote or its backslashes, in
# _kviron_text, and the opening quote (or nothing) in _kviron_quote.
_kviron_unquote() {
    _kviron_text=$1
    _kviron_quote=""
    case $_kviron_text in
        \"* | \'*)
            _kviron_quote=${_kviron_text:0:1}
            _kviron_text=${_kviron_text:1}
            ;;
        *) _kviron_text=${_kviron_text//\\/} ;;
    esac
}

# _kviron_add TEXT CANDIDATE...: adds to COMPREPLY each candidate that begins with TEXT. TEXT is
# the word as typed: after an opening quote the candidates go in as they are (readline closes the
# quote), otherwise their blanks are escaped with a backslash.
_kviron_add() {
    local _kviron_text _kviron_quote candidate
    _kviron_unquote "$1"
    shift
    for candidate in "$@"; do
        [[ $candidate == "$_kviron_text"* ]] || continue
        [[ -z $_kviron_quote ]] && candidate=${candidate// /\\ }
        COMPREPLY+=("$candidate")
    done
}

# _kviron_serial_ports: the serial ports that exist, one a line: the links under
# /dev/serial/by-id, then each terminal that /sys/class/tty shows with a device behind it
# (the pseudo-terminals and the consoles have none).
_kviron_serial_ports() {
    local entry name
    for entry in "$_kviron_dev"/serial/by-id/*; do
        [[ -e $entry ]] && printf '%s\n' "$entry"
    done
    for entry in "$_kviron_sys"/class/tty/*/device; do
        [[ -e $entry ]] || continue
        name=${entry%/device}
        name=${name##*/}
        [[ -e $_kviron_dev/$name ]] && printf '%s\n' "$_kviron_dev/$name"
    done
}

# _kviron_files TEXT [dirs]: file names (or only folder names) that begin with TEXT, quoted by
# readline as file names.
_kviron_files() {
    local _kviron_text _kviron_quote name
    _kviron_unquote "$1"
    compopt -o filenames 2> /dev/null
    while IFS= read -r name; do
        COMPREPLY+=("$name")
    done < <(compgen "${2:--f}" -- "$_kviron_text")
}

# _kviron_value KIND TEXT: completes TEXT as the value of the given kind: file, dir, port,
# channel, none, or words:W1,W2,... (a choice of fixed words).
_kviron_value() {
    local kind=$1 text=$2 port
    local -a ports=()
    case $kind in
        file) _kviron_files "$text" ;;
        dir) _kviron_files "$text" -d ;;
        port | channel)
            while IFS= read -r port; do ports+=("$port"); done < <(_kviron_serial_ports)
            if [[ $kind == channel ]]; then
                _kviron_add "$text" HTTP HTTPS Модем "RawTCP Server" "RawTCP Client" \
                    "PGC Server" "PGC Client"
            fi
            _kviron_add "$text" "${ports[@]}"
            # Any other path counts as a port too (a link made by socat, say).
            if ((${#COMPREPLY[@]} == 0)) && [[ $text == */* ]]; then
                _kviron_files "$text"
            fi
            ;;
        words:*)
            local IFS=,
            # shellcheck disable=SC2086 # the words are split at the commas on purpose
            _kviron_add "$text" ${kind#words:}
            ;;
    esac
}

# _kviron_complete OPTIONS VALUES [WORDS]: the completion of one program.
#   OPTIONS  the program's options, blank-separated;
#   VALUES   a function: given an option and the number of its value (1, 2, ...), it sets
#            _kviron_kind to the kind of that value (see _kviron_value), and leaves it empty past
#            the option's last value and for an option without value;
#   WORDS    a function that completes a word that is no option nor an option's value (given
#            the word; _kviron_w, _kviron_c and _kviron_v describe the line), or nothing: then
#            only options are offered there.
# An option's value is the next word, or follows "=" in the same word; a word beginning with
# "--" is never a value.
_kviron_complete() {
    local options=$1 values=$2 words=${3-} cur word option i n=0 _kviron_kind
    local -a _kviron_w _kviron_v=()
    local _kviron_c
    COMPREPLY=()
    _kviron_words
    cur=${_kviron_w[_kviron_c]}
    # Which option's value the current word is, if any: after the loop the current word is value
    # n + 1 of that option. The words that are values are marked in _kviron_v.
    option=""
    for ((i = 1; i < _kviron_c; i++)); do
        word=${_kviron_w[i]}
        if [[ -n $option && $word != --* ]]; then
            _kviron_v[i]=1
            n=$((n + 1))
            _kviron_kind=""
            "$values" "$option" $((n + 1))
            [[ -n $_kviron_kind ]] || option=""
            continue
        fi
        option=""
        n=0
        _kviron_kind=""
        [[ $word == --* && $word != *=* ]] && "$values" "$word" 1
        [[ -n $_kviron_kind ]] && option=$word
    done
    _kviron_kind=""
    if [[ $cur == --*=* ]]; then
        "$values" "${cur%%=*}" 1
        [[ -n $_kviron_kind ]] && _kviron_value "$_kviron_kind" "${cur#*=}"
        return 0
    fi
    if [[ -n $option && $cur != --* ]]; then
        "$values" "$option" $((n + 1))
        _kviron_value "$_kviron_kind" "$cur"
        return 0
    fi
    if [[ $cur == -* || -z $words ]]; then
        # shellcheck disable=SC2086 # the options are split at the blanks on purpose
        _kviron_add "$cur" $options
        return 0
    fi
    "$words" "$cur"
}

# kviron-update

_kviron_update_values() {
    case $1:$2 in
        --channel:1) _kviron_kind=channel ;;
        --modem-port:1) _kviron_kind=port ;;
        --result:1) _kviron_kind=file ;;
        --address:1 | --proxy:1 | --port:1 | --modbus:1 | --phone:1 | --baud:1 | --deadline:1)
            _kviron_kind=none
            ;;
    esac
}

# The words of kviron-update: auto or auto:FILE (unless an earlier word already starts with auto),
# comlog and skipcheck (unless given), and the options on an empty word. An option's value is
# never one of the words.
_kviron_update_words() {
    local cur=$1 word i auto=1 comlog=1 skipcheck=1
    local -a offer=()
    for ((i = 1; i < _kviron_c; i++)); do
        [[ -n ${_kviron_v[i]-} ]] && continue
        word=${_kviron_w[i],,}
        case $word in
            --*) ;;
            auto*) auto=0 ;;
            comlog) comlog=0 ;;
            skipcheck) skipcheck=0 ;;
        esac
    done
    if ((auto)) && [[ ${cur,,} == auto:* ]]; then
        _kviron_files "${cur#*:}"
        return 0
    fi
    ((auto)) && offer+=(auto auto:)
    ((comlog)) && offer+=(comlog)
    ((skipcheck)) && offer+=(skipcheck)
    _kviron_add "$cur" "${offer[@]}"
    if [[ -z $cur ]]; then
        # shellcheck disable=SC2086 # the options are split at the blanks on purpose
        _kviron_add "" $_kviron_update_options
    fi
    # auto: is followed by the report file's name, without a blank between.
    [[ " ${COMPREPLY[*]} " == *" auto: "* ]] && compopt -o nospace 2> /dev/null
    return 0
}

_kviron_update_options="--channel --address --proxy --port --modbus --phone --baud --modem-port
--no-window --quiet --deadline --check --skip-current --result --version --help"

_kviron_update() {
    _kviron_complete "$_kviron_update_options" _kviron_update_values _kviron_update_words
}
complete -F _kviron_update kviron-update

# kviron-fleet

_kviron_fleet_values() {
    case $1:$2 in
        --out:1) _kviron_kind=dir ;;
        --program:1) _kviron_kind=file ;;
        --jobs:1 | --deadline:1 | --canary:1 | --max-failed:1 | --relay:1) _kviron_kind=none ;;
    esac
}

# The inventory: a file name; as the first word also the subcommands merge, report and relays.
_kviron_fleet_words() {
    ((_kviron_c == 1)) && _kviron_add "$1" merge report relays
    _kviron_files "$1"
}

# kviron-fleet merge: the runs' folders, --out and the missing relays' names.
_kviron_fleet_merge_values() {
    case $1:$2 in
        --out:1) _kviron_kind=dir ;;
        --missing:1) _kviron_kind=none ;;
    esac
}

_kviron_fleet_merge_words() {
    ((_kviron_c > 1)) && _kviron_files "$1" -d
}

# kviron-fleet report: one run's folder and --out FILE.
_kviron_fleet_report_values() {
    case $1:$2 in
        --out:1) _kviron_kind=file ;;
    esac
}

# kviron-fleet relays: the inventory and the hosts' names.
_kviron_fleet_relays_values() {
    case $1:$2 in
        --hosts:1) _kviron_kind=none ;;
    esac
}

_kviron_fleet_relays_words() {
    ((_kviron_c > 1)) && _kviron_files "$1"
}

_kviron_fleet() {
    if ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[1]} == merge ]]; then
        _kviron_complete "--out --missing --help" _kviron_fleet_merge_values \
            _kviron_fleet_merge_words
        return 0
    fi
    if ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[1]} == relays ]]; then
        _kviron_complete "--hosts --help" _kviron_fleet_relays_values _kviron_fleet_relays_words
        return 0
    fi
    if ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[1]} == report ]]; then
        _kviron_complete "--out --help" _kviron_fleet_report_values _kviron_fleet_merge_words
        return 0
    fi
    _kviron_complete "--out --jobs --deadline --program --canary --max-failed --relay --check
        --force --quiet --help" _kviron_fleet_values _kviron_fleet_words
}
complete -F _kviron_fleet kviron-fleet

# kviron-sim

_kviron_sim_values() {
    case $1:$2 in
        --profile:1 | --fleet:1 | --transcript:1 | --public-key:1 | --tls-cert:1 | --tls-key:1)
            _kviron_kind=file
            ;;
        --tls-dir:1) _kviron_kind=dir ;;
        --dial-result:1) _kviron_kind=words:BUSY,NO-CARRIER,NO-ANSWER ;;
        # NAME=FILE: the file after "=".
        --file:1) _kviron_kind=none ;;
        --exit-after-seconds:1 | --version:1 | --version-extra:1 | --machine:1 | --kernel:1 | \
            --serial-number:1 | --build-text:1 | --applet:1 | --after-restart:1 | --phone:1 | \
            --address:1 | --credential:1 | --http:1 | --https:1 | --tcp-listen:1 | \
            --tcp-connect:1 | --pgc-listen:1 | --pgc-connect:1 | --modem-connect-delay-ms:1 | \
            --modem-speed:1 | --refuse-connections:1 | --drop-connections:1 | --cut-put-after:1 | \
            --keep-first-bytes:1 | --flip-byte:1 | --answer-401:1 | --answer-status:1 | \
            --silent-packets:1 | --refuse-portion:1 | --stale-portion:1 | \
            --wrong-address-portion:1 | --drop-line-portion:1 | --answer-delay-ms:1 | \
            --serial-baud:1 | --fault:1)
            _kviron_kind=none
            ;;
    esac
}

_kviron_sim() {
    # --file NAME=FILE: bash splits the word at "=", and the file is what follows it.
    local -a _kviron_w
    local _kviron_c
    _kviron_words
    if ((_kviron_c > 1)) && [[ ${_kviron_w[_kviron_c - 1]} == --file &&
        ${_kviron_w[_kviron_c]} == *=* ]]; then
        COMPREPLY=()
        _kviron_files "${_kviron_w[_kviron_c]#*=}"
        return 0
    fi
    _kviron_complete "--profile --fleet --transcript --public-key --exit-after-seconds
        --exit-after-restart --help --version --special --debug --version-extra --machine
        --kernel --serial-number --build-text --applet --after-restart --phone --address
        --credential --open-version --file --http --https --tls-dir --tls-cert --tls-key
        --tcp-listen --tcp-connect --pgc-listen --pgc-connect --serial-pty --modem-pty
        --modem-connect-delay-ms --modem-speed --refuse-connections --drop-connections
        --cut-put-after --keep-first-bytes --flip-byte --answer-401 --answer-status
        --silent-packets --refuse-portion --stale-portion --wrong-address-portion
        --drop-line-portion --standard-crc-only --answer-delay-ms --serial-baud --dial-result
        --fault" _kviron_sim_values
}
complete -F _kviron_sim kviron-sim

# kviron-stamp

_kviron_stamp_values() {
    case $1:$2 in
        --in:1 | --out:1 | --rcdata:2 | --file:3) _kviron_kind=file ;;
        --string:1 | --string:2 | --rcdata:1 | --file:1 | --file:2 | --version:1 | \
            --version-string:1)
            _kviron_kind=none
            ;;
    esac
}

_kviron_stamp() {
    _kviron_complete "--in --out --string --rcdata --file --version --version-string --help" \
        _kviron_stamp_values
}
complete -F _kviron_stamp kviron-stamp

# kviron-credentials

_kviron_credentials_values() {
    case $1:$2 in
        --settings:1 | --import:1 | --verify:1) _kviron_kind=file ;;
    esac
}

_kviron_credentials() {
    _kviron_complete "--settings --import --verify --list --help" _kviron_credentials_values
}
complete -F _kviron_credentials kviron-credentials
