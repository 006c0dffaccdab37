#!/usr/bin/env python3
"""Writes the seed inputs of the three harnesses into fuzz/corpus/<harness>/seed-*.

The encodings are those documented at the top of each harness (fuzz/<harness>/*_fuzzer.cpp).
Rerun after changing an encoding; the fuzzers' own finds are promoted next to these (see
scripts/soak.sh)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v):
    return bytes([v & 0xFF])


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def fill(data=b""):
    """A Fill field: the count of bytes given, the bytes."""
    return u8(len(data)) + data


def write(harness, name, data):
    folder = os.path.join(HERE, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------------------------
# control: operations, each a U8 (low 4 bits) and its fields.
NOW, STATUS, BEFORE, PEND = 0, 1, 2, 3


def c_open(slot=0):
    return u8(0) + u8(slot) + u8(0)


def c_close(slot=0, deferred=0, close_plan=u8(NOW)):
    """Cleanup's request at once; the binding's close as planned; deferred: closed on another thread
    while operations are still pended."""
    return u8(1) + u8(slot) + u8(NOW) + close_plan + u8(deferred) + u8(0) + u8(0)


def c_read(slot, length):
    return u8(2) + u8(slot) + u16(length)


def c_write(slot, plan, length, data=b""):
    return u8(3) + u8(slot) + plan + u16(length) + fill(data)


def c_control(slot, code, in_len, same, out_len=0, contents=b"", plan=u8(NOW)):
    """`code`: 0..7 one of the eight codes, or the bytes of another choice."""
    code = u8(code) if isinstance(code, int) else code
    body = u8(4) + u8(slot) + code + u16(in_len) + u8(1 if same else 0)
    if not same:
        body += u16(out_len)
    return body + contents + plan


def c_filter(slot=0, pick=0, plan=u8(NOW)):
    return u8(7) + u8(slot) + u8(pick) + plan


def c_cancel(slot=0):
    return u8(8) + u8(slot)


def c_indicate(dest=0, length=60, data=b"", cpu=0, plan=u8(NOW)):
    return u8(9) + u8(dest) + u8(0) + u16(length - 14) + fill(data) + u8(cpu) + plan


def c_complete(kind, status_pick=0, cpu=0, forced=0):
    return u8(11) + u8(kind) + u8(forced) + u8(status_pick) + u8(cpu)


def c_stats(slot=0):
    return u8(13) + u8(slot)


def controls():
    # Codes 0..7 pick the eight codes; an OID code is followed by the OID head flag.
    oid_head = u8(1) + u8(5) + u8(0) + u16(4)  # head: OID_GEN_CURRENT_PACKET_FILTER's index 5, a fitting Length
    write("control", "every-code", c_open() + c_filter() +
          c_control(0, 0, 12, True, contents=oid_head + fill(b"\x20\0\0\0")) +
          c_control(0, 1, 12, True, contents=oid_head + fill()) +
          c_control(0, 2, 0, True, contents=fill()) +
          c_control(0, 3, 6, True, contents=fill(b"\x02\0\0\0\0\x01")) +
          c_control(0, 4, 0, True, contents=fill()) +
          c_control(0, 5, 0, True, contents=fill()) +
          c_control(0, 6, 28, True, contents=fill()) +
          c_control(0, 7, 3, False, 5, contents=fill(b"abc")) +
          c_control(0, u8(192) + u32(0x80000020), 8, False, 8, contents=fill()) +
          c_close())
    link_speed = u8(1) + u8(4) + u8(0) + u16(4)  # OID_GEN_LINK_SPEED, which the adapter answers
    write("control", "blocks-exhausted", c_open() +
          b"".join(c_control(0, 1, 16, True, contents=link_speed + fill(), plan=u8(PEND)) for _ in range(4)) +
          c_control(0, 6, 28, True, contents=fill()) +
          c_control(0, 2, 0, True, contents=fill(), plan=u8(PEND)) +
          c_complete(1) + c_control(0, 2, 0, True, contents=fill(), plan=u8(PEND)) +
          c_complete(2) + c_complete(1) + c_close())
    write("control", "reads-and-frames", c_open() + c_filter() + c_read(0, 1514) + c_read(0, 60) + c_read(0, 13) +
          c_indicate(0, 100) + c_indicate(0, 900, plan=u8(PEND)) + c_complete(3) +
          c_read(0, 200) + c_cancel() + c_read(0, 300) + c_stats() + c_close())
    write("control", "writes-and-reopen", c_open() + c_write(0, u8(NOW), 60, b"\xff" * 6) +
          c_write(0, u8(PEND), 1514) + c_write(0, u8(BEFORE) + u8(1) + u8(0), 100) + c_write(0, u8(NOW), 0) +
          c_write(0, u8(NOW), 1600) + c_stats() + c_complete(0) + c_close() + c_open() + c_read(0, 100) +
          c_open(1) + c_filter(1) + c_read(1, 100) + c_indicate(0, 80) + c_close(0) + c_close(1))
    write("control", "deferred-close", c_open() + c_filter() + c_read(0, 100) + c_read(0, 900) +
          c_indicate(0, 1000, plan=u8(PEND)) + c_write(0, u8(PEND), 60) +
          c_control(0, 1, 16, True, contents=link_speed + fill(), plan=u8(PEND)) +
          c_control(0, 2, 0, True, contents=fill(), plan=u8(PEND)) + c_close(0, deferred=1, close_plan=u8(PEND)) +
          c_open() + c_write(0, u8(PEND), 60) + c_close(0, deferred=1))
    write("control", "faults", c_open() + u8(0x82) + u8(1) + u8(0) + u8(0) + u16(100) +  # read, Mdl fault
          u8(0x82) + u8(3) + u8(0) + u8(0) + u16(100) +                                   # read, Packet fault
          c_filter() + c_read(0, 100) + u8(0x89) + u8(2) + u8(0) + u8(0) + u8(0) + u16(50) + fill() + u8(0) + u8(0) +
          c_close() + u8(0x80) + u8(4) + u8(0) + u8(0) + u8(0) + c_open())


# ---------------------------------------------------------------------------------------------
# receive: setup, then operations.
def r_read(length, fault=False, mdl=True):
    return u8(0x80 if fault else 0) + u16(length) + (u8(1 if mdl else 0) if fault else b"")


def r_frame(header_size=14, address=2, packet=100, lookahead=(0,), plan=u8(NOW), report=None, fault=False,
            header=b"", data=b"", cpu=0):
    """lookahead: (0,) all of the data, (1, n) the first n bytes, (2,) none."""
    body = u8(0x82 if fault else 2) + u8(header_size) + u8(address) + fill(header) + u16(packet)
    body += u8(lookahead[0]) + (u16(lookahead[1]) if lookahead[0] == 1 else b"")
    body += fill(data) + u8(cpu) + plan
    body += u8(1) + u16(report) if report is not None else u8(0) + u16(0)
    return body


def r_complete(status_pick=0, report=None, cpu=0):
    return u8(5) + u8(status_pick) + (u8(1) + u16(report) if report is not None else u8(0) + u16(0)) + u8(cpu)


def receives():
    promiscuous = u8(0)
    station = b"\x02\x00\x00\x00\x00\x07"
    write("receive", "lookahead-and-transfer", promiscuous + u8(1) + station +
          r_read(214) + r_read(100) + r_read(14) + r_read(1514) +
          r_frame(packet=200) + r_frame(packet=200) + r_frame(packet=0) +
          r_frame(packet=1500, lookahead=(1, 256)) + r_frame(packet=300, lookahead=(1, 100)) + u8(7))
    write("receive", "size-rules", promiscuous + u8(0) + r_read(60) + r_read(60) + r_read(60) +
          r_frame(header_size=15) + r_frame(header_size=11) + r_frame(header_size=12) + r_frame(header_size=13) +
          r_frame(header_size=3) + r_frame(lookahead=(2,)) + r_frame(address=5, header=b"\x01\x00\x5e") + u8(7))
    write("receive", "pended-transfers", promiscuous + u8(2) + r_read(600) + r_read(80) + r_read(14) +
          r_frame(packet=500, lookahead=(1, 64), plan=u8(PEND)) +
          r_frame(packet=500, lookahead=(1, 64), plan=u8(PEND)) +
          r_frame(packet=500, lookahead=(1, 64), plan=u8(STATUS) + u8(1), report=3) +
          u8(4) + r_complete(1, report=7) + r_complete(0) + u8(7))
    write("receive", "filter-settings", u8(1) + u8(0) + r_read(100) + r_read(100) + r_read(100) +
          r_frame(address=4) + r_frame(address=0) + u8(6) + u8(0) + b"\x02\x00\x00\x00\x00\x01" +
          r_frame(address=4) + r_frame(address=1) + u8(6) + u8(1) + r_frame(address=5) + u8(6) + u8(2) +
          r_frame(address=3) + u8(6) + u8(3) + u8(0) + r_frame(address=5) + u8(7))
    write("receive", "faults", promiscuous + u8(0) + r_read(100, fault=True) + r_read(100, fault=True, mdl=False) +
          r_read(100) + r_frame(fault=True) + r_read(100) + r_frame(packet=500, lookahead=(1, 10), fault=True) + u8(7))


# ---------------------------------------------------------------------------------------------
# nic_binding
def nic_bindings():
    REG_SZ_PICK, EXPAND, MULTI = 0, 160, 161  # type picks: below 160 REG_SZ, then the others in turn
    open_now, open_pend = u8(0), u8(3) + u8(1) + u8(0)
    text = "vesk0".encode("utf-16-le")
    write("nic_binding", "terminated", u8(0) + u8(REG_SZ_PICK) + u16(len(text) + 2) + text + b"\0\0" + open_now + u8(1))
    write("nic_binding", "unterminated-odd", u8(0) + u8(REG_SZ_PICK) + u16(len(text) + 1) + text + b"Z" + open_now + u8(0))
    write("nic_binding", "named-mixed-case", u8(2) + u8(REG_SZ_PICK) + u8(1) + u8(0x5A) + u8(0) + open_pend + u8(1))
    write("nic_binding", "expand-sz", u8(2) + u8(EXPAND) + u8(0) + u8(0) + u8(0) + open_now + u8(0))
    write("nic_binding", "multi-sz", u8(2) + u8(MULTI) + u8(2) + u8(0) + u8(0) + open_now + u8(0))
    write("nic_binding", "too-long", u8(1) + u8(REG_SZ_PICK) + u32(65520) + u8(1) + b"A" + open_now + u8(0))
    write("nic_binding", "longest", u8(1) + u8(REG_SZ_PICK) + u32(65518) + u8(1) + b"A" + open_now + u8(0))
    write("nic_binding", "refused-open", u8(2) + u8(REG_SZ_PICK) + u8(0) + u8(0) + u8(0) + u8(1) + u8(2) + u8(1))
    write("nic_binding", "missing", u8(3) + u8(REG_SZ_PICK) + open_now + u8(0))


controls()
receives()
nic_bindings()
