#!/usr/bin/env bash
# kviron-fleet as a user runs it, with a stand-in for kviron-update that acts by the device's name
# and logs its starts and ends with their times: standin.py behind a shell line, stamped by
# kviron-stamp with a payload and version data as a release is (given with --program).
# Usage: fleet.sh BUILD_DIR CASE
set -u
build=$1
case=$2
here=$(cd "$(dirname "$0")" && pwd)
fleet=$build/kviron-fleet
work=$build/e2e-fleet/$case
rm -rf "$work"
mkdir -p "$work/log"
cd "$work" || exit 1
export FLEET_LOG=$work/log

fail() {
    echo "FAIL: $*"
    for f in stderr.txt stderr2.txt log/events.log out/journal.jsonl out/results.csv; do
        [ -f "$f" ] && { echo "--- $f"; head -c 65536 "$f"; }
    done
    exit 1
}

# stamped FILE VERSION [KIND]: the stand-in as a release of payload version VERSION ("13.997"):
# the shell line that hands over to standin.py (the shell never reads past it), then the resource
# block with one stored file (payload-VERSION.tar, its content naming the version), the update
# kind code (AUF) and the version data.
stamped() {
    printf '#!/bin/sh\nexec python3 "%s" "$@"\n' "$here/standin.py" >"$1.sh"
    printf 'payload of release %s\n' "$2" >"payload-$2.tar"
    "$build/kviron-stamp" --in "$1.sh" --out "$1" --file 1 "$2.package.tar" "payload-$2.tar" \
        --string 32767 "${3:-AUF}" --version "$2.0.0" >/dev/null || fail "kviron-stamp failed"
    chmod +x "$1"
}
stamped standin 13.997
standin=$work/standin

# inventory FILE ROW...: writes the inventory with the header "name;channel;address;port;group".
inventory() {
    local file=$1
    shift
    printf 'name;channel;address;port;group\n' >"$file"
    printf '%s\n' "$@" >>"$file"
}

# run [OPTION...]: kviron-fleet over inv.csv into out/ with the stand-in; sets $code.
run() {
    "$fleet" inv.csv --out out --program "$standin" "$@" >stdout.txt 2>stderr.txt
    code=$?
}

# wait_for TEXT COUNT: until log/events.log holds COUNT lines matching TEXT (10 s at most).
wait_for() {
    for _ in $(seq 1 200); do
        [ "$(cat log/events.log 2>/dev/null | grep -c -- "$1")" -ge "$2" ] && return 0
        sleep 0.05
    done
    fail "no $2 lines '$1' in the stand-in's log"
}

# wait_end PID: until the runner PID has ended (10 s at most); sets $code.
wait_end() {
    for _ in $(seq 1 200); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$1" 2>/dev/null && { kill -9 "$1"; fail "the runner did not end in 10 s"; }
    wait "$1"
    code=$?
}

# check PYTHON: runs the Python check with the events (name -> list of [start, end, pid, how]),
# the results rows and the journal lines as variables; a failed assert fails the case.
check() {
    python3 - "$1" <<'EOF' || fail "check failed"
import csv, json, sys
events = {}
for line in open("log/events.log", encoding="utf-8") if __import__("os").path.exists("log/events.log") else []:
    kind, name, t, extra = line.split()
    if kind == "start":
        events.setdefault(name, []).append([float(t), None, int(extra), None])
    else:
        events[name][-1][1] = float(t)
        events[name][-1][3] = extra
def rows():
    with open("out/results.csv", encoding="utf-8-sig", newline="") as f:
        return {r["name"]: r for r in csv.DictReader(f, delimiter=";")}
def journal():
    return [json.loads(l) for l in open("out/journal.jsonl", encoding="utf-8") if l.strip()]
def overlap(a, b):
    return any(x[0] < y[1] and y[0] < x[1] for x in events[a] for y in events[b])
def peak():
    points = sorted([(r[0], 1) for v in events.values() for r in v] +
                    [(r[1], -1) for v in events.values() for r in v])
    now = best = 0
    for _, d in points:
        now += d
        best = max(best, now)
    return best
exec(sys.argv[1])
EOF
}

case $case in
parallel)
    # Three jobs at most; rows on one serial port (also a modem's) and on one listening port never
    # overlap; every child gets the command line of its row in its own folder.
    inventory inv.csv 'ok-1;HTTP;h1;;' 'ok-2;HTTPS;h2;;' 'ok-3;RawTCP Client;h3;;' \
        'ok-4;PGC Client;h4;;' 'ok-s1;/dev/ttyS9;;;' 'ok-s2;/dev/ttyS9;;;' \
        'ok-m1;Модем;/dev/ttyS9;;' 'ok-p1;RawTCP Server;;4001;' 'ok-p2;PGC Server;;+4001;' \
        'ok-5;HTTP;h5;;' 'ok-6;HTTP;h6;;'
    FLEET_SLEEP=1 run --jobs 3
    [ "$code" -eq 0 ] || fail "exit code $code, expected 0"
    check '
assert len(events) == 11, events
assert all(len(v) == 1 and v[0][3] == "updated" for v in events.values()), events
assert peak() == 3, peak()
for a, b in [("ok-s1", "ok-s2"), ("ok-s1", "ok-m1"), ("ok-s2", "ok-m1"), ("ok-p1", "ok-p2")]:
    assert not overlap(a, b), (a, b)
import os
out = os.path.abspath("out")
for name in events:
    a = json.load(open(f"log/args/{name}.json", encoding="utf-8"))
    args = a["args"]
    assert a["cwd"] == f"{out}/{name}", a
    assert args[:7] == [f"auto:{out}/{name}/report.txt", "comlog", "--no-window", "--result",
                        f"{out}/{name}/result.json", "--deadline", "3600"], args
    assert args[-1] == "--skip-current" and "--check" not in args, args
    assert os.path.exists(f"out/{name}/output.txt")
m1 = json.load(open("log/args/ok-m1.json"))["args"]
assert m1[7:] == ["--channel", "Модем", "--modem-port", "/dev/ttyS9", "--skip-current"], m1
p2 = json.load(open("log/args/ok-p2.json"))["args"]
assert p2[7:] == ["--channel", "PGC Server", "--port", "+4001", "--skip-current"], p2
r = rows()
assert list(r) == ["ok-1", "ok-2", "ok-3", "ok-4", "ok-s1", "ok-s2", "ok-m1", "ok-p1", "ok-p2",
                   "ok-5", "ok-6"], list(r)
