#!/usr/bin/env python3
"""Writes the entries an operator leaves in the window into a settings file, as the program keeps
them, for unattended runs that start from those entries:

    window-entries.py SETTINGS CHANNEL ADDRESS [PROXY]

CHANNEL is the channel text of the window (HTTP or HTTPS), ADDRESS the device address
("127.0.0.1:8443"). Other values of the file (credentials, the trusted CA file) are kept; the
file is written with mode 0600.
"""
import json
import os
import sys

KEY = "Software\\Norvik-E\\VodeVadiva4000"


def main(argv):
    if len(argv) not in (4, 5):
        sys.exit("usage: window-entries.py SETTINGS CHANNEL ADDRESS [PROXY]")
    path, channel, address = argv[1:4]
    proxy = argv[4] if len(argv) == 5 else ""
    data = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    values = data.setdefault(KEY, {})
    values.update({"cbCOM_Text": channel, "edIP_Text": address, "EdProxy_Text": proxy})
    os.makedirs(os.path.dirname(os.path.abspath(path)), mode=0o700, exist_ok=True)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False)
    os.chmod(path, 0o600)


if __name__ == "__main__":
    main(sys.argv)
