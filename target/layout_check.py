#!/usr/bin/env python3
"""Compares the record layouts of our target-mode headers with the cross compiler's DDK headers.

Both units (layout/platform_layout.c, layout/our_layout.cpp) are compiled to assembly for i386;
each emits the sizes and offsets fields.h lists, in its order, as the array vesk_layout. Every
value must be the same. Usage: layout_check.py OUTPUT_DIR
"""
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
DDK = "/usr/share/mingw-w64/include/ddk"


def layout(command, output):
    subprocess.run(command + ["-S", "-O0", "-o", str(output)], check=True)
    values, inside = [], False
    for line in output.read_text().splitlines():
        if re.match(r"^_?vesk_layout:", line):
            inside = True
        elif inside and (match := re.match(r"\s*\.long\s+(\d+)", line)):
            values.append(int(match.group(1)))
        elif inside and values:
            break
    return values


def main(argv):
    out = pathlib.Path(argv[1] if len(argv) > 1 else "build/target")
    out.mkdir(parents=True, exist_ok=True)
    names = [line.strip() for line in (HERE / "layout/fields.h").read_text().splitlines()
             if line.startswith(("SIZE(", "FIELD("))]
    platform = layout(["i686-w64-mingw32-gcc", f"-I{DDK}", str(HERE / "layout/platform_layout.c")],
                      out / "platform_layout.s")
    ours = layout(["i686-w64-mingw32-g++", "-std=c++20", "-DVESK_TARGET", f"-I{ROOT}/src/nt/include",
                   f"-I{ROOT}/src/ndis/include", str(HERE / "layout/our_layout.cpp")], out / "our_layout.s")
    if not (len(platform) == len(ours) == len(names)):
        print(f"layout check: {len(names)} entries, {len(platform)} from the platform's headers, "
              f"{len(ours)} from ours", file=sys.stderr)
        return 1
    differ = [(name, p, o) for name, p, o in zip(names, platform, ours) if p != o]
    for name, p, o in differ:
        print(f"layout check: {name}: platform {p}, ours {o}", file=sys.stderr)
    if not differ:
        print(f"layout check: {len(names)} sizes and offsets agree with the platform's headers")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
