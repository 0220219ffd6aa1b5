#!/usr/bin/env bash
# kviron-fleet as a user runs it, with a stand-in for kviron-update (standin.py, given with
# --program) that acts by the device's name and logs its starts and ends with their times.
# Usage: fleet.sh BUILD_DIR CASE
set -u
build=$1
case=$2
here=$(cd "$(dirname "$0")" && pwd)
fleet=$build/kviron-fleet
standin=$here/standin.py
work=$build/e2e-fleet/$case
rm -rf "$work"
mkdir -p "$work/log"
cd "$work" || exit 1
export FLEET_LOG=$work/log

fail() {
    echo "FAIL: $*"
    for f in stderr.txt stderr2.txt log/events.log out/journal.jsonl out/results.csv; do
        [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
    done
    exit 1
}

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
    for _ in $(seq 1 100); do
        kill -0 "$runner" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$runner" 2>/dev/null && { kill -9 "$runner"; fail "the runner did not end in 5 s"; }
    wait "$runner"
    code=$?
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
    grep -q 'fifo.csv не обычный файл' stderr.txt || fail "a FIFO as inventory: not told"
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
    grep -q 'fifo/results.json не обычный файл; ничего не записано' stderr.txt ||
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
    grep -qx 'Итоги разных выпусков: r1 — 13.997 (AUF, sha256 11111111…), r2 — 14.2 (AUF, sha256 99999999…); ничего не записано' \
        stderr.txt || fail "two releases: not told"
    [ -e wrong ] && fail "two releases: the output was written"
    ;;
*)
    echo "unknown case $case"
    exit 2
    ;;
esac
echo "ok"