assert all(x["outcome"] == "updated" and x["version_after"] == "13.997" for x in r.values()), r
res = json.load(open("out/results.json", encoding="utf-8"))
assert res["summary"] == {"updated": 11} and res["stopped"] is None, res
'
    grep -q "ok-s1: обновлено" stderr.txt || fail "no line for ok-s1"
    grep -q "Итог (11 УСПД)" stderr.txt || fail "no summary"
    ;;
outcomes)
    # Each outcome as the journal and results record it; a second run retries only the failed
    # devices; --check surveys them all; --force updates the current one.
    inventory inv.csv 'ok-1;HTTP;h1;;' 'cur-1;HTTP;h2;;' 'fail-1;HTTP;h3;;' 'crash-1;HTTP;h4;;'
    run
    [ "$code" -eq 3 ] || fail "exit code $code, expected 3"
    check '
r = rows()
assert [r[n]["outcome"] for n in r] == ["updated", "current", "failed", "failed"], r
assert r["fail-1"]["last_error"] == "Нет связи с УСПД fail-1", r
assert r["crash-1"]["last_error"] == "файл результата result.json не записан", r
assert r["crash-1"]["exit_code"] == "137", r
assert r["cur-1"]["serial"] == "S-cur-1" and r["cur-1"]["version_before"] == "13.997", r
ended = [j for j in journal() if j["event"] == "ended"]
assert {j["name"]: j["outcome"] for j in ended} == {"ok-1": "updated", "cur-1": "current",
    "fail-1": "failed", "crash-1": "failed"}, ended
'
    grep -q "Неудачные УСПД:" stderr.txt || fail "no list of failed devices"
    grep -q "  fail-1: Нет связи с УСПД fail-1" stderr.txt || fail "no last error of fail-1"
    run
    [ "$code" -eq 3 ] || fail "second run: exit code $code, expected 3"
    grep -q "Пропущено по журналу (уже сделано): 2 УСПД; к запуску: 2" stderr.txt ||
        fail "second run: no line on the skipped devices"
    check '
assert {n: len(v) for n, v in events.items()} == {"ok-1": 1, "cur-1": 1, "fail-1": 2,
                                                  "crash-1": 2}, events
assert rows()["ok-1"]["outcome"] == "updated"
'
    run --check
    [ "$code" -eq 3 ] || fail "--check: exit code $code, expected 3"
    check '
assert all("--check" in json.load(open(f"log/args/{n}.json"))["args"] for n in events)
assert not any("--skip-current" in json.load(open(f"log/args/{n}.json"))["args"] for n in events)
r = rows()
assert [r[n]["outcome"] for n in r] == ["would_update", "current", "failed", "failed"], r
'
    rm -rf out
    inventory inv.csv 'ok-1;HTTP;h1;;' 'cur-1;HTTP;h2;;'
    run --force
    [ "$code" -eq 0 ] || fail "--force: exit code $code, expected 0"
    check '
assert rows()["cur-1"]["outcome"] == "updated", rows()
assert "--skip-current" not in json.load(open("log/args/cur-1.json"))["args"]
'
    ;;
kill9)
    # kill -9 of the runner ends its children too; a second run finishes the rest without
    # running a finished device again, and a torn journal line is skipped with a warning.
    inventory inv.csv 'ok-1;HTTP;h1;;' 'ok-2;HTTP;h2;;' 'slow-1;HTTP;h3;;' 'slow-2;HTTP;h4;;' \
        'ok-3;HTTP;h5;;' 'ok-4;HTTP;h6;;'
    "$fleet" inv.csv --out out --program "$standin" --jobs 6 >stdout.txt 2>stderr.txt &
    runner=$!
    wait_for "^end ok-" 4
    wait_for "^start slow-" 2
    sleep 0.3
    kill -9 "$runner"
    wait "$runner" 2>/dev/null
    pids=$(grep "^start slow-" log/events.log | cut -d' ' -f4)
    for _ in $(seq 1 60); do
        alive=""
        for p in $pids; do kill -0 "$p" 2>/dev/null && alive="$alive $p"; done
        [ -z "$alive" ] && break
        sleep 0.05
    done
    [ -z "$alive" ] || { kill -9 $alive; fail "children left running after kill -9:$alive"; }
    grep -q "^end slow-1 .* sigterm" log/events.log || fail "slow-1 did not get SIGTERM"
    check '
j = journal()
ended = {x["name"] for x in j if x["event"] == "ended"}
assert ended == {"ok-1", "ok-2", "ok-3", "ok-4"}, j
assert {x["name"] for x in j if x["event"] == "started"} >= {"slow-1", "slow-2"}, j
'
    printf '{"event":"ended","name":"slow-1","exit_co' >>out/journal.jsonl
    FLEET_SLOW=0.2 "$fleet" inv.csv --out out --program "$standin" --jobs 6 >stdout.txt \
        2>stderr2.txt
    code=$?
    [ "$code" -eq 0 ] || fail "second run: exit code $code, expected 0"
    grep -q "journal.jsonl:[0-9]*: строка журнала повреждена и пропущена" stderr2.txt ||
        fail "no warning on the torn journal line"
    check '
assert {n: len(v) for n, v in events.items()} == {"ok-1": 1, "ok-2": 1, "ok-3": 1, "ok-4": 1,
                                                  "slow-1": 2, "slow-2": 2}, events
assert all(r["outcome"] == "updated" for r in rows().values()), rows()
lines = open("out/journal.jsonl", encoding="utf-8").read().split("\n")
torn = [l for l in lines if l.startswith("{") and not l.endswith("}")]
assert len(torn) == 1, torn
for l in lines:
    if l and l not in torn:
        json.loads(l)
'
    ;;
sigterm)
    # SIGTERM: the running children get SIGTERM and are recorded cancelled, nothing more
    # starts, the runner exits 2.
    inventory inv.csv 'slow-1;HTTP;h1;;' 'slow-2;HTTP;h2;;' 'slow-3;HTTP;h3;;' 'ok-4;HTTP;h4;;'
    "$fleet" inv.csv --out out --program "$standin" --jobs 3 >stdout.txt 2>stderr.txt &
    runner=$!
    wait_for "^start slow-" 3
    sleep 0.3
    kill -TERM "$runner"
    wait_end "$runner"
    [ "$code" -eq 2 ] || fail "exit code $code, expected 2"
    grep -q "Получен сигнал остановки: новые запуски не начинаются, идущие (3) прерываются" \
        stderr.txt || fail "no line on the stop"
    check '
assert sorted(events) == ["slow-1", "slow-2", "slow-3"], events
assert all(v[0][3] == "sigterm" for v in events.values()), events
ended = {x["name"]: x for x in journal() if x["event"] == "ended"}
assert {n: x["outcome"] for n, x in ended.items()} == {"slow-1": "cancelled",
    "slow-2": "cancelled", "slow-3": "cancelled"}, ended
