# One case of the fault matrix: kviron-update unattended (no display, terminal mode) against a
# kviron-sim with one fault, checked and written as a result line.
#   bash case.sh BUILD_DIR CASE RESULTS_DIR
# The case is the line of cases.txt whose first field is CASE:
#   CASE | LINK | PHASE | FAULT | EXPECT | SIMULATOR OPTIONS | UPDATER OPTIONS
# EXPECT is one of
#   done          the fault is limited to a few strikes: the update completes (exit 0) and the
#                 device holds every file whole, verified, in its new version;
#   deadline      a lasting fault: the run is ended by its --deadline (exit 2, the time text);
#   cancel        the device holds its answer in the phase (--fault PHASE:hold) or floods it
#                 (PHASE:endless): SIGTERM once the simulator says the fault struck; the run ends
#                 cancelled (exit 2) and the time from the signal to the end is the cancel
#                 latency, at most CANCEL_LIMIT_MS;
#   fail:TEXT     the run ends with an error (exit 1), TEXT in the report and the output.
# The updater is the build's stamped one (the firmware package of the demo) unless the UPDATER
# OPTIONS begin with --stamp-kind KIND: the case then stamps one of KIND for itself (see
# stamp_case_program in lib.sh: AUL.kviron7, a system image, for the phases only a 100-series
# device knows; AUJ, applets, for the applet page) and runs it with the remaining options.
# Every case also checks: the outcome line, the log's closing line, nothing reported as delivered
# that the device does not hold whole, no file stored whole that is not, no process left behind,
# and the updater's peak resident memory: at most the size of the package it carries plus
# PEAK_MARGIN_MB (see lib.sh). The result line (RESULTS_DIR/CASE.tsv, tab-separated): case, link,
# phase, fault, expected, got, seconds, cancel latency (ms), peak resident memory (MiB), the size
# of the package the updater carries (bytes).
FAULTS_DIR=$(cd "$(dirname "$0")" && pwd)
RESULTS=$3
. "$FAULTS_DIR/lib.sh"

line=$(grep -E "^$CASE[[:space:]]*\|" "$FAULTS_DIR/cases.txt" | head -n 1)
[ -n "$line" ] || fail "no case $CASE in cases.txt"
IFS='|' read -r _ link phase fault expect sim_args update_args <<< "$line"
trim() { sed -E 's/^[[:space:]]+//; s/[[:space:]]+$//' <<< "$1"; }
link=$(trim "$link")
phase=$(trim "$phase")
fault=$(trim "$fault")
expect=$(trim "$expect")
eval "sim_options=($sim_args)"
eval "update_options=($update_args)"
stamp_kind=
if [ "${update_options[0]:-}" = --stamp-kind ]; then
    stamp_kind=${update_options[1]:-}
    update_options=("${update_options[@]:2}")
fi
uses_phase_fault=false
for a in "${sim_options[@]}"; do [ "$a" = --fault ] && uses_phase_fault=true; done

# The cancel latency's bound: ten times the goal of 100 ms (the figure reported), the room a loaded
# 2-core machine needs to schedule the updater, the runner and this script; a read that does not
# see the cancel lasts seconds (an answer's silence, a server link's wait) or until the end.
CANCEL_LIMIT_MS=1000

GOT=
SECONDS_TAKEN=
LATENCY=
PEAK_KIB=
PEAK_MB=
UPDATE_END_MS=
mkdir -p "$RESULTS"
write_result() {
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$CASE" "$link" "$phase" "$fault" \
        "$expect" "${GOT:-?}" "${SECONDS_TAKEN:-}" "${LATENCY:-}" "${PEAK_MB:-}" \
        "${PACKAGE_BYTES:-}" > "$RESULTS/$CASE.tsv"
}
# read_peak: the updater's peak resident memory (PEAK_KIB, PEAK_MB) and the moment of its end
# (UPDATE_END_MS) as the runner wrote them.
read_peak() {
    read -r PEAK_KIB UPDATE_END_MS 2> /dev/null < "$WORK/peak.txt" || true
    [ -z "$PEAK_KIB" ] || PEAK_MB=$(mib "$PEAK_KIB" 1024)
}
# A failed check writes the result line first (got: what failed).
fail_case() {
    [ -n "$GOT" ] || GOT="exit $UPDATE_CODE"
    GOT="$GOT; FAIL: $*"
    write_result
    run_fail "$@"
}
rm -f "$RESULTS/$CASE.tsv"

