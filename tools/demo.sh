#!/usr/bin/env bash
# The demo of a built tree: an unattended update of a simulated КВИРОН-7 12.150, as a new user
# would run it, over HTTPS or the named packet link.
#   bash tools/demo.sh [BUILD_DIR] [LINK]  (BUILD_DIR: build/ by default; LINK: https (default),
#                                           rawtcp-client, rawtcp-server, pgc-client, pgc-server,
#                                           com, modem)
# Everything happens in a throw-away folder (removed at the end): the settings, the runtime folder
# and the home of the programs started here point into it, so the user's own settings are never
# touched. The simulator listens on 127.0.0.1 and pseudo-terminals only and is stopped on every
# path. Prints the report file, the exit code, the device's summary (over the modem also the dial
# and the hang-up) and the end of the session log; exits with the updater's exit code.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/sim-start.sh"
build=$(cd "${1:-$top/build}" && pwd)
link=${2:-https}
case $link in
https | rawtcp-client | rawtcp-server | pgc-client | pgc-server | com | modem) ;;
*)
    echo "demo: unknown link \"$link\" (https, rawtcp-client, rawtcp-server, pgc-client," \
        "pgc-server, com, modem)" >&2
    exit 2
    ;;
esac
# The device's number behind the PGC gateway and the modem; the speed of the serial lines.
phone=1001
baud=115200
for program in kviron-update kviron-sim kviron-credentials; do
    [ -x "$build/$program" ] || {
        echo "demo: $build/$program is missing; build first (./run build)" >&2
        exit 1
    }
done
python3 -c '' 2> /dev/null || {
    echo "demo: python3 is needed to write the settings and read the transcript" >&2
    exit 1
}

# Demo values for the simulated device only (no installation uses them); never printed. The
# device accepts the first table set for the version request and the administrator's pair for
# everything after it.
service_login=service
service_password='демо-служба-5190'
admin_login=admin
admin_password='демо-админ-7263'

work=$(mktemp -d "${TMPDIR:-/tmp}/kviron-demo.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2> /dev/null; then
        kill -TERM "$sim_pid" 2> /dev/null || true
        wait "$sim_pid" 2> /dev/null || true
    fi
    # No demo password may be left in clear text in any file the demo's programs wrote (log,
    # report, outputs, the device's transcript, settings); the provisioning input and the list
    # of the passwords looked for (both in the private work folder) are exempt.
    local secrets_check leaked=0
    secrets_check="$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/safety/secrets.py"
    if [ -f "$secrets_check" ] && [ -d "$work" ]; then
        printf '%s\t%s\n%s\t%s\n' "$service_login" "$service_password" "$admin_login" \
            "$admin_password" > "$work/demo-secrets.txt"
        python3 "$secrets_check" check "$work" "$work/demo-secrets.txt" provision.json \
            demo-secrets.txt >&2 || leaked=1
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

# The environment of the programs started here: nothing of the user's own.
mkdir -p "$work/config/Norvik-E" "$work/runtime" "$work/home"
chmod 700 "$work/config" "$work/config/Norvik-E" "$work/runtime" "$work/home"
settings=$work/config/Norvik-E/VodeVadiva4000.json
in_demo=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
    XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home")

fail() {
    echo "demo: $*" >&2
    for f in sim.err credentials.out update.out; do
        [ -s "$work/$f" ] && { echo "--- $f:" >&2; cat "$work/$f" >&2; }
    done
    exit 1
}

# printed KEY: the value of the simulator's line "KEY VALUE".
printed() {
    awk -v key="$1" '$1 == key { print $2 }' "$work/sim.out"
}

# A loopback port nobody listens on now, for the updater's own server.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The device's link, and the updater's link options for this run.
declare -A titles=([https]=HTTPS [rawtcp-client]="RawTCP Client" [rawtcp-server]="RawTCP Server"
    [pgc-client]="PGC Client" [pgc-server]="PGC Server" [com]="a serial line"
    [modem]="a modem line")
channel=${titles[$link]}
sim_link=()
run_link=()
# The simulator ends by itself a second after the restart, once the link is quiet. Over the modem
# the updater hangs up after the restart (a pause, +++, a pause, ATH0): that simulator runs on
# until the updater has ended and is stopped then.
sim_end=(--exit-after-restart)
case $link in
https) sim_link=(--https 0 --tls-dir "$work/tls") ;;
rawtcp-client) sim_link=(--tcp-listen 0) ;;
pgc-client) sim_link=(--pgc-listen 0 --phone "$phone") ;;
com) sim_link=(--serial-pty --serial-baud "$baud") ;;
modem)
    sim_link=(--modem-pty --phone "$phone" --serial-baud "$baud")
    sim_end=()
    ;;
