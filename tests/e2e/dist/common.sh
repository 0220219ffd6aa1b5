# What the tests of the installed programs' files share (tests/e2e/dist/): sourced by them.
set -euo pipefail

# fail TEXT...: prints the fault and ends the test.
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

# option_words: the --word tokens of the text on standard input, one a line, sorted and unique.
# "--exit-after-*" stands for a family of options and is kept as written.
option_words() {
    grep -oE -- '--[a-z][a-z0-9-]*[a-z0-9](-\*)?' | LC_ALL=C sort -u
}
