#!/usr/bin/env python3
"""The secrets check of the end-to-end runs.

  secrets.py check FOLDER SECRETS_FILE [EXEMPT_NAME...]
      Every file under FOLDER (recursively, links not followed) is searched for every secret of
      SECRETS_FILE (one "LOGIN<TAB>PASSWORD" or "<TAB>PASSWORD" a line, UTF-8) in each form that
      would leak it: the password's bytes in UTF-8 and Windows-1251, URL-encoded (both ways of
      writing a blank), and, where a login is known, base64 of "LOGIN:PASSWORD" as a Basic
      authorization header carries it (allowed on the wire only). Files named EXEMPT_NAME are the
      test's own inputs to a peer (such as a proxy's configuration) and files given by
      their whole path are skipped. Prints one
      line per finding and exits 1 when there is any.

  secrets.py sample ROOT_PID OUT MIN_AGE_SECONDS PROGRAM
      Until ROOT_PID ends (at most 600 s), appends to OUT the command line of every process below
      ROOT_PID that runs PROGRAM (the wrappers that start it, such as timeout, are not the
      program's) and of every process below those, once it has run for at least MIN_AGE_SECONDS,
      each one once: what `ps` shows every user of the machine while the program runs.
"""
import base64
import os
import sys
import time
import urllib.parse


def forms(login, password):
    found = []
    for encoding in ("utf-8", "cp1251"):
        try:
            raw = password.encode(encoding)
        except UnicodeEncodeError:
            continue
        found.append((raw, encoding))
        for quote in (urllib.parse.quote_from_bytes, ):
            for safe in ("", "/"):
                text = quote(raw, safe=safe).encode("ascii")
                if text != raw:
                    found.append((text, "URL-encoded " + encoding))
        plus = urllib.parse.quote_plus(raw.decode("latin-1"), safe="", encoding="latin-1")
        if plus.encode("ascii") != raw:
            found.append((plus.encode("ascii"), "URL-encoded (+) " + encoding))
        if login:
            try:
                pair = (login + ":" + password).encode(encoding)
            except UnicodeEncodeError:
                continue
            found.append((base64.b64encode(pair), "base64 of login:password " + encoding))
    return found


def check(folder, secrets_file, exempt):
    patterns = []
    with open(secrets_file, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "\t" not in line:
                continue
            login, password = line.split("\t", 1)
            if password:
                patterns += [(p, what, password) for p, what in forms(login, password)]
    findings = []
    for top, folders, files in os.walk(folder):
        for name in files:
            if name in exempt or os.path.join(top, name) in exempt:
                continue
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            for pattern, what, password in patterns:
                if pattern in data:
                    findings.append("a secret (%s) in %s" % (what, path))
    for finding in sorted(set(findings)):
        print(finding)
    return 1 if findings else 0


def children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        children.setdefault(int(fields[1]), []).append((int(entry), int(fields[19])))
    return children


def runs(pid, program):
    try:
        return os.path.realpath("/proc/%d/exe" % pid) == program
    except OSError:
        return False


def sample(root, out, min_age, program):
    ticks = os.sysconf("SC_CLK_TCK")
    program = os.path.realpath(program)
    seen = set()
    end = time.monotonic() + 600
    with open(out, "ab") as f:
        while time.monotonic() < end and os.path.exists("/proc/%d" % root):
            with open("/proc/uptime") as u:
                uptime = float(u.read().split()[0])
            children = children_map()
            stack = [(pid, False) for pid, _ in children.get(root, [])]
            starts = {pid: start for kids in children.values() for pid, start in kids}
            while stack:
                pid, below = stack.pop()
                below = below or runs(pid, program)
                stack += [(kid, below) for kid, _ in children.get(pid, [])]
                if not below or uptime - starts[pid] / ticks < min_age:
                    continue
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as c:
                        line = c.read().replace(b"\0", b" ").strip()
                except OSError:
                    continue
                if line and (pid, line) not in seen:
                    seen.add((pid, line))
                    f.write(line + b"\n")
                    f.flush()
            time.sleep(0.05)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3], set(sys.argv[4:])))
    if sys.argv[1] == "sample":
        sys.exit(sample(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]))
    sys.exit("usage: secrets.py check|sample ...")