rawtcp-server | pgc-server)
    port=$(free_port)
    option=--tcp-connect
    [ "$link" = pgc-server ] && option=--pgc-connect
    sim_link=("$option" "127.0.0.1:$port" --phone "$phone")
    ;;
esac

echo "== Demo: an unattended update of a simulated КВИРОН-7 12.150 over $channel"
echo "Throw-away folder: $work (removed at the end)"

# The device: a 12.150 on loopback (over HTTPS with its own CA in the throw-away folder). Started
# through env, which becomes the simulator: sim_pid is the simulator's own process.
sim_start sim_pid "$work" "${in_demo[@]}" "$build/kviron-sim" "${sim_link[@]}" --version 12.150 \
    --credential "$service_login:$service_password" --credential "$admin_login:$admin_password" \
    --transcript "$work/transcript.jsonl" "${sim_end[@]}" --exit-after-seconds 120 \
    || fail "kviron-sim $SIM_START_ERROR"
ca_file=
case $link in
https)
    address=$(printed HTTPS)
    ca_file=$(printed CA)
    [ -n "$address" ] && [ -f "$ca_file" ] || fail "kviron-sim printed no HTTPS address or CA file"
    echo "Device: kviron-sim at https://$address, CA file $ca_file"
    ;;
rawtcp-client | pgc-client)
    key=TCP
    [ "$link" = pgc-client ] && key=PGC
    address=$(printed "$key")
    [ -n "$address" ] || fail "kviron-sim printed no address"
    run_link=(--channel "$channel" --address "$address" --modbus 1)
    if [ "$link" = pgc-client ]; then
        run_link+=(--phone "$phone")
        echo "Device: kviron-sim behind a PGC gateway at $address, number $phone"
    else
        echo "Device: kviron-sim at $address"
    fi
    ;;
com)
    line=$(printed SERIAL)
    [ -n "$line" ] || fail "kviron-sim printed no serial line"
    run_link=(--channel "$line" --baud "$baud" --modbus 1)
    echo "Device: kviron-sim on the serial line $line ($baud baud, MODBUS number 1)"
    ;;
modem)
    line=$(printed MODEM)
    [ -n "$line" ] || fail "kviron-sim printed no modem line"
    run_link=(--channel Модем)
    echo "Device: kviron-sim behind a modem on $line, number $phone"
    ;;
*)
    run_link=(--channel "$channel" --port "$port" --modbus 1)
    if [ "$link" = pgc-server ]; then
        run_link+=(--phone "$phone")
        echo "Device: kviron-sim connects to port $port and names the number $phone"
    else
        echo "Device: kviron-sim connects to port $port"
    fi
    ;;
esac