# A simulator without the phase fault (or without this phase or kind of fault) cannot run the
# case: it refuses the fault before anything else (its help follows only a fault it knows).
if $uses_phase_fault; then
    for i in "${!sim_options[@]}"; do
        [ "${sim_options[i]}" = --fault ] || continue
        spec=${sim_options[i + 1]:-}
        if ! refusal=$("$SIM" --fault "$spec" --help 2>&1 > /dev/null); then
            refusal=$(head -n 1 <<< "$refusal")
            GOT="skipped: ${refusal%% (*}"
            write_result
            echo "$GOT"
            exit 77
        fi
    done
fi

if [ -n "$stamp_kind" ] && ! stamp_case_program "$stamp_kind"; then
    GOT="not run"
    fail_case "no update of the kind $stamp_kind to stamp"
fi
if ! package_size; then
    GOT="not run"
    fail_case "$PACKAGE_ERROR"
fi

fault_device "$link" "${sim_options[@]}"

started=$(now_ms)
case $expect in
cancel)
    fault_start_update "${RUN_LINK[@]}" "${update_options[@]}"
    if ! wait_for_fault 30; then
        fault_finish_update
        read_peak
        GOT="not struck (exit $UPDATE_CODE)"
        write_result
        echo "the simulator's fault never struck" >&2
        show_run
        exit 77
    fi
    sent=$(now_ms)
    kill -TERM "$UPDATE_PID"
    fault_finish_update
    read_peak
    LATENCY=$((${UPDATE_END_MS:-$(now_ms)} - sent))
    ;;
*)
    fault_run_update "${RUN_LINK[@]}" "${update_options[@]}"
    read_peak
    ;;
esac
SECONDS_TAKEN=$(awk -v ms=$(($(now_ms) - started)) 'BEGIN { printf "%.1f", ms / 1000 }')
stray=$(processes_in_work)
stop_sim

# The fault must have struck: a phase fault writes its line into the transcript.
if $uses_phase_fault && ! grep -q '"fault"' "$WORK/transcript.jsonl"; then
    GOT="not struck (exit $UPDATE_CODE)"
    write_result
    echo "the simulator's fault never struck" >&2
    show_run
    exit 77
fi

out() { tr -d '\r' < "$WORK/update.out"; }
report() { tr -d '\r' < "$WORK/report.txt" 2> /dev/null; }
case $UPDATE_CODE in
0) GOT="0 done" ;;
1) GOT="1 $(report | tail -n 1 | sed 's/^Ошибка: //')" ;;
2) if report | grep -qF "$DEADLINE_PREFIX"; then GOT="2 deadline"; else GOT="2 cancel"; fi ;;
*) GOT="$UPDATE_CODE" ;;
esac

# Checks common to every case.
[ -z "$stray" ] || fail_case "processes left in the case's folder: $stray"
[ -f "$WORK/comlog.txt" ] || fail_case "no log"
tail -c 8 "$WORK/comlog.txt" | grep -q $'Finish\r' || fail_case "the log has no closing line"
meaning=
case $UPDATE_CODE in
0) meaning="обновление выполнено" ;;
1) meaning="ошибка, отказ от обновления или неверная командная строка" ;;
2) meaning="процедура прервана пользователем" ;;
3) meaning="ничего не сделано (например, окно закрыто до начала сеанса)" ;;
*) fail_case "exit code $UPDATE_CODE" ;;
esac
[ "$(out | tail -n 1)" = "Итог: $meaning (код $UPDATE_CODE)" ] || fail_case "no outcome line"
[ -n "$PEAK_KIB" ] || fail_case "no peak resident memory from the runner"
peak_limit=$((PACKAGE_BYTES + PEAK_MARGIN_MB * 1048576))
[ $((PEAK_KIB * 1024)) -le $peak_limit ] \
    || fail_case "peak resident memory $PEAK_MB MB above $(mib $peak_limit 1) MB: the package," \
        "$PACKAGE_BYTES bytes ($(mib "$PACKAGE_BYTES" 1) MB), plus $PEAK_MARGIN_MB MB"

