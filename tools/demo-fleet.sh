#!/usr/bin/env bash
# The fleet demo of `./run demo fleet`: one kviron-sim serves about 50 simulated devices over
# HTTP, HTTPS, RawTCP Client, PGC Client and two serial lines; kviron-fleet updates them all from
# the inventory the simulator prints, with the live status and the summary, then runs again with
# the same folder and shows that only the failed devices are tried again. Everything lives in a
# throw-away folder with its own settings, removed at the end.
#   demo-fleet.sh BUILD_DIR
# Exit code: 0 when both rounds ended as the demo expects (the second round's own exit code, 3:
# some devices failed, is the expected one), 1 otherwise.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
for program in kviron-update kviron-sim kviron-credentials kviron-fleet; do
    [ -x "$build/$program" ] || {
        echo "demo: $build/$program is missing; build first (./run build)" >&2
        exit 1
    }
done
python3 -c '' 2> /dev/null || {
    echo "demo: python3 is needed to write the settings and read the transcript" >&2
    exit 1
}

service_login=service
service_password='демо-служба-5190'
admin_login=admin
admin_password='демо-админ-7263'

work=$(mktemp -d "${TMPDIR:-/tmp}/kviron-fleet-demo.XXXXXX")
sim_pid=
fleet_pid=
cleanup() {
    local pid
    for pid in "$fleet_pid" "$sim_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
            kill -TERM "$pid" 2> /dev/null || true
            wait "$pid" 2> /dev/null || true
        fi
    done
    local leaked=0
    if [ -d "$work" ]; then
        printf '%s\t%s\n%s\t%s\n' "$service_login" "$service_password" "$admin_login" \
            "$admin_password" > "$work/demo-secrets.txt"
        python3 "$top/tests/e2e/safety/secrets.py" check "$work" "$work/demo-secrets.txt" \
            fleet.json provision.json demo-secrets.txt >&2 || leaked=1
    fi
    rm -rf "$work"
    if [ "$leaked" = 1 ]; then
        echo "A demo password was found in clear text (above)" >&2
        exit 1
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work/config/Norvik-E" "$work/runtime" "$work/home"
chmod 700 "$work/config" "$work/config/Norvik-E" "$work/runtime" "$work/home"
settings=$work/config/Norvik-E/VodeVadiva4000.json
in_demo=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
    XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home")

fail() {
    echo "demo: $*" >&2
    for f in sim.err credentials.out; do
        [ -s "$work/$f" ] && { echo "--- $f:" >&2; cat "$work/$f" >&2; }
    done
    exit 1
}

# The simulated fleet: most devices run 12.150 and take the update; some already run the
# release's 13.997; "mute" answers nothing (its row gives it 20 s); "old" runs 4.200, which a
# firmware package refuses. The serial line "line-a" is also reached by a second inventory row.
(
    umask 077
    python3 - "$work/fleet.json" "$admin_login" "$admin_password" "$service_login" \
        "$service_password" << 'EOF'
import json, sys
path, admin, admin_password, service, service_password = sys.argv[1:6]
fleet = {
    "defaults": {"version": "12.150",
                 "credentials": [{"login": admin, "password": admin_password},
                                 {"login": service, "password": service_password}]},
    "devices": [
        {"name": "web", "link": "http", "count": 16},
        {"name": "secure", "link": "https", "count": 10},
        {"name": "current", "link": "https", "count": 4, "version": "13.997"},
        {"name": "raw", "link": "tcp", "count": 8, "address": 1},
        {"name": "gw", "link": "pgc", "count": 6, "address": 1},
        {"name": "line-a", "link": "serial", "address": 1, "options": ["--serial-baud", "115200"]},
        {"name": "line-b", "link": "serial", "address": 1, "options": ["--serial-baud", "115200"]},
        {"name": "mute", "link": "http", "faults": ["connect:silent:always"], "deadline": 20},
        {"name": "old", "link": "http", "version": "4.200"},
    ],
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(fleet, f, ensure_ascii=False)
EOF
)

echo "== Demo: a fleet rollout over about 50 simulated КВИРОН-7 devices"
echo "Throw-away folder: $work (removed at the end)"
"${in_demo[@]}" "$build/kviron-sim" --fleet "$work/fleet.json" --transcript "$work/transcript.jsonl" \
    --tls-dir "$work/tls" --exit-after-seconds 600 > "$work/sim.out" 2> "$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
    grep -q '^READY$' "$work/sim.out" 2> /dev/null && break
    kill -0 "$sim_pid" 2> /dev/null || fail "kviron-sim ended at start"
    sleep 0.1
done
grep -q '^READY$' "$work/sim.out" || fail "kviron-sim did not get ready within 10 s"
ca_file=$(sed -n 's/^CA //p' "$work/sim.err" | head -n 1)
[ -f "$ca_file" ] || fail "kviron-sim printed no CA file"

# The inventory: the rows the simulator printed, and one more row on line-a's serial port.
sed '/^READY$/d' "$work/sim.out" > "$work/inventory.csv"
awk -F';' '$1 == "line-a" { $1 = "line-a-second"; print }' OFS=';' "$work/inventory.csv" \
    >> "$work/inventory.csv"
devices=$(($(wc -l < "$work/inventory.csv") - 1))
echo "Inventory: $devices rows printed by kviron-sim --fleet (inventory.csv); line-a's serial"
echo "port is named by two rows, which therefore never run at the same time"
sed -n '1,4p' "$work/inventory.csv" | sed 's/^/  /'
echo "  …"
grep -E '^(line-|mute|old)' "$work/inventory.csv" | sed 's/^/  /'

# The installation's provisioning, as for a single unattended run: the administrator's pair,
# the table's first set and the CA to trust; the provisioning file lives only for the import.
(
    umask 077
    python3 - "$work/provision.json" "$admin_login" "$admin_password" "$service_login" \
        "$service_password" "$ca_file" << 'EOF'
import json, sys
path, admin, admin_password, service, service_password, ca_file = sys.argv[1:7]
provision = {"auto": {"login": admin, "password": admin_password},
             "table": [{"login": service, "password": service_password}],
             "ca_file": ca_file}
with open(path, "w", encoding="utf-8") as f:
    json.dump(provision, f, ensure_ascii=False)
EOF
)
"${in_demo[@]}" "$build/kviron-credentials" --settings "$settings" --import "$work/provision.json" \
    > "$work/credentials.out" 2>&1 || fail "kviron-credentials --import failed"
rm -f "$work/provision.json"
echo "Provisioned with kviron-credentials (passwords sealed in the settings)"

# run_fleet ROUND: one round of kviron-fleet over the inventory into the same folder; its exit
# code in $code. Its status block goes to this terminal when there is one.
run_fleet() {
    echo
    echo "== Round $1: \$ kviron-fleet inventory.csv --out rollout --jobs 8"
    set +e
    (cd "$work" && "${in_demo[@]}" "$build/kviron-fleet" inventory.csv --out rollout --jobs 8) &
    fleet_pid=$!
    wait "$fleet_pid"
    code=$?
    fleet_pid=
    set -e
    echo "== kviron-fleet's exit code: $code"
}

run_fleet 1
first=$code
started_first=$(grep -c '"event":"started"' "$work/rollout/journal.jsonl" || true)

run_fleet 2
second=$code

echo
echo "== What the second round started again (from rollout/journal.jsonl)"
python3 - "$work/rollout/journal.jsonl" "$started_first" << 'EOF'
import json, sys
path, first = sys.argv[1], int(sys.argv[2])
started = []
with open(path, encoding="utf-8") as f:
    for line in f:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e.get("event") == "started":
            started.append(e.get("name"))
again = started[first:]
print(f"  round 1 started {first} devices, round 2 started {len(again)}: {', '.join(again) or '(none)'}")
EOF

echo
echo "== What the devices received (kviron-sim transcript)"
python3 - "$work/transcript.jsonl" << 'EOF'
import json, sys
uploads, writes = {}, {}
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        device = e.get("device")
        if not device:
            continue
        if e.get("method") == "PUT" or e.get("function") in ("file_header", "file_header_md5"):
            uploads[device] = uploads.get(device, 0) + 1
received = sorted(uploads)
print(f"  devices that received a package: {len(received)}")
twice = [d for d in received if uploads[d] > 1]
print(f"  received it more than once: {', '.join(twice) if twice else '(none)'}")
untouched = [d for d in ("current-1", "current-2", "current-3", "current-4", "old", "mute")
             if d not in uploads]
print(f"  nothing written to: {', '.join(untouched)}")
EOF

# The rollout report outlives the throw-away folder: it is the one file of the demo to keep.
report=$build/fleet-demo-report.html
echo
echo "== The rollout report: \$ kviron-fleet report rollout --out $report"
"$build/kviron-fleet" report "$work/rollout" --out "$report" > /dev/null 2> "$work/report.err" ||
    { cat "$work/report.err" >&2; fail "kviron-fleet report failed"; }
echo "  one HTML file, no script and nothing fetched; open it in a browser: file://$report"

kill -TERM "$sim_pid" 2> /dev/null || true
wait "$sim_pid" 2> /dev/null || true
sim_pid=

# Both rounds end with 3 (some devices failed: mute and old); anything else is not the demo.
if [ "$first" = 3 ] && [ "$second" = 3 ]; then
    exit 0
fi
echo "demo: expected exit code 3 from both rounds (mute and old fail), got $first and $second" >&2
exit 1
