#!/usr/bin/env python3
"""Checks every value the interface reference states against vesxuser.h, compiled as a client
compiles it (the cross compiler, <windows.h> first):
  interface_check.py DOC HEADER_DIR
Each table row "| `NAME` | `VALUE` | ..." becomes a static assertion: NAME == VALUE for a macro,
offsetof(OPEN_STATISTICS, NAME) == VALUE for a counter; and every IOCTL_ the header defines must
have its row. Exit status 0 when all hold, 1 otherwise, naming what differs."""
import os
import re
import subprocess
import sys
import tempfile

ROW = re.compile(r"^\| `([A-Za-z_0-9]+)` \| `(0x[0-9A-Fa-f]+|[0-9]+)` \|")
COUNTERS = {"BytesSent", "SendsIssued", "SendsCompleted", "FramesIndicated", "FramesDropped",
            "BytesReceived", "ReadsCompleted"}


def main(argv):
    doc, header_dir = argv[1:]
    rows = [m.groups() for line in open(doc, encoding="utf-8") if (m := ROW.match(line))]
    header = open(os.path.join(header_dir, "vesxuser.h"), encoding="utf-8").read()
    failures = []
    stated = {name for name, _ in rows}
    for code in re.findall(r"^#define (IOCTL_[A-Z_0-9]+)", header, re.M):
        if code not in stated:
            failures.append(f"{code} is in vesxuser.h but not in the reference")
    missing = COUNTERS - stated
    if missing:
        failures.append(f"counters without a row: {', '.join(sorted(missing))}")
    lines = ["#include <windows.h>", "#include <cstddef>", '#include "vesxuser.h"']
    for name, value in rows:
        if name in COUNTERS:
            lines.append(f'static_assert(offsetof(OPEN_STATISTICS, {name}) == {value}, "{name} is at offset {value}");')
        else:
            lines.append(f'static_assert({name} == {value}, "{name} is {value}");')
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "interface.cpp")
        open(source, "w").write("\n".join(lines) + "\n")
        compiled = subprocess.run(["i686-w64-mingw32-g++", "-std=c++20", "-fsyntax-only", "-I", header_dir, source],
                                  capture_output=True, text=True)
    if compiled.returncode != 0:
        failures += [line for line in compiled.stderr.splitlines() if "static assertion failed" in line or "error" in line]
    if not rows:
        failures.append("no value rows found")
    for failure in failures:
        print(f"interface check: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"interface check: {len(rows)} values of {os.path.basename(doc)} agree with vesxuser.h")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