# What the device holds: every stored file that has a namesake in the payload the updater carries
# (PAYLOAD: the demo's files, or the file stamped for the case) is whole, its digest that file's;
# no stored package failed its signature; after a success a file of the payload is stored and the
# device runs the new version (NEW_VERSION, where the update brings one).
"$PYTHON" - "$WORK/transcript.jsonl" "$PAYLOAD" "$UPDATE_CODE" "$NEW_VERSION" > "$WORK/device.txt" << 'EOF' || fail_case "device: $(cat "$WORK/device.txt")"
import hashlib, json, os, sys
transcript, payload, code, version = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
known = {}
for folder, _, names in os.walk(payload):
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            known.setdefault(name, set()).add(hashlib.md5(f.read()).hexdigest())
summary = None
for line in open(transcript, encoding="utf-8"):
    record = json.loads(line)
    if record.get("event") == "summary":
        summary = record
if summary is None:
    sys.exit("no summary")
problems = []
for f in summary["files"]:
    base = f["name"].replace("\\", "/").rsplit("/", 1)[-1]
    # The test file goes gzip-packed: its stored form is not the payload's file.
    if base in known and f["md5"] not in known[base] and base != "test.gz":
        problems.append("%s stored with another content (%d bytes)" % (f["name"], f["size"]))
    if f.get("signature") not in (None, "ok"):
        problems.append("%s: signature %s" % (f["name"], f["signature"]))
if code == 0:
    if version and summary["version"] != version:
        problems.append("version %s after a success" % summary["version"])
    if not any(f["name"].replace("\\", "/").rsplit("/", 1)[-1] in known for f in summary["files"]):
        problems.append("no file of the payload stored after a success")
print("; ".join(problems) or "ok")
sys.exit(1 if problems else 0)
EOF

case $expect in
done)
    [ "$UPDATE_CODE" = 0 ] || fail_case "expected a completed update"
    report_has "$SUCCESS"
    ;;
deadline)
    [ "$UPDATE_CODE" = 2 ] || fail_case "expected the end by --deadline"
    report | grep -qF "$DEADLINE_PREFIX" || fail_case "no deadline text in the report"
    out | grep -qF "$DEADLINE_PREFIX" || fail_case "no deadline text in the output"
    ;;
cancel)
    [ "$UPDATE_CODE" = 2 ] || fail_case "expected a cancelled run"
    [ "$(report | tail -n 1)" = "$CANCEL_TEXT" ] || fail_case "the report does not end with the cancel text"
    out | grep -qxF "$CANCEL_TEXT" || fail_case "no cancel text in the output"
    [ "$LATENCY" -le "$CANCEL_LIMIT_MS" ] \
        || fail_case "cancel latency $LATENCY ms above the bound of $CANCEL_LIMIT_MS ms"
    ;;
fail:*)
    text=${expect#fail:}
    [ "$UPDATE_CODE" = 1 ] || fail_case "expected an error"
    report | grep -qF "$text" || fail_case "the report lacks [$text]"
    out | grep -qF "$text" || fail_case "the output lacks [$text]"
    ;;
*)
    fail_case "unknown expectation $expect"
    ;;
esac
# Nothing reported as done after a failure.
if [ "$UPDATE_CODE" != 0 ]; then
    ! report | grep -qF "$SUCCESS" || fail_case "success reported in a run that failed"
    ! out | grep -qF "$SUCCESS" || fail_case "success printed in a run that failed"
fi
write_result
echo "$CASE: expected $expect, got $GOT, ${SECONDS_TAKEN} s${LATENCY:+, cancel latency $LATENCY ms}," \
    "peak $PEAK_MB MB"
