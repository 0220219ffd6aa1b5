#!/usr/bin/env python3
"""A stand-in for kviron-update in the fleet runner's tests: takes the child command line of
kviron-fleet, acts by the device's name (the folder it runs in) and writes result.json as the
updater does. The name's first part says what happens:
  ok    updated after FLEET_SLEEP seconds (0.3);     --check: would_update (5)
  cur   with --skip-current already current (4), else updated; --check: current (4)
  fail  failed (1) with a last error
  slow  updated after FLEET_SLOW seconds (60)
  crash killed by SIGKILL, no result file
  hang  never ends by itself and ignores SIGTERM
  fill  fills the file system of its folder (after a device holding, see FLEET_HOLD, has written
        its result), waits until the runner has reaped that device, frees the space and is
        updated
With FLEET_HOLD set, an "ok" device holds after writing its result until a "fill" device has
filled the file system ($FLEET_LOG/filled).
SIGTERM ends the others at once: result "cancelled", exit code 2. Every start and end is appended to
$FLEET_LOG/events.log ("start NAME TIME PID", "end NAME TIME HOW"); the arguments, the folder and
the open descriptors (number -> what it leads to) go to $FLEET_LOG/args/NAME.json. Each run
prints one line "stand-in NAME PID" to its output."""
import errno
import json
import os
import signal
import sys
import time

args = sys.argv[1:]
name = os.path.basename(os.getcwd())
log = os.environ["FLEET_LOG"]
kind = name.split("-")[0]
started = time.time()


def value(option):
    return args[args.index(option) + 1] if option in args else None


def event(text):
    fd = os.open(os.path.join(log, "events.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (text + "\n").encode())
    os.close(fd)


def result(code, outcome, last_error=None, before="12.150", after=None):
    path = value("--result")
    text = json.dumps({"exit_code": code, "meaning": "stand-in", "outcome": outcome,
                       "check": "--check" in args, "channel": value("--channel") or "",
                       "version_before": before, "version_after": after, "serial": "S-" + name,
                       "files_sent": 0, "bytes_sent": 0, "seconds": time.time() - started,
                       "attempts": 1, "last_error": last_error}, ensure_ascii=False)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def wait_until(test, what):
    for _ in range(200):
        if test():
            return
        time.sleep(0.05)
    sys.exit(f"stand-in {name}: no {what} in 10 s")


def end(code, outcome, how, **fields):
    result(code, outcome, **fields)
    if kind == "ok" and os.environ.get("FLEET_HOLD"):
        open(os.path.join(log, "held-" + name), "w").close()
        wait_until(lambda: os.path.exists(os.path.join(log, "filled")), "full file system")
    event(f"end {name} {time.time():.3f} {how}")
    sys.exit(code)


def on_term(number, frame):
    end(2, "cancelled", "sigterm", last_error="Процедура прервана пользователем")


signal.signal(signal.SIGTERM, on_term)
fds = {}
for fd in os.listdir("/proc/self/fd"):
    try:
        fds[fd] = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:  # the listing's own descriptor, closed by now
        pass
os.makedirs(os.path.join(log, "args"), exist_ok=True)
with open(os.path.join(log, "args", name + ".json"), "w", encoding="utf-8") as f:
    json.dump({"args": args, "cwd": os.getcwd(), "fds": fds}, f, ensure_ascii=False)
print(f"stand-in {name} {os.getpid()}", flush=True)
event(f"start {name} {started:.3f} {os.getpid()}")
check = "--check" in args
if kind == "crash":
    os.kill(os.getpid(), signal.SIGKILL)
if kind == "fill":
    wait_until(lambda: any(f.startswith("held-") for f in os.listdir(log)), "device holding")
    fd = os.open("filler", os.O_WRONLY | os.O_CREAT, 0o644)
    block = b"\0" * 65536
    try:
        while True:
            os.write(fd, block)
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    os.close(fd)
    open(os.path.join(log, "filled"), "w").close()
    # Once the runner has reaped the "ok" device (its process is gone), it writes its end at once.
    ok = [line.split() for line in open(os.path.join(log, "events.log"))
          if line.startswith("start ok-")]
    wait_until(lambda: not os.path.exists(f"/proc/{ok[0][3]}"), "ok device reaped")
    time.sleep(0.3)
    os.unlink("filler")
    end(0, "updated", "updated", after="13.997")
if kind == "hang":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(1)
time.sleep(float(os.environ.get("FLEET_SLOW" if kind == "slow" else "FLEET_SLEEP",
                                "60" if kind == "slow" else "0.3")))
if kind == "fail":
    end(1, "failed", "failed", last_error="Нет связи с УСПД " + name)
if kind == "cur" and (check or "--skip-current" in args):
    end(4, "current", "current", after=None, before="13.997")
if check:
    end(5, "would_update", "checked")
end(0, "updated", "updated", after="13.997")
