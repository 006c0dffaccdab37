#!/usr/bin/env python3
"""Writes the image harness's seeds into fuzz/corpus/image/seed-*: small PE32 i386 native images
(under the 4096 bytes a fuzzing run allows), each with code, data with an uninitialised tail,
imports from ntoskrnl.exe and HAL.dll, exports and base relocations; the variants leave out or
change one part. Rerun after changing the builder; the fuzzer's own finds are promoted next to
these (scripts/soak.sh --promote)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "corpus", "image")

BASE = 0x10000
FILE_ALIGN = 0x200
SECTION_ALIGN = 0x1000
CODE, DATA, RDATA, IDATA, RELOC = 0x60000020, 0xC0000040, 0x40000040, 0xC0000040, 0x42000040


def pad(data, size):
    assert len(data) <= size, (len(data), size)
    return data + bytes(size - len(data))


def image(imports, relocations=True, exports=True, subsystem=1, stripped=False):
    """imports: [(module, [names])]. Returns the file's bytes."""
    text_rva, data_rva, rdata_rva, idata_rva, reloc_rva = 0x1000, 0x2000, 0x4000, 0x5000, 0x6000

    # .idata: descriptors, then lookup tables, address tables, names.
    descriptors_size = 20 * (len(imports) + 1)
    tables = []
    cursor = idata_rva + descriptors_size
    for module, names in imports:
        lookup = cursor
        cursor += 4 * (len(names) + 1)
        slots = cursor
        cursor += 4 * (len(names) + 1)
        tables.append((module, names, lookup, slots))
    names_blob = b""
    name_rvas = {}
    for module, names, _, _ in tables:
        for name in names:
            name_rvas[(module, name)] = cursor + len(names_blob)
            names_blob += struct.pack("<H", 0) + name.encode() + b"\0"
            if len(names_blob) % 2:
                names_blob += b"\0"
        name_rvas[module] = cursor + len(names_blob)
        names_blob += module.encode() + b"\0"
    idata = b""
    for module, names, lookup, slots in tables:
        idata += struct.pack("<IIIII", lookup, 0, 0, name_rvas[module], slots)
    idata += bytes(20)
    for module, names, lookup, slots in tables:
        entries = b"".join(struct.pack("<I", name_rvas[(module, n)]) for n in names) + bytes(4)
        idata += entries + entries  # the lookup table, and the address table before binding
    idata += names_blob
    first_slot = tables[0][3] if tables else idata_rva

    # .text: mov eax, [data]; call [first slot]; xor eax, eax; ret 8. Two absolute addresses.
    text = (b"\xA1" + struct.pack("<I", BASE + data_rva) + b"\xFF\x15" + struct.pack("<I", BASE + first_slot) +
            b"\x31\xC0\xC2\x08\x00")
    fixups_text = [text_rva + 1, text_rva + 7]
    # .data: a pointer to the code, then bytes; its virtual size runs past the raw data.
    data = struct.pack("<I", BASE + text_rva) + b"vesk image seed\0"
    fixups_data = [data_rva]

    # .rdata: the export directory, naming the entry and the data.
    rdata = b""
    if exports:
        names_at = rdata_rva + 40
        functions_at = names_at + 16
        ordinals_at = functions_at + 8
        strings_at = ordinals_at + 4
        strings = [b"seed.sys\0", b"DriverEntry\0", b"SeedData\0"]
        offsets = [strings_at]
        for s in strings[:-1]:
            offsets.append(offsets[-1] + len(s))
        rdata = struct.pack("<IIHHIIIIIII", 0, 0, 0, 0, offsets[0], 1, 2, 2, functions_at, names_at, ordinals_at)
        rdata += struct.pack("<II", offsets[1], offsets[2]) + bytes(8)
        rdata += struct.pack("<II", text_rva, data_rva)
        rdata += struct.pack("<HH", 0, 1)
        rdata += b"".join(strings)

    # .reloc: a block per page.
    reloc = b""
    if relocations:
        for page, fixups in ((text_rva, fixups_text), (data_rva, fixups_data)):
            entries = [0x3000 | (f - page) for f in fixups]
            if len(entries) % 2:
                entries.append(0)
            reloc += struct.pack("<II", page, 8 + 2 * len(entries)) + b"".join(struct.pack("<H", e) for e in entries)

    sections = [
        (b".text", text_rva, len(text), text, CODE),
        (b".data", data_rva, 0x1800, data, DATA),
        (b".rdata", rdata_rva, max(len(rdata), 1), rdata, RDATA),
        (b".idata", idata_rva, len(idata), idata, IDATA),
    ]
    if relocations:
        sections.append((b".reloc", reloc_rva, len(reloc), reloc, RELOC))
    size_of_image = 0x7000

    directories = [(0, 0)] * 16
    if exports:
        directories[0] = (rdata_rva, len(rdata))
    directories[1] = (idata_rva, descriptors_size)
    if relocations:
        directories[5] = (reloc_rva, len(reloc))

    characteristics = 0x0002 | 0x0100 | (0x0001 if stripped else 0)
    headers = bytearray(FILE_ALIGN)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, 0x40)
    headers[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", headers, 0x44, 0x14C, len(sections), 0, 0, 0, 224, characteristics)
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 2, 0, 0x200, 0x200, 0, text_rva, text_rva,
                           data_rva, BASE, SECTION_ALIGN, FILE_ALIGN, 5, 1, 0, 0, 5, 1, 0, size_of_image,
                           FILE_ALIGN, 0, subsystem, 0x0140, 0x40000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += b"".join(struct.pack("<II", rva, size) for rva, size in directories)
    assert len(optional) == 224
    headers[0x58:0x58 + 224] = optional
    table = 0x58 + 224
    raw = FILE_ALIGN
    body = b""
    for i, (name, rva, vsize, content, flags) in enumerate(sections):
        raw_size = (len(content) + FILE_ALIGN - 1) // FILE_ALIGN * FILE_ALIGN
        struct.pack_into("<8sIIIIIIHHI", headers, table + 40 * i, name, vsize, rva, raw_size, raw if raw_size else 0,
                         0, 0, 0, 0, flags)
        body += pad(content, raw_size)
        raw += raw_size
    return bytes(headers) + body


def write(name, data):
    os.makedirs(CORPUS, exist_ok=True)
    assert len(data) <= 4096, (name, len(data))
    with open(os.path.join(CORPUS, "seed-" + name), "wb") as f:
        f.write(data)


KERNEL = ("ntoskrnl.exe", ["KeInitializeSpinLock", "ExAllocatePoolWithTag", "InterlockedIncrement"])
HAL = ("HAL.dll", ["KfAcquireSpinLock", "KfReleaseSpinLock"])

write("small", image([KERNEL, HAL]))
write("no-relocations", image([KERNEL], relocations=False))
write("no-exports", image([HAL, KERNEL], exports=False))
write("unknown-names", image([("ndis.sys", ["NdisSend", "lowercase"]), ("OTHER.SYS", ["Routine"])]))
write("console", image([KERNEL], subsystem=3))
write("stripped", image([KERNEL], relocations=False, stripped=True))
