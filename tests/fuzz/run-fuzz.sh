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

# Targets run side by side, one per processor (KVIRON_FUZZ_JOBS to choose); each is one libFuzzer
# process, so a target's figures are those of one processor for SECONDS whatever the number. A
# target's lines are printed (in one write) when it ends; the table follows in the targets' order.
jobs=${KVIRON_FUZZ_JOBS:-$(nproc 2> /dev/null || echo 1)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "KVIRON_FUZZ_JOBS must be a positive number" >&2; exit 2; }
results="$TMPDIR/results"
mkdir -p "$results"

# fuzz_one TARGET: runs it, prints its lines and leaves $results/TARGET.row (its row of the table)
# and TARGET.failed (when it failed).
fuzz_one() {
    local target=$1
    local out="$results/$target.out"
    local exe="$build/tests/fuzz/fuzz_$target"
    if [ ! -x "$exe" ]; then
        echo "== $target: no program $exe" >&2
        : > "$results/$target.failed"
        return
    fi
    local work="$build/fuzz-corpus/$target"
    local crashes="$build/crashes/$target"
    local log="$build/fuzz-logs/$target.log"
    mkdir -p "$work" "$crashes" "$(dirname "$log")"
    # Seeds are copied (crash reproducers too: they must stay fixed).
    cp -f "$here/corpus/$target"/* "$work/" 2>/dev/null || true
    count_found() {
        find "$crashes" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o \
            -name 'timeout-*' -o -name 'oom-*' \) | wc -l
    }
    local before
    before=$(count_found)
    echo "== $target: ${seconds}s" > "$out"
    # Files the target works with go below a TMPDIR of its own.
    local own_tmp="$TMPDIR/$target"
    mkdir -p "$own_tmp"
    # The inputs a run finds stay in the work corpus for the next run. Crashes, leaks and time-outs
    # stop the target; its reproducer lands in $crashes.
    (cd "$crashes" && TMPDIR=$own_tmp "$exe" "$work" -max_total_time="$seconds" -max_len=8192 \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" \
        >"$log" 2>&1)
    local status=$?
    # The first line with coverage figures (after the seeds are read) and the last one.
    local start end corpus runs speed found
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
        : > "$results/$target.failed"
        {
            echo "   FAILED (exit $status); log: $log"
            grep -m5 -E 'ERROR: |broken promise|runtime error' "$log" | sed 's/^/   /'
            ls "$crashes" | sed 's/^/   input: /' | tail -5
        } >> "$out"
    fi
    echo "   executions ${runs:-0}, ${speed:-0} exec/s, coverage ${start:-?} -> ${end:-?}," \
        "corpus ${corpus:-?} inputs, crashes $found" >> "$out"
    printf '%-20s %12s %9s %-24s %-24s %7s %7s\n' "$target" "${runs:-0}" "${speed:-0}" \
        "${start:-?}" "${end:-?}" "${corpus:-?}" "$found" > "$results/$target.row"
    cat "$out"
}

echo "${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
done
wait

failed=0
for target in "${targets[@]}"; do
    [ -e "$results/$target.failed" ] && failed=1
done
echo
printf '%-20s %12s %9s %-24s %-24s %7s %7s\n' target executions exec/s "coverage at start" \
    "coverage at end" corpus crashes
for target in "${targets[@]}"; do cat "$results/$target.row" 2> /dev/null; done
exit $failed
