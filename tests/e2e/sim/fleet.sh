# kviron-sim --fleet: a mixed fleet from one small file prints an inventory row per device (the
# right channel, a port or terminal of its own, its group and deadline), each device answers as
# itself (version, serial number) behind the shared listeners, the real updater updates a web and
# a RawTCP device from their rows, the transcript names the device on every line, and a file at
# fault is refused naming the device and what is wrong.
#   bash fleet.sh BUILD_DIR CASE
. "$(dirname "$0")/../http/harness.sh"

# The fleet file holds the devices' password: the case's own input to the simulator.
SECRET_EXEMPT+=(fleet.json)

# Twenty devices of every kind.
cat > "$WORK/fleet.json" <<'JSON'
{
  "defaults": {"credentials": [{"login": "service", "password": "служба"},
                               {"login": "admin", "password": "секрет"}],
               "version": "12.150"},
  "devices": [
    {"name": "web", "link": "http", "count": 8, "group": "first"},
    {"name": "current", "link": "http", "version": "13.997", "group": "first"},
    {"name": "safe", "link": "https", "count": 2, "serial_number": "00ABCDEF"},
    {"name": "raw", "link": "tcp", "count": 4, "address": 7, "deadline": 600, "group": "second"},
    {"name": "gw", "link": "pgc", "count": 2, "phone": "5550100"},
    {"name": "line", "link": "serial", "count": 2, "options": ["--serial-baud", "57600"]},
    {"name": "dial", "link": "modem", "phone": "5551234", "faults": ["dial:endless"]}
  ]
}
JSON

# start_fleet FILE [ARGS...]: the fleet with a transcript, its CA in $WORK/tls; waits at most
# 10 s for READY.
start_fleet() {
    local file=$1
    shift
    "$SIM" --fleet "$file" --transcript "$WORK/transcript.jsonl" --tls-dir "$WORK/tls" \
        --exit-after-seconds 200 "$@" > "$WORK/sim.out" 2> "$WORK/sim.err" &
    SIM_PID=$!
    for _ in $(seq 100); do
        grep -qx READY "$WORK/sim.out" && return 0
        kill -0 "$SIM_PID" 2> /dev/null || fail "kviron-sim --fleet ended at start"
        sleep 0.1
    done
    fail "kviron-sim --fleet not READY within 10 s"
}

# column NAME N: column N (from 1) of the device's inventory row.
column() {
    awk -F';' -v name="$1" -v n="$2" '$1 == name { print $n }' "$WORK/sim.out"
}

case $CASE in
rows)
    start_fleet "$WORK/fleet.json"
    "$PYTHON" - "$WORK" <<'PY' || fail "the inventory or the devices behind it"
import base64, json, os, ssl, sys, urllib.request
work = sys.argv[1]
lines = open(os.path.join(work, "sim.out"), encoding="utf-8").read().splitlines()
problems = []
def check(ok, what):
    if not ok:
        problems.append(what)
check(lines[0] == "name;channel;address;port;modbus;phone;baud;proxy;group;deadline", "header")
check(lines[-1] == "READY", "READY last")
rows = [line.split(";") for line in lines[1:-1]]
check(all(len(r) == 10 for r in rows), "ten columns in every row")
names = [r[0] for r in rows]
expected = (["web-%d" % i for i in range(1, 9)] + ["current", "safe-1", "safe-2"] +
            ["raw-%d" % i for i in range(1, 5)] + ["gw-1", "gw-2", "line-1", "line-2", "dial"])
check(names == expected, "names %s" % names)
row = {r[0]: r for r in rows}
ports, terminals = [], []
for name, r in row.items():
    kind = name.split("-")[0]
    channel, address, port, modbus, phone, baud, proxy, group, deadline = r[1:]
    check(port == "" and proxy == "", name + ": no port or proxy column")
    if kind in ("web", "current", "safe"):
        check(channel == ("HTTPS" if kind == "safe" else "HTTP"), name + ": channel " + channel)
        check(address.startswith("127.0.0.1:") and modbus == "" and phone == "", name)
        ports.append(address)
    elif kind in ("raw", "gw"):
        check(channel == ("PGC Client" if kind == "gw" else "RawTCP Client"), name + ": channel")
        check(address.startswith("127.0.0.1:"), name + ": address " + address)
        ports.append(address)
        check(modbus == ("7" if kind == "raw" else "1"), name + ": modbus " + modbus)
    elif kind == "line":
        check(channel.startswith("/dev/pts/") and os.path.exists(channel), name + ": " + channel)
        check(modbus == "1" and baud == "57600", name + ": modbus and baud")
        terminals.append(channel)
    else:
        check(channel == "Модем" and os.path.exists(address) and phone == "5551234", name)
        terminals.append(address)
check(row["gw-1"][5] == "5550100" and row["gw-2"][5] == "5550101", "PGC phones numbered")
check([row["raw-%d" % i][10 - 1] for i in range(1, 5)] == ["600"] * 4, "deadlines")
check(all(row[n][8] == "first" for n in expected[:9]) and row["raw-3"][8] == "second" and
      row["safe-1"][8] == "", "groups")
check(len(set(ports)) == len(ports) == 17, "a port of its own for every listening device")
check(len(set(terminals)) == len(terminals) == 3, "a terminal of its own for every line")

