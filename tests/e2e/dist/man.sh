#!/usr/bin/env bash
# man.sh PROGRAM PAGE.gz [SUBCOMMAND...]: the manual page of PROGRAM names exactly the options its
# --help names (with the --help of each SUBCOMMAND the page also tells),
# man and groff format it without a warning, its NAME line gives a whatis entry, and the gzip
# member carries neither a file name nor a time (so the page depends on its source only).
. "$(dirname "$0")/common.sh"
program=$1
page=$2
shift 2
name=$(basename "$program")
export LC_ALL=C.UTF-8

[ -s "$page" ] || fail "$page is missing or empty"
help=$("$program" --help) || fail "$name --help ended with $?"
for subcommand in "$@"; do
    help+=$'\n'$("$program" "$subcommand" --help) || fail "$name $subcommand --help ended with $?"
done
# Wide lines and no hyphenation, so that no option is broken across two lines.
text=$(zcat "$page" | groff -k -man -Tutf8 -rLL=4000n -rHY=0 -P-cbou)
if ! diff <(option_words <<< "$help") <(option_words <<< "$text") > /dev/null; then
    diff <(option_words <<< "$help") <(option_words <<< "$text") | sed 's/^</only in --help:/;s/^>/only in the page:/' |
        grep '^only' >&2
    fail "the options of $name --help and of $page differ"
fi

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null) || fail "man -l $page failed"
[ -z "$warnings" ] || fail "man warns about $page: $warnings"
warnings=$(zcat "$page" | groff -k -man -Tutf8 -ww -z 2>&1)
[ -z "$warnings" ] || fail "groff warns about $page: $warnings"

whatis=$(lexgrog "$page") || fail "lexgrog finds no NAME line in $page"
[[ $whatis == *"\"$name - "* ]] || fail "the whatis entry of $page is not '$name - …': $whatis"

# Bytes 3 to 7 of a gzip member: the flags (0x08: a file name follows) and the time.
header=$(od -An -tx1 -j3 -N5 "$page" | tr -d ' \n')
[ "$header" = 0000000000 ] || fail "$page carries a file name or a time (gzip header $header)"
