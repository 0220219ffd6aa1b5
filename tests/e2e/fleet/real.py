#!/usr/bin/env python3
"""The checks of real.sh: kviron-fleet with the real kviron-update against one kviron-sim --fleet.

Every command reads the case's folder WORK as real.sh lays it out: WORK/sim.out (the inventory
the simulator printed), WORK/inventory.csv (the runner's inventory, ';'), WORK/transcript.jsonl
(the simulator's transcript, "device" on every line) and WORK/out (the runner's --out). A row's
device is the simulator's device whose printed row has the same channel and address (none for a
row no simulated device answers). Each command prints one line per fault and exits 1 when there
is any.

  real.py runs WORK JOURNAL_MARK [--check] < TABLE
      TABLE: one row a line, "NAME OUTCOMES CODES" (alternatives split by "|"; the code "-" means
      "not started since the mark"). Since the journal's line JOURNAL_MARK (from 0) exactly the
      rows started with a number among CODES were started, each once and ended once, with an
      outcome of OUTCOMES and that exit code; results.csv and results.json say the same for every
      row (a row not started keeps the outcome the table gives); a row started holds its report,
      log, output and result.json as its outcome has them.
  real.py devices WORK < TABLE
      TABLE: "DEVICE package|nothing": the device received the package exactly once (one upload,
      whole and verified, and it runs 13.997 at the end) or nothing that writes (only reading
      requests and frames, no file). Needs the summaries (the simulator stopped).
  real.py resumed WORK JOURNAL_MARK TRANSCRIPT_MARK
      A run again with the same --out (from those lines of the journal and the transcript): it
      started exactly the rows that were not done before (no "ended" updated or current), and no
      device of a done row got anything after the mark.
  real.py shared WORK DEVICE
      The rows on the one line of DEVICE (a serial port) never ran at once: their runs' times
      (result.json) do not overlap, and the device's frames form one whole session after the
      other, one session per row, none interleaved.
  real.py since WORK TRANSCRIPT_MARK DEVICE...
      None of the DEVICEs got anything after the transcript's line TRANSCRIPT_MARK.
"""
import csv
import json
import os
import sys
from datetime import datetime

PAYLOAD_VERSION = "13.997"
READING_WEB = {"version", "dev_info", "ident", "file_info", "getfile"}
READING_FRAMES = {"identify", "serial_number", "serial_number_ex", "login", "device_info",
                  "open_read", "read_portion", "wait_ready"}
# What a run's report holds for each outcome (of an update run, of a --check).
REPORT_MARKS = {
    "updated": "Операция успешно завершена",
    "current": "Версия 13.997 уже установлена: устройство оставлено без изменений",
    "refused": "менять на 13.997 не следует",
    "cancelled": "Процедура прервана пользователем",
}
CHECK_REPORT_MARKS = {
    "would_update": " — нужно обновление до 13.997",
    "current": " — уже на версии 13.997, обновление не нужно",
    "refused": " — обновление отклонено: ",
}

problems = []


def fault(text):
    problems.append(text)


def finish():
    for text in problems:
        print("FAIL:", text, file=sys.stderr)
    sys.exit(1 if problems else 0)


