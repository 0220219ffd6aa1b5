"""The rollout report in Debian's headless Chromium, driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: JSON messages ending in NUL on fds 3 and 4).

usage: report_test.py BUILD_DIR small|fleet

Writes a results.json (results_fixtures.py), runs `kviron-fleet report` on it, loads the page
and fails on any network request other than the page itself, any console error or warning, any
exception or error log entry (a blocked fetch or a Content-Security-Policy violation is one), on
a <script> or <b> element (escaping failed), and when the timeline's screenshot lacks the colours
of the updated and failed devices. The page's size and the time from navigation to the load event
are printed; the screenshots stay in BUILD_DIR/screenshots/browser/. Exit 77 when Chromium is not
installed."""

import base64
import fcntl
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import results_fixtures  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
STEP_SECONDS = 60          # the longest any single wait may take
MAX_MESSAGE = 64 << 20     # the longest protocol message read (a screenshot is the largest)
VIEW_WIDTH, VIEW_HEIGHT = 1400, 1000

# The colours the report gives the outcomes (fleet/Report.cpp), the ones looked for.
COLOURS = {"updated": (0x00, 0x9E, 0x73), "failed": (0xD5, 0x5E, 0x00)}


class Failure(Exception):
    pass


class DevTools:
    """One browser over the pipe: commands with their answers, events kept in order."""

    def __init__(self, process, to_browser, from_browser):
        self.process = process
        self.to_browser = to_browser
        self.messages = queue.Queue()
        self.events = []
        self.next_id = 0
        threading.Thread(target=self._read, args=(from_browser,), daemon=True).start()

    def _read(self, fd):
        buffer = b""
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                self.messages.put(None)
                return
            buffer += chunk
            while b"\0" in buffer:
                message, buffer = buffer.split(b"\0", 1)
                self.messages.put(json.loads(message))
            if len(buffer) > MAX_MESSAGE:
                self.messages.put(None)
                return

    def _next(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("no answer from Chromium in %d s" % STEP_SECONDS)
        try:
            message = self.messages.get(timeout=left)
        except queue.Empty:
            raise Failure("no answer from Chromium in %d s" % STEP_SECONDS)
        if message is None:
            raise Failure("Chromium closed the pipe (exit %s)" % self.process.poll())
        return message

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + STEP_SECONDS
        while True:
            answer = self._next(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise Failure("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def wait_event(self, method, session):
        for event in self.events:
            if event["method"] == method and event.get("sessionId") == session:
                return event
        deadline = time.monotonic() + STEP_SECONDS
        while True:
            answer = self._next(deadline)
            if "method" in answer:
                self.events.append(answer)
                if answer["method"] == method and answer.get("sessionId") == session:
                    return answer


def start_chromium(profile, log):
    """Chromium in a process group of its own, its protocol pipe on fds 3 and 4."""
    to_browser_read, to_browser_write = os.pipe()
    from_browser_read, from_browser_write = os.pipe()

    def place_pipe():
        # Out of the way first: the pipes' own numbers may be 3 or 4.
        into = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD_CLOEXEC, 10)
        out_of = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD_CLOEXEC, 10)
        os.dup2(into, 3)
        os.dup2(out_of, 4)

    process = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--disable-extensions", "--no-default-browser-check", "--mute-audio",
         "--user-data-dir=" + profile, "--window-size=%d,%d" % (VIEW_WIDTH, VIEW_HEIGHT),
         "--remote-debugging-pipe", "about:blank"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
        preexec_fn=place_pipe, close_fds=False)
    os.close(to_browser_read)
    os.close(from_browser_write)
    return process, to_browser_write, from_browser_read


