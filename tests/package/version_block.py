#!/usr/bin/env python3
"""Prints the file version of a Windows binary's version block (VS_FIXEDFILEINFO),
e.g. 1.0.0.2, and exits 1 when the binary has none."""
import struct
import sys

SIGNATURE = struct.pack("<I", 0xFEEF04BD)
KEY = "VS_VERSION_INFO".encode("utf-16-le")


def file_version(data):
    key = data.find(KEY)
    if key < 0:
        return None
    fixed = data.find(SIGNATURE, key)
    if fixed < 0:
        return None
    # dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS
    _, _, ms, ls = struct.unpack_from("<4I", data, fixed)
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def main():
    with open(sys.argv[1], "rb") as f:
        version = file_version(f.read())
    if version is None:
        print("%s: no version block" % sys.argv[1], file=sys.stderr)
        return 1
    print(version)
    return 0


if __name__ == "__main__":
    sys.exit(main())