assert all(x["exit_code"] == 2 for x in ended.values()), ended
r = rows()
assert r["ok-4"]["outcome"] == "not_started" and r["ok-4"]["exit_code"] == "", r
assert json.load(open("out/results.json"))["stopped"] == "signal"
'
    ;;
canary)
    # A failed canary stops everything; a good one lets the rest go on, after it.
    inventory inv.csv 'ok-1;HTTP;h1;;' 'fail-1;HTTP;h2;;' 'ok-2;HTTP;h3;;' 'ok-3;HTTP;h4;;'
    run --canary 2 --jobs 4
    [ "$code" -eq 4 ] || fail "exit code $code, expected 4"
    grep -q "^Аварийная остановка: пробная группа (--canary 2) завершилась не полностью успешно" \
        stderr.txt || fail "no line on the canary"
    check '
assert sorted(events) == ["fail-1", "ok-1"], events
r = rows()
assert r["ok-2"]["outcome"] == "not_started" and r["ok-3"]["outcome"] == "not_started", r
assert json.load(open("out/results.json"))["stopped"] == "canary"
'
    rm -rf out log/events.log
    inventory inv.csv 'ok-1;HTTP;h1;;' 'ok-2;HTTP;h2;;' 'ok-3;HTTP;h3;;' 'ok-4;HTTP;h4;;'
    run --canary 2 --jobs 4
    [ "$code" -eq 0 ] || fail "good canary: exit code $code, expected 0"
    check '
assert len(events) == 4, events
canary_end = max(events["ok-1"][0][1], events["ok-2"][0][1])
assert events["ok-3"][0][0] >= canary_end and events["ok-4"][0][0] >= canary_end, events
'
    ;;
max_failed)
    # --max-failed stops starting new runs once the failed ones exceed the limit.
    inventory inv.csv 'ok-1;HTTP;h1;;' 'fail-1;HTTP;h2;;' 'fail-2;HTTP;h3;;' 'ok-2;HTTP;h4;;' \
        'fail-3;HTTP;h5;;' 'ok-3;HTTP;h6;;' 'ok-4;HTTP;h7;;'
    FLEET_SLEEP=0.05 run --jobs 1 --max-failed 2
    [ "$code" -eq 4 ] || fail "exit code $code, expected 4"
    grep -q "^Аварийная остановка: неудачных УСПД 3 из 5 завершённых, больше допустимого (--max-failed 2); новые запуски не начинаются$" \
        stderr.txt || fail "no line on the limit"
    check '
assert sorted(events) == ["fail-1", "fail-2", "fail-3", "ok-1", "ok-2"], events
assert json.load(open("out/results.json"))["stopped"] == "max_failed"
'
    rm -rf out log/events.log
    FLEET_SLEEP=0.05 run --jobs 1 --max-failed 50% --quiet
    [ "$code" -eq 4 ] || fail "50%: exit code $code, expected 4"
    grep -q "неудачных УСПД 2 из 3 завершённых, больше допустимого (--max-failed 50%)" \
        stderr.txt || fail "50%: no line on the limit"
    grep -q "ok-1: обновлено" stderr.txt && fail "--quiet printed a good device"
    grep -q "fail-1: ошибка" stderr.txt || fail "--quiet left out a failed device"
    check 'assert sorted(events) == ["fail-1", "fail-2", "ok-1"], events'
    ;;
groups)
    # Groups run one after the other, in the order they first appear.
    inventory inv.csv 'ok-a1;HTTP;h1;;A' 'ok-b1;HTTP;h2;;B' 'ok-a2;HTTP;h3;;A' \
        'ok-c1;HTTP;h4;;C' 'ok-b2;HTTP;h5;;B' 'ok-a3;HTTP;h6;;A'
    FLEET_SLEEP=0.3 run --jobs 4
    [ "$code" -eq 0 ] || fail "exit code $code, expected 0"
    check '
group = lambda n: n[3]
order = "abc"
for a in events:
    for b in events:
        if order.index(group(a)) < order.index(group(b)):
            assert events[a][0][1] <= events[b][0][0], (a, b, events)
'
    ;;
guard)
    # A run that outlives its deadline and ignores SIGTERM is killed by the runner's guard
    # (deadline + 15 s, SIGKILL 5 s later) and fails; the run beside it is not disturbed.
    printf 'name;channel;address;deadline\nhang-1;HTTP;h1;1\nok-1;HTTP;h2;\n' >inv.csv
    start=$(date +%s)
    run --jobs 2
    took=$(($(date +%s) - start))
    [ "$code" -eq 3 ] || fail "exit code $code, expected 3"
    [ "$took" -ge 15 ] && [ "$took" -le 40 ] || fail "took $took s"
    pid=$(grep "^start hang-1" log/events.log | cut -d' ' -f4)
    kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; fail "the hanging child is still running"; }
    check '
r = rows()
assert r["ok-1"]["outcome"] == "updated", r
assert r["hang-1"]["outcome"] == "failed" and r["hang-1"]["exit_code"] == "137", r
assert r["hang-1"]["last_error"].startswith("запуск не закончился за 1"), r
assert r["hang-1"]["last_error"].endswith(" с и остановлен"), r
args = json.load(open("log/args/hang-1.json"))["args"]
assert args[5:7] == ["--deadline", "1"], args
'
    ;;
inventory)
    # A bad inventory: every fault at once with its line, nothing started, exit 1, and no
    # password repeated.
    printf 'name;channel;address;proxy\n# comment\nok-1;HTTP;;\nok-1;FTP;h;\nok-2;HTTP;h;user:hunter2@proxy:3128\nok-3;HTTP;h;;x\n' \
        >inv.csv
    run
    [ "$code" -eq 1 ] || fail "exit code $code, expected 1"
    cat >expected.txt <<'EOF'
