"""The results.json files the report's browser test renders: a small mixed run of two relays
with every outcome and texts that need escaping (also in its release and a missing relay), and a
merged run of 1,000 devices over three relays, eight at a time on each, and a fourth relay without
results, made from a fixed seed (the same file every time)."""

import random

OUTCOMES = ["updated", "current", "would_update", "refused", "failed", "cancelled",
            "nothing_done", "not_started"]

# A device name and an error text that break the page unless escaped.
HOSTILE_NAME = "<b>x&amp;y\"z'</b>"
HOSTILE_ERROR = "<script>alert(1)</script> & \"кавычки\" <img src=http://127.0.0.9/x.png>"


def iso(seconds):
    """Seconds from 2026-12-18T05:00:00Z as the journal writes a time."""
    whole = int(seconds)
    millis = int(round((seconds - whole) * 1000))
    hour, rest = divmod(5 * 3600 + whole, 3600)
    return "2026-12-18T%02d:%02d:%02d.%03dZ" % (hour, rest // 60, rest % 60, millis)


def device(name, relay, outcome, start=None, seconds=None, before="12.150", error=None):
    ran = outcome != "not_started"
    return {
        "name": name, "channel": "HTTPS", "address": "10.0.0.1", "relay": relay,
        "exit_code": {"updated": 0, "current": 4, "failed": 1, "cancelled": 2}.get(outcome, 3)
        if ran else -1,
        "meaning": "", "outcome": outcome, "check": False,
        "version_before": before if ran else None,
        "version_after": "13.997" if outcome == "updated" else None,
        "serial": None, "seconds": seconds if ran else 0, "attempts": 1 if ran else 0,
        "last_error": error,
        "started": iso(start) if ran and start is not None else None,
        "ended": iso(start + seconds) if ran and start is not None else None,
    }


def summary(devices):
    counts = {}
    for d in devices:
        counts[d["outcome"]] = counts.get(d["outcome"], 0) + 1
    return counts


def small():
    """Two relays; every outcome once, a failure with a hostile text, a device without times."""
    devices = []
    start = 0.0
    for i, outcome in enumerate(OUTCOMES):
        relay = "north" if i % 2 == 0 else "south"
        error = "связь потеряна" if outcome in ("failed", "cancelled") else None
        devices.append(device("dev-%02d" % i, relay, outcome, start, 40.0 + 10 * i, error=error))
        start += 15.0
    devices.append(device(HOSTILE_NAME, "north", "failed", 30.0, 200.0, "9.2", HOSTILE_ERROR))
    devices.append(device("no-times", "south", "failed", None, 5.0, error="нет времени"))
    return {"check": False, "stopped": None,
            "release": {"version": HOSTILE_NAME, "kind": HOSTILE_ERROR, "sha256": "ab" * 32},
            "summary": summary(devices), "missing": [HOSTILE_NAME], "devices": devices}


# The release of the merged run.
RELEASE = {"version": "13.997", "kind": "AUF", "sha256": "1a2b3c4d5e6f" + "0" * 52}


def fleet(count=1000, relays=("relay-a", "relay-b", "relay-c"), jobs=8):
    """A merged run: each relay ran its share `jobs` at a time, one device after another on each
    job; a few at the end of each relay never started. One device name came from two relays
    with different records (a conflict)."""
    rng = random.Random(20261218)
    devices = []
    per_relay = count // len(relays)
    for r, relay in enumerate(relays):
        share = per_relay + (1 if r < count % len(relays) else 0)
        free = [rng.uniform(0, 5) for _ in range(jobs)]
        for i in range(share):
            name = "%s-%04d" % (relay[-1], i)
            if i >= share - 3:
                devices.append(device(name, relay, "not_started"))
                continue
            roll = rng.random()
            outcome = ("failed" if roll < 0.08 else "cancelled" if roll < 0.1
                       else "current" if roll < 0.3 else "updated")
            seconds = round(rng.uniform(3, 12) if outcome == "current" else rng.uniform(25, 140), 3)
            job = min(range(jobs), key=lambda j: free[j])
            start = free[job]
            free[job] = start + seconds + rng.uniform(0.05, 0.5)
            error = ("Превышено время ожидания ответа УСПД (попытка %d)" % rng.randint(1, 3)
                     if outcome == "failed" else None)
            before = rng.choice(["12.150", "12.150", "12.160", "13.990"])
            devices.append(device(name, relay, outcome, start, seconds, before, error))
    devices.append(device(devices[0]["name"], relays[1], "failed", None, 5.0,
                          error="другая запись"))
    merged_relays = {relay: {"source": "fetched/" + relay, "stopped": None, "check": False,
                             "summary": summary([d for d in devices if d["relay"] == relay]),
                             "release": RELEASE, "missing": False}
                     for relay in relays}
    merged_relays["relay-d"] = {"source": None, "stopped": None, "check": None, "summary": {},
                                "release": None, "missing": True}
    return {
        "check": False, "stopped": None, "release": RELEASE, "summary": summary(devices),
        "relays": merged_relays, "missing": ["relay-d"],
        "duplicates": [], "conflicts": [devices[0]["name"]], "devices": devices,
    }