# Each web device answers as itself: its version and serial number, over its own port.
context = ssl.create_default_context(cafile=os.path.join(work, "tls", "ca.pem"))
auth = "Basic " + base64.b64encode("admin:секрет".encode("cp1251")).decode()
def ask(name, request):
    scheme = "https" if row[name][1] == "HTTPS" else "http"
    address = row[name][2].replace("127.0.0.1", "localhost") if scheme == "https" else row[name][2]
    q = urllib.request.Request("%s://%s/crq?req=%s" % (scheme, address, request),
                               headers={"Authorization": auth})
    with urllib.request.urlopen(q, timeout=10, context=context if scheme == "https" else None) as a:
        return a.read().decode("cp1251").split()[:2]
serials = {"web-%d" % i: "0010000%d" % i for i in range(1, 9)}
serials.update({"current": "00100009", "safe-1": "00ABCDEF", "safe-2": "00ABCDF0"})
for name, serial in serials.items():
    version = ["13", "997"] if name == "current" else ["12", "150"]
    check(ask(name, "version") == version, name + ": version")
    check(ask(name, "ident") == [serial], name + ": serial number")

# The transcript names the device on every line; each one opened its own link.
transcript = [json.loads(l) for l in open(os.path.join(work, "transcript.jsonl"), encoding="utf-8")]
check(all("device" in l for l in transcript), "a device field on every line")
for l in transcript:
    if l.get("event") == "listen":
        check(row[l["device"]][2] == "127.0.0.1:%d" % l["port"], l["device"] + ": listen port")
asked = sorted({l["device"] for l in transcript if "method" in l})
check(asked == sorted(serials), "requests logged by the devices asked: %s" % asked)
for p in problems:
    print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
    stop_sim
    ;;
update)
    start_fleet "$WORK/fleet.json"
    provision '{"auto": {"login": "admin", "password": "секрет"},
                "table": [{"login": "service", "password": "служба"}]}'
    run_update - --channel HTTP --address "$(column web-3 3)"
    expect_code 0
    expect_grep "$SUCCESS" "$WORK/report.txt" "the HTTP device's report"
    run_update - --channel "$(column raw-2 2)" --address "$(column raw-2 3)" \
        --modbus "$(column raw-2 5)"
    expect_code 0
    expect_grep "$SUCCESS" "$WORK/report.txt" "the RawTCP device's report"
    stop_sim
    "$PYTHON" - "$WORK/transcript.jsonl" <<'PY' || fail "the transcript of the fleet"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
problems = []
if not all("device" in l for l in lines):
    problems.append("a line without a device field")
# Only the two updated devices were asked anything, and each of them received its package.
asked = {l["device"] for l in lines if "method" in l or "function" in l}
if asked != {"web-3", "raw-2"}:
    problems.append("asked: %s" % sorted(asked))
puts = [l for l in lines if l.get("method") == "PUT"]
if not puts or any(l["device"] != "web-3" for l in puts):
    problems.append("the PUT requests belong to web-3 only")
summary = {l["device"]: l for l in lines if l.get("event") == "summary"}
if len(summary) != 20:
    problems.append("%d summaries" % len(summary))
for name, s in summary.items():
    updated = name in ("web-3", "raw-2")
    version = "13.997" if updated or name == "current" else "12.150"
    if s["version"] != version or bool(s["files"]) != updated:
        problems.append("%s: version %s, %d files" % (name, s["version"], len(s["files"])))
for p in problems:
    print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
    ;;
bad_files)
    # Each file at fault is refused at start (exit code 2, nothing READY) with the device and
    # what is wrong.
    while IFS='|' read -r devices message; do
        printf '{"devices": %s}' "$devices" > "$WORK/bad.json"
        set +e
        timeout 10 "$SIM" --fleet "$WORK/bad.json" > "$WORK/bad.out" 2> "$WORK/bad.err"
        code=$?
        set -e
        expect_eq "$code" 2 "exit code for $devices"
        grep -qF -- "$message" "$WORK/bad.err" || fail "no [$message] for $devices: $(cat "$WORK/bad.err")"
        ! grep -q READY "$WORK/bad.out" || fail "READY for $devices"
    done <<'TABLE'
[]|нужен непустой список devices
[{"name": "a", "link": "http", "count": 2}, {"name": "a-1", "link": "tcp"}]|устройство a-1: имя a-1 уже есть в парке
[{"name": "x", "link": "ftp"}]|устройство x: неизвестная связь link "ftp"
[{"name": "x", "link": "http", "faults": ["dial:endless"]}]|устройство x: сбой --fault dial:endless не имеет смысла
[{"name": "x", "link": "http", "options": ["--tcp-listen", "0"]}]|устройство x: параметр --tcp-listen не задаётся в options
[{"name": "x", "link": "serial", "port": 5000}]|устройство x: port бывает только у связей с портом
[{"name": "x", "link": "http", "colour": "red"}]|устройство x: профиль: неизвестный ключ colour
[{"name": "a;b", "link": "http"}]|устройство 1: имя "a;b" не годится
[{"name": "x", "link": "modem", "phone": "abc", "count": 2}]|устройство x: телефон "abc" должен кончаться цифрами
[{"name": "x", "link": "tcp", "port": 65535, "count": 2}]|устройство x: порты с 65535 для 2 устройств выходят за 65535
TABLE
    set +e
    timeout 10 "$SIM" --fleet "$WORK/fleet.json" --http 0 > "$WORK/bad.out" 2> "$WORK/bad.err"
    code=$?
    set -e
    expect_eq "$code" 2 "exit code of --fleet with --http"
    expect_grep "--fleet не сочетается с --http" "$WORK/bad.err" "--fleet with --http"
    ;;
*)
    fail "unknown case $CASE"
    ;;
esac
