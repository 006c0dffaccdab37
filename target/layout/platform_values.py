#!/usr/bin/env python3
"""Writes the platform's sizes and offsets of layout/fields.h as a C++ initialiser list.

The values come from the same oracle as layout_check.py: layout/platform_layout.c compiled for
i386 against the cross compiler's DDK headers, read back from the assembly. The x86 stand-in
build's layout test (tests/layout) compares its own records with them.
Usage: platform_values.py OUTPUT_FILE
"""
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import layout_check  # noqa: E402


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = pathlib.Path(argv[1])
    out.parent.mkdir(parents=True, exist_ok=True)
    here = layout_check.HERE
    names = [line.strip() for line in (here / "layout/fields.h").read_text().splitlines()
             if line.startswith(("SIZE(", "FIELD("))]
    try:
        values = layout_check.layout(["i686-w64-mingw32-gcc", f"-I{layout_check.DDK}",
                                      str(here / "layout/platform_layout.c")], out.with_suffix(".s"))
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"platform layout: the oracle did not compile ({error}); scripts/deps.sh installs "
              "g++-mingw-w64-i686 and mingw-w64-i686-dev", file=sys.stderr)
        return 1
    if len(values) != len(names):
        print(f"platform layout: {len(names)} entries in fields.h, {len(values)} from the oracle",
              file=sys.stderr)
        return 1
    out.write_text("".join(f"{value}UL,  // {name}\n" for name, value in zip(names, values)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