def lines_of(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def read_table():
    return [line.split() for line in sys.stdin if line.strip() and not line.startswith("#")]


def inventory_rows(path, delimiter=";"):
    with open(path, encoding="utf-8-sig", newline="") as f:
        return [row for row in csv.DictReader(f, delimiter=delimiter)]


class Work:
    def __init__(self, folder):
        self.folder = folder
        self.out = os.path.join(folder, "out")
        self.transcript = os.path.join(folder, "transcript.jsonl")
        printed = open(os.path.join(folder, "sim.out"), encoding="utf-8").read().splitlines()
        devices = {}
        for line in printed[1:]:
            if line == "READY":
                break
            fields = line.split(";")
            devices[(fields[1], fields[2])] = fields[0]
        self.rows = inventory_rows(os.path.join(folder, "inventory.csv"))
        self.device_of = {r["name"]: devices.get((r["channel"], r["address"])) for r in self.rows}

    def journal(self):
        return lines_of(os.path.join(self.out, "journal.jsonl"))

    def events(self):
        return lines_of(self.transcript)

    def child_file(self, name, file):
        return os.path.join(self.out, name, file)


def writing(record):
    """Whether a transcript line is a request or frame that writes to the device."""
    if "method" in record:
        request = (record.get("query") or "").split("&")[0].removeprefix("req=")
        return record["method"] != "GET" or (record.get("query") and request not in READING_WEB)
    return "function" in record and record["function"] not in READING_FRAMES


def uploads_of_package(record):
    """Whether a transcript line begins an upload of the package."""
    if record.get("method") == "PUT":
        return (record.get("query") or "").split("&name=")[-1].split("&")[0].endswith("package.tar")
    return str(record.get("function", "")).startswith("file_header")


def check_child(work, name, ended, check):
    """The files of a row's folder against the journal's record of its run."""
    result_path = work.child_file(name, "result.json")
    if not os.path.isfile(result_path):
        fault("%s: no result.json" % name)
        return
    result = json.load(open(result_path, encoding="utf-8"))
    leftovers = [f for f in os.listdir(os.path.join(work.out, name)) if f.startswith(".result")]
    if leftovers:
        fault("%s: temporary result files left: %s" % (name, leftovers))
    outcome = ended["outcome"]
    # The child that reached its own --deadline cancelled itself; for the fleet it failed.
    child_outcomes = {outcome} | ({"cancelled"} if outcome == "failed" else set())
    if result["exit_code"] != ended["exit_code"] or result["outcome"] not in child_outcomes:
        fault("%s: result.json says %s/%s, the journal %s/%s" % (
            name, result["outcome"], result["exit_code"], outcome, ended["exit_code"]))
    if result["check"] != check:
        fault("%s: result.json check %s" % (name, result["check"]))
    if result["payload_version"] != PAYLOAD_VERSION:
        fault("%s: payload_version %s" % (name, result["payload_version"]))
    for field in ("version_before", "version_after", "serial"):
        if result[field] != ended[field]:
            fault("%s: %s %s in result.json, %s in the journal" % (
                name, field, result[field], ended[field]))
    updated = outcome == "updated"
    if (result["version_after"] == PAYLOAD_VERSION) != updated:
        fault("%s: version_after %s" % (name, result["version_after"]))
    if (result["files_sent"] == 1) != updated or (result["files_sent"] > 1):
        fault("%s: files_sent %s" % (name, result["files_sent"]))
    if outcome in ("updated", "current", "refused", "would_update") and not result["serial"]:
        fault("%s: no serial number" % name)
    # Each attempt appends its output under a header with its start: the last is this run's.
    output = open(work.child_file(name, "output.txt"), encoding="utf-8").read().splitlines()
    headers = [i for i, line in enumerate(output) if line.startswith("=== Запуск ")]
    header = "=== Запуск %s ===" % ended["started"]
    if not headers or output[headers[-1]] != header:
        fault("%s: output.txt has no header %r for its last attempt" % (name, header))
    output = output[headers[-1] + 1:] if headers else output
    expected_last = "Итог: %s (код %d)" % (ended["meaning"], ended["exit_code"])
    if not output or output[-1] != expected_last:
        fault("%s: output.txt ends %r, expected %r" % (name, output[-1:], expected_last))
    if not output or not output[0].startswith("Обновление встроенного ПО (firmware) УСПД КВИРОН-7"):
        fault("%s: output.txt begins %r" % (name, output[:1]))
    report = open(work.child_file(name, "report.txt"), encoding="utf-8").read()
    mark = (CHECK_REPORT_MARKS if check else REPORT_MARKS).get(result["outcome"])
    if mark and mark not in report:
        fault("%s: the report lacks %r" % (name, mark))
    log = open(work.child_file(name, "comlog.txt"), encoding="utf-8").read().splitlines()
    command = [line for line in log if "\tКомандная строка [" in line]
    if not command or "--result %s " % result_path not in command[0]:
        fault("%s: the log holds no command line with its result file" % name)
    if not log or not log[-1].endswith("\tFinish"):
        fault("%s: the log does not end with Finish" % name)


def runs(folder, mark, check):
    work = Work(folder)
    table = {row[0]: (row[1].split("|"), row[2].split("|")) for row in read_table()}
    if set(table) != {r["name"] for r in work.rows}:
        fault("the table names other rows than the inventory")
    journal = work.journal()
    since = journal[mark:]
    if any(j.get("check") != check for j in since):
        fault("a journal line with check other than %s" % check)
    results_csv = {r["name"]: r for r in inventory_rows(os.path.join(work.out, "results.csv"))}
    results_json = json.load(open(os.path.join(work.out, "results.json"), encoding="utf-8"))
    listed = {d["name"]: d for d in results_json["devices"]}
    counts = {}
    for name, (outcomes, codes) in table.items():
        started = [j for j in since if j["event"] == "started" and j["name"] == name]
        ended = [j for j in since if j["event"] == "ended" and j["name"] == name]
        record = results_csv.get(name)
        if record is None or name not in listed:
            fault("%s: not in results.csv or results.json" % name)
            continue
        counts[record["outcome"]] = counts.get(record["outcome"], 0) + 1
        if record["outcome"] not in outcomes or listed[name]["outcome"] != record["outcome"]:
            fault("%s: results say %s (json %s), expected %s" % (
                name, record["outcome"], listed[name]["outcome"], outcomes))
        if not started:
            if "-" not in codes:
                fault("%s: not started" % name)
            if ended:
                fault("%s: ended without a start" % name)
            continue
        if len(started) != 1 or len(ended) != 1:
            fault("%s: %d started and %d ended lines" % (name, len(started), len(ended)))
            continue
        end = ended[0]
        if since.index(end) < since.index(started[0]):
            fault("%s: ended before it started" % name)
        if end["outcome"] not in outcomes or str(end["exit_code"]) not in codes:
            fault("%s: ended %s with %s, expected %s %s" % (
                name, end["outcome"], end["exit_code"], outcomes, codes))
        if record["exit_code"] != str(end["exit_code"]) or record["outcome"] != end["outcome"]:
            fault("%s: results.csv %s/%s, the journal %s/%s" % (
                name, record["outcome"], record["exit_code"], end["outcome"], end["exit_code"]))
        check_child(work, name, end, check)
    if results_json["summary"] != counts:
        fault("results.json summary %s, the rows %s" % (results_json["summary"], counts))
    finish()


def devices(folder):
    work = Work(folder)
    events = work.events()
    summaries = {e["device"]: e for e in events if e.get("event") == "summary"}
    for device, got in read_table():
        own = [e for e in events if e.get("device") == device]
        summary = summaries.get(device)
        if summary is None:
            fault("%s: no summary in the transcript" % device)
            continue
        written = [e for e in own if writing(e)]
        if got == "nothing":
            if written or summary["files"] or summary.get("restarts"):
                fault("%s: written to: %s" % (device, written[:3] or summary))
            continue
        uploads = [e for e in own if uploads_of_package(e)]
        files = summary["files"]
        if (len(uploads) != 1 or len(files) != 1 or files[0]["name"] != "package.tar"
                or files[0]["uploads"] != 1 or not files[0]["verified"]
                or summary["version"] != PAYLOAD_VERSION):
            fault("%s: the package not received exactly once: %d uploads, summary %s" % (
                device, len(uploads), summary))
    finish()


def resumed(folder, journal_mark, transcript_mark):
    work = Work(folder)
    journal = work.journal()
    before, since = journal[:journal_mark], journal[journal_mark:]
    last = {}
    for j in before:
        if j["event"] == "ended":
            last[j["name"]] = j["outcome"]
    done = {name for name, outcome in last.items() if outcome in ("updated", "current")}
    expected = {r["name"] for r in work.rows} - done
    started = [j["name"] for j in since if j["event"] == "started"]
    if sorted(started) != sorted(expected):
        fault("started again: %s, expected %s" % (sorted(started), sorted(expected)))
    again = {work.device_of[name] for name in expected}
    untouched = {work.device_of[name] for name in done} - again - {None}
    touched = sorted({e["device"] for e in work.events()[transcript_mark:]} & untouched)
    if touched:
        fault("devices done before got something again: %s" % touched)
    finish()


def since(folder, transcript_mark, names):
    work = Work(folder)
    touched = sorted({e["device"] for e in work.events()[transcript_mark:]} & set(names))
    if touched:
        fault("devices got something after the mark: %s" % touched)
    finish()


def instant(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def shared(folder, device):
    work = Work(folder)
    rows = [name for name, d in work.device_of.items() if d == device]
    if len(rows) < 2:
        fault("fewer than two rows on %s: %s" % (device, rows))
    spans = []
    for name in rows:
        result = json.load(open(work.child_file(name, "result.json"), encoding="utf-8"))
        spans.append((instant(result["started"]), instant(result["ended"]), name))
    spans.sort()
    for a, b in zip(spans, spans[1:]):
        if b[0] < a[1]:
            fault("%s (%.3f-%.3f) and %s (%.3f-%.3f) overlap" % (a[2], a[0], a[1], b[2], b[0], b[1]))
    frames = [e for e in work.events() if e.get("device") == device and "function" in e]
    if any("ignored" in e for e in frames):
        fault("%s: frames ignored (garbled by two at once?)" % device)
    # A session opens with identify and the login; another session's frames in between would
    # break that order.
    sessions = []
    for e in frames:
        if e["function"] == "identify":
            sessions.append([])
        if not sessions:
            fault("%s: a frame before the first identify" % device)
            break
        sessions[-1].append(e["function"])
    if len(sessions) != len(rows):
        fault("%s: %d sessions for %d rows: %s" % (device, len(sessions), len(rows), sessions))
    for s in sessions:
        head = ["identify", "login", "device_info"]
        if s[:3] != head or s.count("login") != 1 or s.count("device_info") != 1:
            fault("%s: a session not whole: %s" % (device, s))
    finish()


if __name__ == "__main__":
    command, folder = sys.argv[1], sys.argv[2]
    if command == "runs":
        runs(folder, int(sys.argv[3]), "--check" in sys.argv[4:])
    elif command == "devices":
        devices(folder)
    elif command == "resumed":
        resumed(folder, int(sys.argv[3]), int(sys.argv[4]))
    elif command == "since":
        since(folder, int(sys.argv[3]), sys.argv[4:])
    elif command == "shared":
        shared(folder, sys.argv[3])
    else:
        sys.exit("usage: real.py runs|devices|resumed|since|shared WORK ...")
