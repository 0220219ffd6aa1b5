#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/ (small valid and near-valid
inputs). Files named crash-* (reproducers of fixed faults) are left alone."""
import gzip
import io
import json
import os
import struct
import sys
import tarfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "corpus")


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(body, high_first=True):
    crc = crc16(body)
    return bytes(body) + (bytes([crc >> 8, crc & 0xFF]) if high_first else bytes([crc & 0xFF, crc >> 8]))


def answers(*frames):
    out = b""
    for f in frames:
        out += bytes([len(f)]) + f
    return out


def write(target, name, data):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def cp1251(text):
    return text.encode("cp1251")


def gz(data, name="package.tar"):
    buf = io.BytesIO()
    with gzip.GzipFile(filename=name, mode="wb", fileobj=buf, mtime=0) as f:
        f.write(data)
    return buf.getvalue()


def tar(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if kind == "file":
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = data.decode()
                t.addfile(info)
    # Only the two end blocks, without the record padding that tar adds after them.
    data = buf.getvalue().rstrip(b"\0")
    return data + b"\0" * (-len(data) % 512) + b"\0" * 1024


# strfunc: separator NUL text NUL base path
write("strfunc", "url-full", "/\0https://user:pw@host.example:8443/a/b?c\0/base/")
write("strfunc", "url-relative", "\\\0../up/x.htm\0/flash/web/")
write("strfunc", "fields", " \0AUL.kviron7 12 150 отладка\0")
write("strfunc", "number", ".\0-2147483648\0")
write("strfunc", "proxy", ":\0proxy:3128\0")

write("version_answer", "plain", "12 150")
write("version_answer", "debug", "12 150 отладка спец\r\n")
write("version_answer", "error", "ошибка доступа")
write("version_answer", "big", "99999999999 1")
write("version_answer", "negative", "-32768 -1")

write("device_info", "full", "Machine=kviron7\r\nKernelVer=215\r\nOther=x\r\n")
write("device_info", "case", "machine=KV\nkernelver=-5\n")
write("device_info", "bad-kernel", "KernelVer=2.15\rMachine=")

write("applet_page", "page", "var JA_MAJOR = 1;\r\nvar JA_MINOR = 23;\r\n")
write("applet_page", "missing", "JA_MAJOR = 1;\n")
write("applet_page", "huge", "JA_MAJOR=99999999999\nJA_MINOR=1\n")

write("file_info", "ok", "Size=1024\r\nCRC=3735928559\r\n")
write("file_info", "negative", "Size=-1\r\nCRC=0\r\n")
write("file_info", "missing", "CRC=1\r\n")

# packet targets: first byte options, then [length][answer]...
ident = frame([1, 0x60, 12, 150, 0x80, 0, 0, 0, 0, 0, 0])
write("packet_identify", "ok", b"\x00" + answers(ident))
write("packet_identify", "retry-standard-order", b"\x00" + answers(b"\x01\x60", *([b""] * 5), frame([1, 0x60, 5, 40, 0x40, 0, 0, 0, 0, 0, 0], False)))
write("packet_identify", "refused", b"\x00" + answers(frame([1, 0xE0, 1])))
write("packet_identify", "fix-crc", b"\x01" + answers(bytes([1, 0x60, 4, 200, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0])))

write("packet_answer", "identify", b"\x00" + answers(ident))
write("packet_answer", "portion", b"\x0a" + answers(frame([1, 0x54, 0])))
write("packet_answer", "portion-sized-wrong-number", b"\x5a" + answers(frame([1, 0x6B, 7])))
write("packet_answer", "wait-ready-standard", b"\x2b" + answers(frame([1, 0x57], False)))
write("packet_answer", "short", b"\x01" + answers(b"\x01\x65"))
write("packet_answer", "fix-crc", b"\x13" + answers(bytes([1, 0x65, 1, 2, 3, 4, 0, 0])))

write("packet_serial", "short-form", b"\x00" + answers(frame([1, 0x65, 0x12, 0x34, 0xAB, 0xCD])))
write("packet_serial", "counted", b"\x02" + answers(frame([1, 0x6D, 9, 0, 1, 2, 3, 4] + list(cp1251("сб 12")))))
write("packet_serial", "counted-overlong", b"\x02" + answers(frame([1, 0x6D, 0xFF, 0xFF, 1, 2])))
write("packet_serial", "fix-crc", b"\x03" + answers(bytes([1, 0x6D, 4, 0, 9, 8, 7, 6, 0, 0])))

info = cp1251("Machine=kviron7\r\nKernelVer=215\r\n")
write("packet_device_info", "ok", b"\x00" + answers(frame([1, 0x7C, 0, 0, 0, len(info), 0] + list(info))))
write("packet_device_info", "length-too-long", b"\x00" + answers(frame([1, 0x7C, 0, 0, 0, 200, 0] + list(info))))
write("packet_device_info", "fix-crc", b"\x01" + answers(bytes([1, 0x7C, 0, 0, 0, 3, 0]) + b"a=b\0\0"))

page = b"JA_MAJOR = 1;\r\nJA_MINOR = 2;\r\n"
open_answer = frame([1, 0x55] + list(struct.pack("<i", len(page))) + [0])
portions = [frame([1, 0x7A, 0, 16, 0] + list(page[:16])), frame([1, 0x7A, 1, len(page) - 16, 0] + list(page[16:]))]
write("packet_file", "two-portions", b"\x00" + answers(open_answer, *portions, frame([1, 0x57])))
write("packet_file", "misnumbered", b"\x00" + answers(open_answer, frame([1, 0x7A, 5, 1, 0, 65]), frame([1, 0x7A, 5, 1, 0, 65]), frame([1, 0x7A, 5, 1, 0, 65])))
write("packet_file", "overshoot", b"\x00" + answers(frame([1, 0x55, 1, 0, 0, 0, 0]), frame([1, 0x7A, 0, 3, 0, 65, 66, 67])))
write("packet_file", "zero-length-portions", b"\x00" + answers(frame([1, 0x55, 1, 0, 0, 0, 0]), *([frame([1, 0x7A, 0, 0, 0, 0])] * 4)))
write("packet_file", "fix-crc", b"\x01" + answers(bytes([1, 0x55, 2, 0, 0, 0, 0, 0]), bytes([1, 0x7A, 0, 2, 0, 72, 73, 0, 0])))

write("pgc_greeting", "client-ok", b"\x00PGC ver=1 phone=1001\0")
write("pgc_greeting", "client-no-phone", b"\x00PGC ver=1\0")
write("pgc_greeting", "client-foreign", b"\x00HTTP/1.1 400\r\n\r\n")
write("pgc_greeting", "server-ok", b"\x01PGC ver=1 phone=1001\0")
write("pgc_greeting", "server-short", b"\x01phone=")
write("pgc_greeting", "server-other", b"\x01PGC phone=\xe2\xf5\x00")

inner = tar([("firmware.bin", "file", b"\x7fELF firmware"), ("etc/", "dir", b""), ("etc/config", "file", b"a=1\n"),
             ("link", "symlink", b"/etc/passwd"), ("../escape", "file", b"x")])
package_tgz = gz(inner)
write("gzip", "ok", gz(b"hello gzip " * 20, "test.txt"))
write("gzip", "empty", gz(b"", "e"))
damaged = bytearray(gz(b"data " * 10, "d"))
damaged[-8] ^= 1
write("gzip", "bad-crc", bytes(damaged))
write("gzip", "truncated", gz(b"abc" * 50, "t")[:-5])
write("gzip", "not-gzip", b"PK\x03\x04")

write("unpack_package", "ok", tar([("package.tgz", "file", package_tgz), ("digest", "file", b"sig")]))
write("unpack_package", "upper-case", tar([("PACKAGE.TGZ", "file", package_tgz)]))
write("unpack_package", "no-member", tar([("other", "file", b"x")]))
write("unpack_package", "damaged-gzip", tar([("package.tgz", "file", package_tgz[:40])]))

write("unpack_inner_tar", "ok", inner)
write("unpack_inner_tar", "empty", b"\0" * 1024)
write("unpack_inner_tar", "names", tar([(".", "file", b"a"), ("..", "file", b"b"), ("a/b/c", "file", b"c"), ("c", "file", b"d")]))
write("unpack_inner_tar", "truncated", inner[:700])


def resource_block(strings, raws, version):
    data = b""
    entries = []
    for name, content in raws:
        entries.append((name, len(data), len(content)))
        data += content
    directory = struct.pack("<I", len(strings))
    for i, text in strings:
        t = text.encode()
        directory += struct.pack("<II", i, len(t)) + t
    directory += struct.pack("<I", len(entries))
    for name, offset, size in entries:
        n = name.encode()
        directory += struct.pack("<I", len(n)) + n + struct.pack("<QQ", offset, size)
    if version is None:
        directory += struct.pack("<I", 0)
    else:
        product, translations, values = version
        directory += struct.pack("<I", 1) + struct.pack("<4H", *product) + struct.pack("<I", len(translations))
        directory += b"".join(struct.pack("<I", t) for t in translations)
        directory += struct.pack("<I", len(values))
        for k, v in values:
            kb, vb = k.encode(), v.encode()
            directory += struct.pack("<I", len(kb)) + kb + struct.pack("<I", len(vb)) + vb
    return data, directory


def framed_input(data, directory):
    # The target's framing: option byte 1, then the directory offset, then data + directory.
    return b"\x01" + bytes([min(len(data), 255)]) + data + directory


def whole_file(data, directory):
    block = data + directory
    trailer = b"KVRESBLK" + struct.pack("<II", 1, zlib.crc32(directory)) + struct.pack(
        "<QQQ", len(block) + 40, len(data), len(directory))
    return b"\x00" + b"\x7fELF program" + block + trailer


d, dirb = resource_block([(1, "13.997.rootfs.img"), (32767, "AUF")], [("RD1", b"content")],
                         ((13, 997, 0, 0), [0x041904E3], [("\\StringFileInfo\\041904E3\\ProductName", "КВИРОН")]))
write("program_resources", "framed", framed_input(d, dirb))
write("program_resources", "whole", whole_file(d, dirb))
d2, dir2 = resource_block([], [("a", b"x"), ("A", b"y")], None)
write("program_resources", "duplicate-names", framed_input(d2, dir2))
write("program_resources", "no-block", b"\x00\x7fELF plain program")
write("program_resources", "bad-trailer", b"\x00" + whole_file(d, dirb)[1:-20] + b"\xff" * 20)

write("settings_store", "ok", json.dumps({"Software\\Norvik-E\\VodeVadiva4000": {"Login": "admin", "Count": 3, "Big": 4294967296, "F": 1.5, "L": [1]}}))
write("settings_store", "empty-object", "{}")
write("settings_store", "not-json", "{\"a\": ")
write("settings_store", "wrong-layout", "{\"a\": 1}")
write("settings_store", "case", json.dumps({"Software\\A": {"x": "1"}, "software\\a": {"X": 2}}) + "    ")

write("credentials_file", "full", json.dumps({"auto": {"login": "admin", "password": "p"}, "table": [
    {"min": "4.106", "max": "4.255", "login": "a", "password": "b"}, {"login": "c", "password": "d"}],
    "ca_file": "ca.pem"}))
write("credentials_file", "bad-version", json.dumps({"table": [{"min": "4", "login": "a", "password": "b"}]}))
write("credentials_file", "blank-password", json.dumps({"auto": {"password": " \t"}}))
write("credentials_file", "too-many", json.dumps({"table": [{}, {}, {}, {}]}))
write("credentials_file", "nothing", "{}")
write("credentials_file", "not-json", "[1,")