inv.csv:3: для канала HTTP нужен адрес (столбец address)
inv.csv:4: имя "ok-1" уже есть в строке 3
inv.csv:4: столбец channel: "FTP" не называет тип канала; допустимы HTTP, HTTPS, Модем, порт (например, /dev/ttyUSB0), RawTCP Server, RawTCP Client, PGC Server, PGC Client
inv.csv:5: столбец proxy: пароль в списке не допускается; пароль прокси берётся из KVIRON_PROXY_PASSWORD или KVIRON_PROXY_PASSWORD_FILE
inv.csv:6: полей 5, а столбцов 4
Список не принят (ошибок: 5); ничего не запущено
EOF
    diff expected.txt stderr.txt || fail "faults differ"
    [ -e out ] && fail "the run's folder was created"
    [ -e log/events.log ] && fail "a child was started"
    grep -rq hunter2 stderr.txt stdout.txt && fail "the password was repeated"
    "$fleet" inv.csv >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "no --out: exit code, expected 1"
    grep -q "^Не указана папка прогона (--out ПАПКА)$" stderr.txt || fail "no usage error"
    "$fleet" --help >stdout.txt 2>stderr.txt || fail "--help failed"
    grep -q "^  4  аварийная остановка" stdout.txt || fail "--help lists no exit codes"
    grep -q "^  5  ошибка записи" stdout.txt || fail "--help lists no exit code 5"
    grep -q "^  --clear-stop " stdout.txt || fail "--help lists no --clear-stop"
    ;;
relay)
    # --relay runs only its rows (the whole inventory is still checked), their results carry the
    # start and end of each run, and a second run keeps the times of the run that did the work.
    printf 'name;channel;address;relay\nok-1;HTTP;h1;r1\nok-2;HTTP;h2;r2\nok-3;HTTP;h3;\nfail-4;HTTP;h4;r1\n' \
        >inv.csv
    run --relay r1
    [ "$code" -eq 3 ] || fail "exit code $code, expected 3"
    grep -q '^Узел "r1": УСПД 2 из 4 в списке$' stderr.txt || fail "no line naming the relay"
    check '
import re
assert sorted(events) == ["fail-4", "ok-1"], events
r = rows()
assert list(r) == ["ok-1", "fail-4"] and r["ok-1"]["relay"] == "r1", r
iso = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
j = journal()
for name, row in r.items():
    assert iso.match(row["started"]) and iso.match(row["ended"]), row
    assert row["started"] <= row["ended"], row
    start = [x for x in j if x["event"] == "started" and x["name"] == name][0]
    end = [x for x in j if x["event"] == "ended" and x["name"] == name][0]
    assert (row["started"], row["ended"]) == (start["time"], end["time"]), (row, start, end)
res = json.load(open("out/results.json", encoding="utf-8"))
assert [d["name"] for d in res["devices"]] == ["ok-1", "fail-4"], res
d = res["devices"][0]
assert list(d)[:4] == ["name", "channel", "address", "relay"], d
assert list(d)[-2:] == ["started", "ended"] and d["started"] == r["ok-1"]["started"], d
'
    cp out/results.csv first.csv
    sleep 1.1
    run --relay r1
    [ "$code" -eq 3 ] || fail "second run: exit code $code, expected 3"
    check '
with open("first.csv", encoding="utf-8-sig", newline="") as f:
    first = {x["name"]: x for x in csv.DictReader(f, delimiter=";")}
r = rows()
assert len(events["ok-1"]) == 1 and len(events["fail-4"]) == 2, events
times = lambda x: (x["started"], x["ended"])
assert times(r["ok-1"]) == times(first["ok-1"]), (r, first)
assert r["fail-4"]["started"] > first["fail-4"]["started"], (r, first)
'
    "$fleet" inv.csv --out out9 --program "$standin" --relay r9 >stdout.txt 2>stderr.txt
    code=$?
    [ "$code" -eq 0 ] || fail "no rows: exit code $code, expected 0"
    grep -q '^Для узла "r9" в списке нет УСПД$' stderr.txt || fail "no line on the empty share"
    python3 -c '
import json
r = json.load(open("out9/results.json"))
assert r["devices"] == [] and r["summary"] == {}, r' || fail "no empty results"
    printf 'name;channel;address\nok-1;HTTP;h1\n' >plain.csv
    "$fleet" plain.csv --out out10 --program "$standin" --relay r1 >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "--relay without the column: exit code, expected 1"
    grep -q "^Параметр --relay: в списке plain.csv нет столбца relay$" stderr.txt ||
        fail "no usage error on the missing column"
    printf 'name;channel;address;relay\nok-1;HTTP;h1;r1\nok-2;HTTP;h2;r/2\n' >bad.csv
    "$fleet" bad.csv --out out11 --program "$standin" --relay r1 >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "a bad relay in another share: exit code, expected 1"
    grep -q "^bad.csv:3: столбец relay: в имени узла \"r/2\" недопустимый символ '/'$" \
        stderr.txt || fail "no fault on the bad relay"
    if [ -e out10 ] || [ -e out11 ]; then fail "a refused run created its folder"; fi
    ;;
merge)
    # Two relays' shares, a run without a relay column (its folder names the relay), a copy of
    # one share (duplicates) and a device run twice with different results (a conflict).
    mkdir fetched again
    printf 'name;channel;address;relay\nok-1;HTTP;h1;r1\nfail-2;HTTP;h2;r1\nok-3;HTTP;h3;r2\n' \
        >inv.csv
    for relay in r1 r2; do
        "$fleet" inv.csv --out fetched/$relay --program "$standin" --relay $relay \
            >stdout.txt 2>>runs.txt
    done
    printf 'name,channel,address\nok-4,HTTP,h4\nfail-2,HTTP,h2\n' >r3.csv
    "$fleet" r3.csv --out fetched/r3 --program "$standin" >stdout.txt 2>>runs.txt
    cp -r fetched/r1 again/r1-again
    "$fleet" merge fetched/r1 fetched/r2 fetched/r3 again/r1-again --out merged >stdout.txt \
        2>stderr.txt
    code=$?
    [ "$code" -eq 3 ] || fail "merge: exit code $code, expected 3"
    grep -q '^УСПД "fail-2": разные записи в fetched/r1 (узел r1) и fetched/r3 (узел r3) — оставлены обе; различаются: ' \
        stderr.txt || fail "no line on the conflict"
    grep -q '^УСПД "ok-1": одинаковые записи в fetched/r1 и again/r1-again — учтена одна$' \
        stderr.txt || fail "no line on the duplicate"
    python3 - <<'PY' || fail "merged results"
import csv, json
m = json.load(open("merged/results.json", encoding="utf-8"))
assert [(d["name"], d["relay"]) for d in m["devices"]] == [("ok-1", "r1"), ("fail-2", "r1"),
    ("ok-3", "r2"), ("ok-4", "r3"), ("fail-2", "r3")], m["devices"]
