#!/usr/bin/env python3
"""Sets type flags on named type descriptions of a finished type library.

The IDL compiler refuses some flags on a dispatch-only interface (it calls
them inapplicable), although the library format carries them; this writes
them into the compiled library. Usage:
  fix_typelib.py LIBRARY NAME=FLAGS [NAME=FLAGS ...]
FLAGS is a number (e.g. 0x80) that is ORed into the named description's
type flags. Fails when a name is not found.
"""
import struct
import sys

TYPEINFO_SIZE = 0x64
SEGDIR_START = 0x54
NAME_SEGMENT = 7
HAS_HELPDLL = 0x100


def main(argv):
    path, wanted = argv[1], {}
    for arg in argv[2:]:
        name, flags = arg.split("=")
        wanted[name] = int(flags, 0)
    data = bytearray(open(path, "rb").read())
    if data[:4] != b"MSFT":
        sys.exit(path + ": not a type library")
    varflags, = struct.unpack_from("<I", data, 0x14)
    count, = struct.unpack_from("<I", data, 0x20)
    segdir = SEGDIR_START + (4 if varflags & HAS_HELPDLL else 0) + 4 * count
    # Segment directory entries: offset, length, reserved, reserved (16 bytes).
    typeinfos, = struct.unpack_from("<i", data, segdir)
    names, = struct.unpack_from("<i", data, segdir + 16 * NAME_SEGMENT)
    for i in range(count):
        record = typeinfos + i * TYPEINFO_SIZE
        name_offset, = struct.unpack_from("<i", data, record + 0x34)
        entry = names + name_offset
        length = data[entry + 8]
        name = data[entry + 12:entry + 12 + length].decode("latin-1")
        if name in wanted:
            flags, = struct.unpack_from("<I", data, record + 0x30)
            struct.pack_into("<I", data, record + 0x30, flags | wanted.pop(name))
    if wanted:
        sys.exit(path + ": no type description named " + ", ".join(wanted))
    open(path, "wb").write(bytes(data))


if __name__ == "__main__":
    main(sys.argv)