# The installation's provisioning: the administrator's pair, the table's first set and (HTTPS)
# the CA file to trust. The provisioning file lives only as long as the import.
(
    umask 077
    python3 - "$work/provision.json" "$admin_login" "$admin_password" "$service_login" \
        "$service_password" "$ca_file" << 'EOF'
import json, sys
path, admin, admin_password, service, service_password, ca_file = sys.argv[1:7]
provision = {"auto": {"login": admin, "password": admin_password},
             "table": [{"login": service, "password": service_password}]}
if ca_file:
    provision["ca_file"] = ca_file
with open(path, "w", encoding="utf-8") as f:
    json.dump(provision, f, ensure_ascii=False)
EOF
)
"${in_demo[@]}" "$build/kviron-credentials" --settings "$settings" --import "$work/provision.json" \
    > "$work/credentials.out" 2>&1 || fail "kviron-credentials --import failed"
rm -f "$work/provision.json"
provisioned="administrator \"$admin_login\", table set 1 \"$service_login\""
[ -n "$ca_file" ] && provisioned+=", ca_file"
echo "Provisioned with kviron-credentials: $provisioned (passwords sealed)"

if [ "$link" = https ]; then
    # The entries an operator who chose HTTPS and typed the device's address would have left.
    python3 "$top/tools/window-entries.py" "$settings" HTTPS "$address" \
        || fail "could not write the window entries"
    echo "Window entries: channel HTTPS, address $address"
fi
if [ "$link" = modem ]; then
    # The modem options an operator would have confirmed in the modem options dialog: the
    # unattended run over "Модем" dials with the kept ones.
    python3 "$top/tools/window-entries.py" "$settings" --modem "$line" "$phone" "$baud" 1 \
        || fail "could not write the modem options"
    echo "Modem options: port $line, phone $phone, $baud baud, MODBUS number 1" \
        "(the dialog's other entries as by default)"
fi

echo
echo "\$ kviron-update auto:report.txt comlog ${run_link[*]}    (no display, in the throw-away folder)"
set +e
(cd "$work" && "${in_demo[@]}" timeout --foreground -k 5 120 "$build/kviron-update" auto:report.txt comlog \
    "${run_link[@]}" > "$work/update.out" 2>&1)
code=$?
set -e

# The device ends by itself a second after it applied the package; otherwise it is stopped.
if [ ${#sim_end[@]} -gt 0 ]; then
    for _ in $(seq 50); do
        kill -0 "$sim_pid" 2> /dev/null || break
        sleep 0.1
    done
fi
kill -TERM "$sim_pid" 2> /dev/null || true
wait "$sim_pid" 2> /dev/null || true
sim_pid=

case $code in
0) meaning="the update completed" ;;
1) meaning="a session failed or a refusal was shown" ;;
2) meaning="cancelled" ;;
3) meaning="nothing was done" ;;
124 | 137) meaning="stopped after 120 s" ;;
*) meaning="unexpected" ;;
esac

echo
echo "== What the updater printed (no display: its terminal lines)"
if [ -s "$work/update.out" ]; then
    sed 's/^/  /' "$work/update.out"
else
    echo "  (nothing)"
fi
echo
echo "== Report file (report.txt)"
if [ -f "$work/report.txt" ]; then
    # A failed session is restarted up to 100 times: repeated lines are shown once.
    tr -d '\r' < "$work/report.txt" | awk '
        $0 == last { repeated++; next }
        { if (repeated) print "  (the line above " repeated " more times)"; print "  " $0; last = $0; repeated = 0 }
        END { if (repeated) print "  (the line above " repeated " more times)" }'
else
    echo "  (none)"
fi
echo
echo "== Exit code: $code ($meaning)"
echo
echo "== Device (kviron-sim transcript)"
python3 - "$work/transcript.jsonl" << 'EOF' || echo "  (no transcript)"
import json, sys
from urllib.parse import parse_qs
events = []
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        line = line.strip()
        if line:
            events.append(json.loads(line))
device = [e for e in events if e.get("role") == "device"]
start = next((e for e in device if e.get("event") == "start"), {})
print(f"  version at start:      {start.get('version', '?')}")
uploads = [e for e in events if e.get("method") == "PUT"]
for e in uploads:
    name = parse_qs(e.get("query", "")).get("name", ["?"])[0]
    print(f"  package received:      {name}, {e.get('body_length')} bytes, "
          f"answer {e.get('status')}")