assert sorted(m["relays"]) == ["r1", "r1-again", "r2", "r3"], m["relays"]
assert m["relays"]["r3"]["source"] == "fetched/r3", m["relays"]
assert m["relays"]["r3"]["summary"] == {"failed": 1, "updated": 1}, m["relays"]
assert m["summary"] == {"failed": 2, "updated": 3}, m["summary"]
assert [d["name"] for d in m["duplicates"]] == ["ok-1", "fail-2"], m["duplicates"]
assert [(c["name"], c["relays"]) for c in m["conflicts"]] == [("fail-2", ["r1", "r3"])], m
assert all(d["started"] and d["ended"] for d in m["devices"]), m["devices"]
with open("merged/results.csv", encoding="utf-8", newline="") as f:
    text = f.read()
assert not text.startswith("\ufeff"), text[:20]
r = list(csv.DictReader(text.splitlines(), delimiter=";"))
assert list(r[0])[:5] == ["name", "channel", "address", "relay", "outcome"], list(r[0])
assert list(r[0])[-2:] == ["started", "ended"], list(r[0])
assert [x["relay"] for x in r] == ["r1", "r1", "r2", "r3", "r3"], r
PY
    "$fleet" merge fetched/r1 fetched/r2 --out merged2 >stdout.txt 2>stderr.txt
    [ $? -eq 0 ] || fail "merge without conflicts: exit code, expected 0"
    # Inputs that cannot be merged: nothing written, exit 1.
    mkdir -p bad/torn bad/big
    head -c 100 fetched/r1/results.json >bad/torn/results.json
    truncate -s 65M bad/big/results.json
    for input in bad/torn bad/big bad/missing; do
        "$fleet" merge fetched/r1 "$input" --out merged3 >stdout.txt 2>stderr.txt
        [ $? -eq 1 ] || fail "$input: exit code, expected 1"
        grep -q "$input/results.json.*; ничего не записано$" stderr.txt ||
            fail "$input: no error naming the file"
        [ -e merged3 ] && fail "$input: the output was written"
    done
    "$fleet" merge bad/big --out merged3 >stdout.txt 2>stderr.txt
    grep -q "файл больше 64 МиБ" stderr.txt || fail "no error on the size"
    "$fleet" merge fetched/r1 fetched/r2 --out fetched/r2/ >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "output equal to an input: exit code, expected 1"
    grep -q "^Папка итога fetched/r2/ совпадает со сводимой папкой fetched/r2$" stderr.txt ||
        fail "no error on the output folder"
    "$fleet" merge --out merged3 >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "no folders: exit code, expected 1"
    "$fleet" merge --help >stdout.txt 2>stderr.txt || fail "merge --help failed"
    grep -q "^  3  итог записан, но есть конфликты или узлы без результатов$" stdout.txt ||
        fail "merge --help: no exit codes"
    ;;
relays)
    # The check before a rollout across relays, as the playbook runs it: its exit code and lines;
    # a FIFO in the inventory's place is refused at once.
    printf 'name;channel;address;relay\nok-1;HTTP;h1;r1\nok-2;HTTP;h2;r2\nok-3;HTTP;h3;\n' >inv.csv
    timeout 10 "$fleet" relays inv.csv --hosts r1,r2 >stdout.txt 2>stderr.txt
    code=$?
    [ "$code" -eq 1 ] || fail "a row without relay: exit code $code, expected 1"
    printf 'inv.csv:4: УСПД "ok-3": столбец relay пуст\nСтроки без узла: 1; ничего не запущено\n' |
        cmp -s - stderr.txt || fail "a row without relay: not the expected lines"
    [ -s stdout.txt ] && fail "a row without relay: counts printed"
    sed -i 's/h3;$/h3;r1/' inv.csv
    timeout 10 "$fleet" relays inv.csv --hosts r1 --hosts r2,r3 >stdout.txt 2>stderr.txt
    code=$?
    [ "$code" -eq 0 ] || fail "every row has a host: exit code $code, expected 0"
    printf 'Узел "r1": УСПД 2\nУзел "r2": УСПД 1\nУзел "r3": УСПД нет\nВсего УСПД: 3, узлов: 3\n' |
        cmp -s - stdout.txt || fail "every row has a host: not the expected counts"
    timeout 10 "$fleet" relays inv.csv --hosts r1 >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "a relay not among the hosts: exit code, expected 1"
    grep -qx 'inv.csv:3: УСПД "ok-2": узел "r2" не входит в число узлов (r1)' stderr.txt ||
        fail "no line on the relay outside the hosts"
    printf 'name;channel\nbad;Голубь\n' >bad.csv
    timeout 10 "$fleet" relays bad.csv --hosts r1 >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "a bad inventory: exit code, expected 1"
    grep -q '^bad.csv:2: ' stderr.txt || fail "a bad inventory: no FILE:LINE fault"
    grep -qx 'Список не принят (ошибок: 1); ничего не запущено' stderr.txt ||
        fail "a bad inventory: not told as the runner tells it"
    mkfifo fifo.csv
    timeout 10 "$fleet" relays fifo.csv --hosts r1 >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "a FIFO as inventory: exit code, expected 1"
    grep -q 'fifo.csv: не обычный файл' stderr.txt || fail "a FIFO as inventory: not told"
    ;;
merge_missing)
    # A relay whose results were not fetched, and runs of different releases.
    printf 'name;channel;address;relay\nok-1;HTTP;h1;r1\nok-2;HTTP;h2;r2\n' >inv.csv
    for relay in r1 r2; do
        "$fleet" inv.csv --out fetched/$relay --program "$standin" --relay $relay \
            >stdout.txt 2>>runs.txt
    done
    "$fleet" merge fetched/r1 --missing r2 --missing=r3 --out merged >stdout.txt 2>stderr.txt
    code=$?
    [ "$code" -eq 3 ] || fail "missing relays: exit code $code, expected 3"
    for relay in r2 r3; do
        grep -qx "Узел \"$relay\": результатов нет — узел не ответил или его прогон не завершён" \
            stderr.txt || fail "no line on the missing relay $relay"
    done
    python3 - <<'PY' || fail "merged results with missing relays"
