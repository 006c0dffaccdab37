#!/usr/bin/env python3
"""Writes a copy of a PE image with one imported name changed in its import table:
  misname_import.py IMAGE MODULE NAME NEWNAME OUTPUT   (NEWNAME as long as NAME)
The checksum is set again, so that only the name differs."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "target"))
import pecheck  # noqa: E402


def name_offset(image, module, name):
    rva, _ = image.directories[1]
    at = image.offset(rva)
    while True:
        lookup, _, _, module_rva, thunks = struct.unpack_from("<IIIII", image.data, at)
        if module_rva == 0:
            raise SystemExit(f"{module} is not imported")
        if image.string(module_rva).lower() == module.lower():
            entry = image.offset(lookup or thunks)
            while (value := struct.unpack_from("<I", image.data, entry)[0]) != 0:
                if not value & 0x80000000 and image.string(value + 2) == name:
                    return image.offset(value + 2)
                entry += 4
            raise SystemExit(f"{module} has no import {name}")
        at += 20


def main(argv):
    path, module, name, new_name, output = argv[1:]
    if len(new_name) != len(name):
        raise SystemExit("the new name must be as long as the old one")
    data = bytearray(open(path, "rb").read())
    at = name_offset(pecheck.Image(bytes(data)), module, name)
    data[at:at + len(name)] = new_name.encode()
    image = pecheck.Image(bytes(data))
    struct.pack_into("<I", data, image.checksum_at, pecheck.compute_checksum(bytes(data), image.checksum_at))
    open(output, "wb").write(data)


if __name__ == "__main__":
    main(sys.argv)
