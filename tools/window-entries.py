#!/usr/bin/env python3
"""Writes the entries an operator leaves in the window into a settings file, as the program keeps
them, for unattended runs that start from those entries:

    window-entries.py SETTINGS CHANNEL ADDRESS [PROXY]
    window-entries.py SETTINGS --modem PORT PHONE [BAUD [MBNUM]]

CHANNEL is the channel text of the window (HTTP or HTTPS), ADDRESS the device address
("127.0.0.1:8443"). With --modem the modem options dialog's entries are written instead: the
serial port of the modem, the device's telephone number, the baud rate (115200 by default) and
the device's MODBUS number (1 by default); the dialog's other entries keep their defaults. Other
values of the file (credentials, the trusted CA file) are kept; the file is written with mode
0600 in a folder of mode 0700.
"""
import json
import os
import sys

KEY = "Software\\Norvik-E\\VodeVadiva4000"
MODEM_KEY = KEY + "\\Modem"
USAGE = ("usage: window-entries.py SETTINGS CHANNEL ADDRESS [PROXY]\n"
         "       window-entries.py SETTINGS --modem PORT PHONE [BAUD [MBNUM]]")


def whole_number(text):
    try:
        value = int(text)
    except ValueError:
        sys.exit(f"window-entries.py: '{text}' is not a whole number")
    if not -2**31 <= value < 2**31:
        sys.exit(f"window-entries.py: {text} is out of range")
    return value


def entries(argv):
    """The key and the values to write into it."""
    if len(argv) >= 3 and argv[2] == "--modem":
        if len(argv) not in (5, 6, 7):
            sys.exit(USAGE)
        port, phone = argv[3:5]
        baud = whole_number(argv[5]) if len(argv) > 5 else 115200
        number = whole_number(argv[6]) if len(argv) > 6 else 1
        # The texts as strings, the speed and the MODBUS number as integers, as the program
        # keeps them.
        return MODEM_KEY, {"Port": port, "Phone": phone, "Baud": baud, "MbNum": number}
    if len(argv) not in (4, 5):
        sys.exit(USAGE)
    channel, address = argv[2:4]
    proxy = argv[4] if len(argv) == 5 else ""
    return KEY, {"cbCOM_Text": channel, "edIP_Text": address, "EdProxy_Text": proxy}


def main(argv):
    key, values = entries(argv)
    path = argv[1]
    data = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    data.setdefault(key, {}).update(values)
    os.makedirs(os.path.dirname(os.path.abspath(path)), mode=0o700, exist_ok=True)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False)
    os.chmod(path, 0o600)


if __name__ == "__main__":
    main(sys.argv)