import json
m = json.load(open("merged/results.json", encoding="utf-8"))
assert m["missing"] == ["r2", "r3"], m["missing"]
assert m["relays"]["r2"]["missing"] is True and m["relays"]["r2"]["source"] is None, m["relays"]
assert m["relays"]["r1"]["missing"] is False, m["relays"]
assert [d["name"] for d in m["devices"]] == ["ok-1"], m["devices"]
PY
    "$fleet" report merged >stdout.txt 2>stderr.txt || fail "report of the merged results failed"
    grep -q 'нет результатов узлов (2): r2, r3' merged/report.html || fail "report: no warning"
    # Only missing relays: written, without devices.
    "$fleet" merge --missing r1 --missing r2 --out none >stdout.txt 2>stderr.txt
    [ $? -eq 3 ] || fail "only missing relays: exit code, expected 3"
    python3 -c 'import json; m = json.load(open("none/results.json")); assert m["devices"] == [] and m["missing"] == ["r1", "r2"], m' ||
        fail "only missing relays: results"
    "$fleet" merge fetched/r1 --missing 'r2/x' --out wrong >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "a missing relay that can be no relay name: exit code, expected 1"
    grep -q "^Параметр --missing: в имени узла \"r2/x\" недопустимый символ '/'$" stderr.txt ||
        fail "a missing relay that can be no relay name: not told"
    # Missing and present at once; a FIFO in place of a results.json; two releases.
    "$fleet" merge fetched/r1 fetched/r2 --missing r2 --out wrong >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "a relay both missing and present: exit code, expected 1"
    [ -e wrong ] && fail "a relay both missing and present: the output was written"
    mkdir fifo && mkfifo fifo/results.json
    timeout 10 "$fleet" merge fetched/r1 fifo --out wrong >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "a FIFO as results.json: exit code, expected 1"
    grep -q 'fifo/results.json: не обычный файл; ничего не записано' stderr.txt ||
        fail "a FIFO as results.json: not told"
    python3 - <<'PY'
import json
for relay, version, digit in (("r1", "13.997", "1"), ("r2", "14.2", "9")):
    path = "fetched/%s/results.json" % relay
    m = json.load(open(path, encoding="utf-8"))
    m["release"] = {"version": version, "kind": "AUF", "sha256": digit * 64}
    json.dump(m, open(path, "w", encoding="utf-8"))
PY
    "$fleet" merge fetched/r1 fetched/r2 --out wrong >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "two releases: exit code, expected 1"
    grep -qx 'Итоги разных выпусков: r1 — 13.997 (AUF, sha256 111111111111…), r2 — 14.2 (AUF, sha256 999999999999…); ничего не записано' \
        stderr.txt || fail "two releases: not told"
    [ -e wrong ] && fail "two releases: the output was written"
    ;;
release)
    # The run folder belongs to the release the program carries: the journal and results name
    # it; another release into the same folder is refused before anything starts, the journal
    # untouched; a program that carries no release is refused; a journal from before releases
    # were recorded is taken, but none of its records counts as done.
    inventory inv.csv 'ok-1;HTTP;h1;;' 'fail-1;HTTP;h2;;'
    run
    [ "$code" -eq 3 ] || fail "exit code $code, expected 3"
    sha=$(sha256sum payload-13.997.tar | cut -d' ' -f1)
    check "
release = {'version': '13.997', 'kind': 'AUF', 'sha256': '$sha'}
j = journal()
assert j[0]['event'] == 'run' and j[0]['release'] == release, j[0]
assert j[0]['check'] is False and j[0]['force'] is False and j[0]['time'].endswith('Z'), j[0]
ended = [x for x in j if x['event'] == 'ended']
assert len(ended) == 2 and all(x['release'] == release for x in ended), ended
res = json.load(open('out/results.json', encoding='utf-8'))
assert res['release'] == release and list(res['release']) == ['version', 'kind', 'sha256'], res
"
    cp out/journal.jsonl journal-before.jsonl
    stamped next 14.2
    "$fleet" inv.csv --out out --program "$work/next" >stdout.txt 2>stderr.txt
    code=$?
    [ "$code" -eq 1 ] || fail "another release: exit code $code, expected 1"
    sha2=$(sha256sum payload-14.2.tar | cut -d' ' -f1)
    grep -qF "Папка прогона $work/out — выпуск 13.997 (AUF, sha256 ${sha:0:12}…), а программа несёт выпуск 14.2 (AUF, sha256 ${sha2:0:12}…): для нового выпуска нужна новая папка (--out)" \
        stderr.txt || fail "no line naming both releases"
    cmp -s journal-before.jsonl out/journal.jsonl || fail "the refused run changed the journal"
    [ "$(grep -c '^start ' log/events.log)" -eq 2 ] || fail "the refused run started a device"
    [ -e out/results.json ] || fail "the refused run removed the results"
    # The same payload and version with another kind code is another release too.
    stamped other 13.997 AUL.machine
    "$fleet" inv.csv --out out --program "$work/other" >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] && grep -q "а программа несёт выпуск 13.997 (AUL.machine," stderr.txt ||
        fail "another kind code was not refused"
    # Programs that carry no release: no block, a block without a stored file.
    "$fleet" inv.csv --out out2 --program "$here/standin.py" >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "no block: exit code, expected 1"
    grep -q "^Программа $here/standin.py не несёт выпуска: в файле нет блока ресурсов" stderr.txt ||
        fail "no line on the program without a block"
    "$build/kviron-stamp" --in standin.sh --out nopayload --string 32767 AUF \
        --version 13.997.0.0 >/dev/null || fail "kviron-stamp failed"
    chmod +x nopayload
    "$fleet" inv.csv --out out2 --program "$work/nopayload" >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] || fail "no payload: exit code, expected 1"
    grep -q "не несёт выпуска: нет хранимых файлов выпуска (RD1)$" stderr.txt ||
        fail "no line on the program without a payload"
    [ -e out2 ] && fail "a refused program created the folder"
    [ "$(grep -c '^start ' log/events.log)" -eq 2 ] || fail "a refused program started a device"
    # A journal from before releases were recorded: its "updated" record does not count.
    mkdir old
    printf '{"event":"started","name":"ok-1","time":"2026-01-01T00:00:00Z","check":false}\n{"event":"ended","name":"ok-1","exit_code":0,"meaning":"","outcome":"updated","time":"2026-01-01T00:01:00Z"}\n' \
        >old/journal.jsonl
    "$fleet" inv.csv --out old --program "$standin" >stdout.txt 2>stderr.txt
    [ $? -eq 3 ] || fail "old journal: exit code, expected 3"
    grep -q "^Журнал $work/old/journal.jsonl записан без сведений о выпуске: ни одна его запись не считается сделанной$" \
        stderr.txt || fail "no line on the journal without releases"
    [ "$(grep -c '^start ok-1 ' log/events.log)" -eq 2 ] || fail "ok-1 of the old journal was skipped"
    ;;
force_resume)
    # A device cut off in the middle of a --force run is run again by a resume without --force,
    # although its earlier record says "current".
    inventory inv.csv 'cur-1;HTTP;h1;;'
    run
    [ "$code" -eq 0 ] || fail "first run: exit code $code, expected 0"
    FLEET_SLEEP=30 "$fleet" inv.csv --out out --program "$standin" --force >stdout.txt \
        2>stderr.txt &
    runner=$!
    wait_for "^start cur-1" 2
    kill -9 "$runner"
    wait "$runner" 2>/dev/null
    wait_for "^end cur-1 .* sigterm" 1
    # The first run's results were removed when the second began: none pass for its outcome.
    [ -e out/results.json ] || [ -e out/results.csv ] && fail "the results of the run before stayed"
    run
    [ "$code" -eq 0 ] || fail "resume: exit code $code, expected 0"
    grep -q "Пропущено по журналу" stderr.txt && fail "the cut-off device was skipped"
    check '