def stop_chromium(process, tools):
    try:
        if tools and process.poll() is None:
            os.write(tools.to_browser, json.dumps(
                {"id": 999999, "method": "Browser.close", "params": {}}).encode() + b"\0")
            process.wait(timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        pass
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=10)
    else:
        # Helpers of the browser left in its group.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def png_pixels(data):
    """Width, height and rows of RGB(A) 8-bit pixels of a PNG (what Chromium writes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("the screenshot is no PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise Failure("unexpected PNG layout %s" % (header,))
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else corner)) & 0xFF
        rows.append(line)
        previous = line
    return width, height, step, rows


def colour_counts(png):
    width, height, step, rows = png_pixels(png)
    counts = {name: 0 for name in COLOURS}
    for row in rows:
        for x in range(0, width * step, step):
            pixel = row[x], row[x + 1], row[x + 2]
            for name, colour in COLOURS.items():
                if all(abs(a - b) <= 4 for a, b in zip(pixel, colour)):
                    counts[name] += 1
    return counts


def check_page(tools, session, url, shots, case):
    """Loads the page, returns the seconds from navigation to the load event."""
    for domain in ("Page", "Network", "Runtime", "Log", "DOM"):
        tools.call(domain + ".enable", session=session)
    tools.call("Emulation.setDeviceMetricsOverride", {
        "width": VIEW_WIDTH, "height": VIEW_HEIGHT, "deviceScaleFactor": 1, "mobile": False},
        session=session)
    before = len(tools.events)
    began = time.monotonic()
    tools.call("Page.navigate", {"url": url}, session=session)
    tools.wait_event("Page.loadEventFired", session)
    load_seconds = time.monotonic() - began

    faults = []
    for event in tools.events[before:]:
        method, params = event["method"], event.get("params", {})
        if method == "Network.requestWillBeSent" and params["request"]["url"] != url:
            faults.append("request: " + params["request"]["url"])
        elif method == "Runtime.consoleAPICalled" and params.get("type") in (
                "error", "warning", "assert"):
            faults.append("console %s: %s" % (params["type"], json.dumps(params.get("args"))))
        elif method == "Runtime.exceptionThrown":
            faults.append("exception: " + json.dumps(params.get("exceptionDetails")))
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            faults.append("log: " + params["entry"].get("text", ""))
    if faults:
        raise Failure("the page did more than show itself:\n  " + "\n  ".join(faults))

    root = tools.call("DOM.getDocument", {"depth": 0}, session=session)["root"]["nodeId"]
    for selector in ("script", "b", "img", "iframe", "link", "object"):
        found = tools.call("DOM.querySelectorAll", {"nodeId": root, "selector": selector},
                           session=session)["nodeIds"]
        if found:
            raise Failure("%d <%s> element(s) in the page: a text was not escaped"
                          % (len(found), selector))

    page = tools.call("Page.captureScreenshot", {"format": "png"}, session=session)
    with open(os.path.join(shots, case + "-page.png"), "wb") as f:
        f.write(base64.b64decode(page["data"]))

    box = tools.call("DOM.querySelector", {"nodeId": root, "selector": "div.box"},
                     session=session)["nodeId"]
    if not box:
        raise Failure("the page has no timeline")
    quad = tools.call("DOM.getBoxModel", {"nodeId": box}, session=session)["model"]["border"]
    clip = {"x": quad[0], "y": quad[1], "width": quad[2] - quad[0], "height": quad[5] - quad[1],
            "scale": 1}
    timeline = base64.b64decode(tools.call("Page.captureScreenshot", {
        "format": "png", "clip": clip, "captureBeyondViewport": True}, session=session)["data"])
    with open(os.path.join(shots, case + "-timeline.png"), "wb") as f:
        f.write(timeline)
    counts = colour_counts(timeline)
    print("timeline %dx%d px; pixels by outcome colour: %s"
          % (clip["width"], clip["height"], counts))
    missing = [name for name, count in counts.items() if count < 20]
    if missing:
        raise Failure("the timeline shows no bars coloured for: " + ", ".join(missing))

    table = tools.call("DOM.querySelector", {"nodeId": root, "selector": "table.d"},
                       session=session)["nodeId"]
    quad = tools.call("DOM.getBoxModel", {"nodeId": table}, session=session)["model"]["border"]
    clip = {"x": 0, "y": quad[1] - 40, "width": VIEW_WIDTH, "height": min(1200, quad[5] - quad[1]),
            "scale": 1}
    shot = tools.call("Page.captureScreenshot", {
        "format": "png", "clip": clip, "captureBeyondViewport": True}, session=session)
    with open(os.path.join(shots, case + "-table.png"), "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    return load_seconds


def main():
    build, case = sys.argv[1], sys.argv[2]
    if not os.access(CHROMIUM, os.X_OK):
        print("SKIP: %s is not installed (apt-get install chromium)" % CHROMIUM)
        return 77
    shots = os.path.join(build, "screenshots", "browser")
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kviron-report-")
    process = tools = None
    try:
        results = results_fixtures.small() if case == "small" else results_fixtures.fleet()
        run = os.path.join(work, "run-" + case)
        os.makedirs(run)
        with open(os.path.join(run, "results.json"), "w", encoding="utf-8") as f:
            json.dump(results, f, ensure_ascii=False, indent=2)
        made = subprocess.run([os.path.join(build, "kviron-fleet"), "report", run],
                              capture_output=True, text=True, timeout=STEP_SECONDS)
        if made.returncode != 0:
            raise Failure("kviron-fleet report: exit %d: %s" % (made.returncode, made.stderr))
        report = os.path.join(run, "report.html")
        size = os.path.getsize(report)
        print("%s: %d devices, report %d bytes (%.0f KiB)"
              % (case, len(results["devices"]), size, size / 1024))
        with open(report, encoding="utf-8") as f:
            html = f.read()
        if case == "fleet":
            # Packed lanes: each relay ran eight at a time, so eight lanes, not one per device.
            for relay in ("relay-a", "relay-b", "relay-c"):
                heading = re.search("Узел %s — [0-9]+ УСПД, дорожек: ([0-9]+)<" % relay, html)
                if not heading or heading.group(1) != "8":
                    raise Failure("the timeline of %s is not packed into 8 lanes: %s"
                                  % (relay, heading and heading.group(0)))
            # The relay without results is a warning at the top and a row of the relay table;
            # the release stands in the heading.
            top = html[html.index("<h1>"):html.index("<h2>")]
            for told in ("нет результатов узлов (1): relay-d.",
                         "Выпуск 13.997 (AUF, sha256 <code>1a2b3c4d5e6f</code>)"):
                if told not in top:
                    raise Failure("the page's top does not say %r" % told)
            if "<tr><td>relay-d</td>" not in html or "нет результатов</td>" not in html:
                raise Failure("the relay table has no row for the relay without results")
        shutil.copy(report, os.path.join(shots, case + "-report.html"))

        log = open(os.path.join(work, "chromium.log"), "wb")
        profile = os.path.join(work, "profile")
        process, to_browser, from_browser = start_chromium(profile, log)
        tools = DevTools(process, to_browser, from_browser)
        targets = tools.call("Target.getTargets")["targetInfos"]
        page = next((t for t in targets if t["type"] == "page"), None)
        if page is None:
            page = {"targetId": tools.call("Target.createTarget", {"url": "about:blank"})[
                "targetId"]}
        session = tools.call("Target.attachToTarget",
                             {"targetId": page["targetId"], "flatten": True})["sessionId"]
        url = "file://" + report
        seconds = check_page(tools, session, url, shots, case)
        print("%s: navigation to load event %.2f s; screenshots in %s" % (case, seconds, shots))
        return 0
    except Failure as failure:
        print("FAIL: %s" % failure)
        log_path = os.path.join(work, "chromium.log")
        if os.path.exists(log_path):
            with open(log_path, errors="replace") as f:
                print("chromium's output (end):\n" + f.read()[-3000:])
        return 1
    finally:
        if process is not None:
            stop_chromium(process, tools)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
