#!/usr/bin/env bash
# Runs every libFuzzer target of BUILD_DIR (fuzz_<target>) for SECONDS seconds each, on a work
# corpus under BUILD_DIR/fuzz-corpus/<target> seeded from tests/fuzz/corpus/<target> (the repository
# is never written), and prints per target the executions, exec/s, coverage at start and end,
# corpus size and crashes, then a summary table. A crash's input is kept in
# BUILD_DIR/crashes/<target>/ and makes the script exit with 1.
#   tests/fuzz/run-fuzz.sh BUILD_DIR [SECONDS] [TARGET...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run-fuzz.sh BUILD_DIR [SECONDS] [TARGET...]}" && pwd)
seconds=${2:-60}
shift $(($# >= 2 ? 2 : $#))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in "$here"/*_fuzz.cpp; do
        name=$(basename "$src" _fuzz.cpp)
        targets+=("$name")
    done
fi

# The targets that work with files do so in a folder of their own below TMPDIR: in memory when
# possible (the disk's speed would set theirs), removed at the end even after a crash.
tmp_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && tmp_base=/dev/shm
TMPDIR=$(mktemp -d "$tmp_base/kviron-fuzz-run.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

summary=()
failed=0
for target in "${targets[@]}"; do
    exe="$build/tests/fuzz/fuzz_$target"
    if [ ! -x "$exe" ]; then
        echo "== $target: no program $exe" >&2
        failed=1
        continue
    fi
    work="$build/fuzz-corpus/$target"
    crashes="$build/crashes/$target"
    log="$build/fuzz-logs/$target.log"
    mkdir -p "$work" "$crashes" "$(dirname "$log")"
    # Seeds are copied (crash reproducers too: they must stay fixed).
    cp -f "$here/corpus/$target"/* "$work/" 2>/dev/null || true
    count_found() {
        find "$crashes" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o \
            -name 'timeout-*' -o -name 'oom-*' \) | wc -l
    }
    before=$(count_found)
    echo "== $target: ${seconds}s"
    # The inputs a run finds stay in the work corpus for the next run. Crashes, leaks and time-outs
    # stop the target; its reproducer lands in $crashes.
    (cd "$crashes" && "$exe" "$work" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1)
    status=$?
    # The first line with coverage figures (after the seeds are read) and the last one.
    start=$(grep -m1 -E "INITED" "$log" | grep -oE 'cov: [0-9]+ ft: [0-9]+' | head -1)
    end=$(grep -E '^#[0-9]+' "$log" | grep -oE 'cov: [0-9]+ ft: [0-9]+' | tail -1)
    corpus=$(grep -E '^#[0-9]+' "$log" | grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' | tail -1 | cut -d' ' -f2)
    runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$')
    speed=$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -oE '[0-9]+$')
    found=$(($(count_found) - before))
    if [ -z "$runs" ]; then
        # Stopped before the final figures: the last status line tells the count.
        runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
    fi
    if [ "$status" -ne 0 ]; then
        [ "$found" -eq 0 ] && found=1
        failed=1
        echo "   FAILED (exit $status); log: $log"
        grep -m5 -E 'ERROR: |broken promise|runtime error' "$log" | sed 's/^/   /'
        ls "$crashes" | sed 's/^/   input: /' | tail -5
    fi
    echo "   executions ${runs:-0}, ${speed:-0} exec/s, coverage ${start:-?} -> ${end:-?}," \
        "corpus ${corpus:-?} inputs, crashes $found"
    summary+=("$(printf '%-20s %12s %9s %-24s %-24s %7s %7s' "$target" "${runs:-0}" "${speed:-0}" \
        "${start:-?}" "${end:-?}" "${corpus:-?}" "$found")")
done

echo
printf '%-20s %12s %9s %-24s %-24s %7s %7s\n' target executions exec/s "coverage at start" \
    "coverage at end" corpus crashes
for line in "${summary[@]}"; do echo "$line"; done
exit $failed