assert len(events["cur-1"]) == 3, events
assert rows()["cur-1"]["outcome"] == "current", rows()
'
    ;;
sighup)
    # A hang-up stops the runner as SIGTERM does: the running devices cancelled, results, exit 2.
    inventory inv.csv 'slow-1;HTTP;h1;;' 'slow-2;HTTP;h2;;' 'ok-3;HTTP;h3;;'
    "$fleet" inv.csv --out out --program "$standin" --jobs 2 >stdout.txt 2>stderr.txt &
    runner=$!
    wait_for "^start slow-" 2
    kill -HUP "$runner"
    wait_end "$runner"
    [ "$code" -eq 2 ] || fail "exit code $code, expected 2"
    check '
assert sorted(events) == ["slow-1", "slow-2"] and all(v[0][3] == "sigterm" for v in events.values())
r = rows()
assert [r[n]["outcome"] for n in r] == ["cancelled", "cancelled", "not_started"], r
assert json.load(open("out/results.json"))["stopped"] == "signal"
'
    ;;
nohup)
    # Started to ignore hang-ups (nohup), the runner keeps ignoring them.
    inventory inv.csv 'ok-1;HTTP;h1;;'
    FLEET_SLEEP=1 nohup "$fleet" inv.csv --out out --program "$standin" >stdout.txt \
        2>stderr.txt &
    runner=$!
    wait_for "^start ok-1" 1
    kill -HUP "$runner"
    wait_end "$runner"
    [ "$code" -eq 0 ] || fail "exit code $code, expected 0"
    check 'assert rows()["ok-1"]["outcome"] == "updated", rows()'
    ;;
drain)
    # SIGUSR1 drains: nothing more starts, the running devices end by themselves (updated),
    # results say "drain", exit 2.
    inventory inv.csv 'ok-1;HTTP;h1;;' 'ok-2;HTTP;h2;;' 'ok-3;HTTP;h3;;' 'ok-4;HTTP;h4;;'
    FLEET_SLEEP=1 "$fleet" inv.csv --out out --program "$standin" --jobs 2 >stdout.txt \
        2>stderr.txt &
    runner=$!
    wait_for "^start ok-" 2
    kill -USR1 "$runner"
    wait_end "$runner"
    [ "$code" -eq 2 ] || fail "exit code $code, expected 2"
    grep -q "Получен SIGUSR1: новые запуски не начинаются, идущие (2) завершаются сами" \
        stderr.txt || fail "no line on the drain"
    check '
assert sorted(events) == ["ok-1", "ok-2"] and all(v[0][3] == "updated" for v in events.values())
r = rows()
assert [r[n]["outcome"] for n in r] == ["updated", "updated", "not_started", "not_started"], r
assert json.load(open("out/results.json"))["stopped"] == "drain"
'
    ;;
stop_stands)
    # An emergency stop stays: a later run starts nothing and exits 4 until --clear-stop.
    inventory inv.csv 'fail-1;HTTP;h1;;' 'ok-2;HTTP;h2;;' 'ok-3;HTTP;h3;;'
    FLEET_SLEEP=0.05 run --canary 1
    [ "$code" -eq 4 ] || fail "exit code $code, expected 4"
    check '
stop = [x for x in journal() if x["event"] == "stop"]
assert len(stop) == 1 and stop[0]["reason"] == "canary" and stop[0]["time"].endswith("Z"), stop
'
    stop_time=$(python3 -c 'import json
print([j for j in map(json.loads, open("out/journal.jsonl")) if j["event"] == "stop"][0]["time"])')
    rm out/results.json out/results.csv
    FLEET_SLEEP=0.05 run
    [ "$code" -eq 4 ] || fail "stop standing: exit code $code, expected 4"
    grep -q "^Аварийная остановка (canary, $stop_time) в силе: новые запуски не начинаются; снять — --clear-stop$" \
        stderr.txt || fail "no line on the standing stop"
    check '
assert sorted(events) == ["fail-1"] and len(events["fail-1"]) == 1, events
r = rows()
assert [r[n]["outcome"] for n in r] == ["failed", "not_started", "not_started"], r
assert json.load(open("out/results.json"))["stopped"] == "canary"
'
    FLEET_SLEEP=0.05 run --clear-stop
    [ "$code" -eq 3 ] || fail "--clear-stop: exit code $code, expected 3"
    grep -q "^Аварийная остановка (canary, $stop_time) снята (--clear-stop)$" stderr.txt ||
        fail "no line on the lifted stop"
    check '
assert {n: len(v) for n, v in events.items()} == {"fail-1": 2, "ok-2": 1, "ok-3": 1}, events
j = journal()
assert [x["event"] for x in j].count("clear_stop") == 1, j
assert json.load(open("out/results.json"))["stopped"] is None
'
    FLEET_SLEEP=0.05 run
    [ "$code" -eq 3 ] || fail "after the lifted stop: exit code $code, expected 3"
    ;;
files)
    # Files that are no regular files are refused at once, without a hang; an oversized journal
    # is an error that neither starts nor cuts anything.
    inventory inv.csv 'ok-1;HTTP;h1;;'
    mkfifo fifo.csv
    timeout 10 "$fleet" fifo.csv --out out --program "$standin" >stdout.txt 2>stderr.txt
    code=$?
    [ "$code" -eq 1 ] || fail "FIFO inventory: exit code $code, expected 1"
    grep -q "^Файл списка fifo.csv не прочитан: не обычный файл$" stderr.txt ||
        fail "no line on the FIFO inventory"
    mkdir dir.csv
    timeout 10 "$fleet" dir.csv --out out --program "$standin" >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] && grep -q "^Файл списка dir.csv не прочитан: не обычный файл$" stderr.txt ||
        fail "a folder as the inventory was not refused"
    mkdir out
    mkfifo out/journal.jsonl
    timeout 10 "$fleet" inv.csv --out out --program "$standin" >stdout.txt 2>stderr.txt
    code=$?
    [ "$code" -eq 1 ] || fail "FIFO journal: exit code $code, expected 1"
    grep -q "journal.jsonl не обычный файл" stderr.txt || fail "no line on the FIFO journal"
    rm out/journal.jsonl
    truncate -s 300M out/journal.jsonl
    timeout 30 "$fleet" inv.csv --out out --program "$standin" >stdout.txt 2>stderr.txt
    code=$?
    [ "$code" -eq 1 ] || fail "oversized journal: exit code $code, expected 1"
    grep -q "journal.jsonl не прочитан: файл больше 256 МиБ" stderr.txt ||
        fail "no line on the oversized journal"
    [ "$(stat -c %s out/journal.jsonl)" -eq $((300 * 1024 * 1024)) ] || fail "the journal was changed"
    [ -e log/events.log ] && fail "a device was started"
    rm out/journal.jsonl
    # merge and report refuse a results.json that is a FIFO as well.
    mkdir piped
    mkfifo piped/results.json
    timeout 10 "$fleet" merge piped --out merged >stdout.txt 2>stderr.txt
    [ $? -eq 1 ] && grep -q "/piped/results.json: не обычный файл; ничего не записано$" stderr.txt ||
        fail "merge took a FIFO"
    timeout 10 "$fleet" report piped >stdout.txt 2>stderr.txt
    code=$?
    [ "$code" -eq 1 ] && grep -q "piped/results.json не обычный файл" stderr.txt ||
        fail "report took a FIFO (exit code $code)"
    ;;