# Over the packet links: each file's header, then its portions.
for e in events:
    if e.get("function") in ("file_header", "file_header_md5"):
        name = e.get("fields", {}).get("name", "?")
        md5 = " with its MD5" if e.get("function") == "file_header_md5" else ""
        print(f"  file announced:        {name}{md5}")
portions = [e for e in events if e.get("function") in ("portion", "portion_sized")]
if portions:
    print(f"  portions received:     {len(portions)}")
frames = {}
for e in events:
    if "function" in e:
        frames[e.get("role", "?")] = frames.get(e.get("role", "?"), 0) + 1
for role, count in frames.items():
    print(f"  frames over the link:  {count} ({role})")
for e in device:
    if e.get("event") == "package_check":
        print(f"  signature check:       {e.get('name')}: {e.get('signature')}"
              + (f" ({e['message']})" if e.get("message") else ""))
    elif e.get("event") == "package_applied":
        print(f"  package applied:       version {e.get('version')}")
summary = next((e for e in reversed(device) if e.get("event") == "summary"), None)
if summary is None:
    print("  (no summary: the device did not stop cleanly)")
    sys.exit(0)
for file in summary.get("files", []):
    verified = f"verified by {file['verified_by']}" if file.get("verified") else "not verified"
    print(f"  stored file:           {file.get('name')}, {file.get('size')} bytes, "
          f"{verified}, uploads {file.get('uploads')}")
# A device from 12.141 on restarts into a package it applied by itself.
if summary.get("restarts") or any(e.get("event") == "package_applied" for e in device):
    print(f"  version after restart: {summary.get('version')}")
else:
    print(f"  version (no restart):  {summary.get('version')}")
EOF
if [ "$link" = modem ]; then
    echo
    echo "== Modem (the dial and the hang-up)"
    python3 - "$work/comlog.txt" "$work/transcript.jsonl" << 'EOF' \
        || echo "  (no session log or transcript)"
import json, sys
# The updater's side, from the session log: the DTR lines, and the byte lines that are text (the
# AT lines and the modem's answers; packet frames are not).
print("  updater (comlog.txt):")
with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
    for line in f:
        fields = line.rstrip("\r\n").split("\t")
        if len(fields) < 3:
            continue
        stamp, tag, text = fields[0][:12], fields[1], fields[2]
        if tag == "i" and text.startswith("DTR "):
            print(f"    {stamp}  {text}")
            continue
        if tag not in ("->", "<-"):
            continue
        try:
            data = bytes(int(b, 16) for b in text.split())
        except ValueError:
            continue
        if not data or any(b not in (13, 10) and not 32 <= b < 127 for b in data):
            continue
        lines = [l for l in data.decode("ascii").replace("\r", "\n").split("\n") if l]
        if lines:
            print(f"    {stamp}  {tag} {' / '.join(lines)}")
# The modem's side, from the simulator's transcript.
print("  modem (kviron-sim transcript):")
with open(sys.argv[2], encoding="utf-8") as f:
    for line in f:
        e = json.loads(line) if line.strip() else {}
        if e.get("role") != "modem":
            continue
        if "command" in e:
            print(f"    modem: {e['command']} -> {e.get('result', '')}")
        elif e.get("event") == "hangup":
            print(f"    modem: hang-up ({e.get('reason', '?')})")
EOF
fi
echo
echo "== Session log (comlog.txt, last 25 lines)"
if [ -f "$work/comlog.txt" ]; then
    # Frames are long lines of bytes: each line is cut to 150 characters.
    tr -d '\r' < "$work/comlog.txt" | tail -n 25 | python3 -c '
import sys
for line in sys.stdin:
    line = line.rstrip("\n")
    print("  " + (line if len(line) <= 150 else line[:150] + " …"))'
else
    echo "  (none)"
fi
exit "$code"