descriptors)
    # A child holds no descriptor of the runner (the inventory, the journal, the signal pipe,
    # pidfds, other devices' output) nor one the runner got from its own parent; only 0, 1, 2.
    inventory inv.csv 'ok-1;HTTP;h1;;' 'ok-2;HTTP;h2;;' 'ok-3;HTTP;h3;;'
    exec 7<inv.csv
    run --jobs 3
    exec 7<&-
    [ "$code" -eq 0 ] || fail "exit code $code, expected 0"
    check '
for name in events:
    fds = json.load(open(f"log/args/{name}.json"))["fds"]
    assert sorted(fds) == ["0", "1", "2"], (name, fds)
    assert fds["0"] == "/dev/null" and fds["1"].endswith(f"/out/{name}/output.txt"), fds
'
    ;;
attempts)
    # Each attempt's output is kept: a retry appends under its own header line.
    inventory inv.csv 'fail-1;HTTP;h1;;'
    FLEET_SLEEP=0.05 run
    sleep 1.1
    FLEET_SLEEP=0.05 run
    [ "$code" -eq 3 ] || fail "exit code $code, expected 3"
    check '
import re
text = open("out/fail-1/output.txt", encoding="utf-8").read()
lines = text.splitlines()
assert len(lines) == 4, lines
starts = [x["time"] for x in journal() if x["event"] == "started"]
assert lines[0] == f"=== Запуск {starts[0]} ===" and lines[2] == f"=== Запуск {starts[1]} ===", lines
pids = [v[2] for v in events["fail-1"]]
assert lines[1] == f"stand-in fail-1 {pids[0]}" and lines[3] == f"stand-in fail-1 {pids[1]}", lines
'
    ;;
disk_full)
    # The file system of the run folder fills up while a device runs: the journal's line for a
    # device that ended cannot be written. Nothing more starts, the running device ends by itself
    # and is recorded, the results are written, exit code 5. The folder is a small tmpfs in a
    # mount namespace of its own.
    inventory inv.csv 'fill-1;HTTP;h1;;' 'ok-1;HTTP;h2;;' 'ok-2;HTTP;h3;;'
    mkdir out
    # A namespace where a tmpfs can be mounted: a user namespace, or as root a mount namespace.
    probe='mount -t tmpfs -o size=1m tmpfs "$1" && umount "$1"'
    if unshare --user --map-root-user --mount sh -c "$probe" probe out 2>/dev/null; then
        namespace=(unshare --user --map-root-user --mount)
    elif [ "$(id -u)" -eq 0 ] && unshare --mount sh -c "$probe" probe out 2>/dev/null; then
        namespace=(unshare --mount)
    else
        echo "SKIP: no tmpfs can be mounted here (neither in a user namespace nor as root)"
        exit 77
    fi
    # The journal is padded with empty lines (skipped when read) so that the lines written before
    # the fill end 5 bytes before a page: the next line needs a page the full tmpfs lacks.
    python3 - "$(sha256sum payload-13.997.tar | cut -d' ' -f1)" <<'PY' || fail "padding"
import json, sys
t = "2026-01-01T00:00:00Z"
lines = [{"event": "run", "time": t, "release": {"version": "13.997", "kind": "AUF",
          "sha256": sys.argv[1]}, "check": False, "force": False}]
lines += [{"event": "started", "name": n, "time": t, "check": False} for n in ("fill-1", "ok-1")]
size = sum(len(json.dumps(l, separators=(",", ":"))) + 1 for l in lines)
open("padding", "w").write("\n" * ((-(size + 5)) % 4096 + 4096))
PY
    # The tmpfs ends with the namespace: what the run left in it is copied out first.
    FLEET_HOLD=1 "${namespace[@]}" bash -c '
        mount -t tmpfs -o size=1m tmpfs out && cp padding out/journal.jsonl || exit 99
        "$@"
        code=$?
        mkdir kept && cp -a out/. kept/
        exit $code' mount "$fleet" inv.csv --out out --program "$standin" --jobs 2 \
        >stdout.txt 2>stderr.txt
    code=$?
    rmdir out && mv kept out
    [ "$code" -eq 5 ] || fail "exit code $code, expected 5"
    grep -q "^Ошибка записи: Журнал $work/out/journal.jsonl не записан: No space left on device$" \
        stderr.txt || fail "no line on the write failure"
    grep -q "^Новые запуски не начинаются, идущие (1) завершаются сами$" stderr.txt ||
        fail "no line on what goes on"
    grep -q "Итог (3 УСПД)" stderr.txt || fail "no summary"
    check '
assert sorted(events) == ["fill-1", "ok-1"] and events["fill-1"][0][3] == "updated", events
lines = [l for l in open("out/journal.jsonl", encoding="utf-8").read().split("\n") if l]
whole = [json.loads(l) for l in lines if l.endswith("}")]
assert len(whole) + 1 == len(lines), lines  # the one line the full disk cut off
ended = [x for x in whole if x["event"] == "ended"]
assert [(x["name"], x["outcome"]) for x in ended] == [("fill-1", "updated")], ended
r = rows()
assert [r[n]["outcome"] for n in r] == ["updated", "updated", "not_started"], r
assert json.load(open("out/results.json"))["stopped"] == "write_failed"
'
    ;;
*)
    echo "unknown case $case"
    exit 2
    ;;
esac
echo "ok"
