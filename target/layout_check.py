#!/usr/bin/env python3
"""Compares every platform record our target-mode headers declare with the platform's layout.

The records and their fields are read from our headers themselves (ntddk.h and ndis.h with
VESK_TARGET, as clang's AST sees them): every record defined at file scope, every field, and every
field of a record defined inside another, under its dotted path. Nothing is picked by hand, so a
field added to a header is checked from then on. For each record its size, and for each field its
offset and its size, are compared with an oracle:

  the cross compiler's DDK headers  ntifs.h (which includes ntddk.h) and ndis.h built with NDIS51;
                                    that ndis.h does not compile as shipped, so a patched copy is
                                    made in the output directory (nothing of it leaves that unit)
  layout/renamed.txt                where our name for a reserved or opaque area is not the
                                    platform's: the platform's span it stands for
  layout/documented.txt             what the DDK headers cannot give: the documented value and
                                    where it is documented

Each side is compiled to assembly for i386 by the cross compiler that builds the driver (ours as
C++, the platform's as C); each emits its values in one order as the array vesk_layout. A record
or field with no oracle, an entry in a table that names nothing of ours, and a documented entry
the DDK headers could give are all errors.

With --stand-in, our side is the stand-in's 32-bit build instead: the same headers without
VESK_TARGET, compiled by the host's g++ -m32, so the records the stand-in hands the driver (and a
loaded image) are checked against the same oracle.

Usage: layout_check.py [--stand-in] [--headers DIR] OUTPUT_DIR   (DIR: our headers there are read first)
"""
import json
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
DDK = pathlib.Path("/usr/share/mingw-w64/include/ddk")
OUR_HEADERS = ["ntddk.h", "ndis.h"]
OUR_FLAGS = ["-std=c++20", "-DVESK_TARGET", f"-I{ROOT}/src/nt/include", f"-I{ROOT}/src/ndis/include"]
STAND_IN_COMPILER = ["g++", "-m32", "-std=c++20", f"-I{ROOT}/src/nt/include", f"-I{ROOT}/src/ndis/include"]
PLATFORM_FLAGS = ["-w", "-DNDIS51"]

# The known faults of the DDK's ndis.h, each mended in the copy: (what, pattern, replacement).
# Every pattern must match exactly once, so a changed header is noticed rather than half-mended.
NDIS_H_MENDS = [
    ("NDIS_REQUEST_TYPE, which ntddndis.h already declares",
     r"typedef\s+enum\s+_NDIS_REQUEST_TYPE\s*\{[^}]*\}[^;]*;", "/* declared by ntddndis.h */"),
    ("the comma missing after NdisMWanIndicateReceiveComplete's first parameter",
     r"(NdisMWanIndicateReceiveComplete\s*\(\s*IN\s+NDIS_HANDLE\s+MiniportAdapterHandle)(\s+IN\b)", r"\1,\2"),
]


class CheckError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Our records, from clang's AST of our headers

def our_records(out, our_flags):
    """[(record, [field path, ...])] in declaration order, every field of every record."""
    unit = out / "our_records.cpp"
    unit.write_text("".join(f"#include <{header}>\n" for header in OUR_HEADERS))
    dump = subprocess.run(["clang++", "-target", "i686-w64-windows-gnu", *our_flags, "-fsyntax-only",
                           "-Xclang", "-ast-dump=json", str(unit)], check=True, capture_output=True, text=True)
    top = json.loads(dump.stdout)["inner"]
    names = typedef_names(top)
    records = []
    for node in declarations(top):
        if node["kind"] in ("CXXRecordDecl", "RecordDecl") and node.get("completeDefinition"):
            name = names.get(node["id"]) or f'{node["tagUsed"]} {node["name"]}'
            records.append((name, list(fields(node, name, ""))))
    if not records:
        raise CheckError("no records found in our headers")
    return records


def declarations(nodes):
    """The file-scope declarations, through extern "C" blocks; the compiler's own are left out."""
    for node in nodes:
        if node.get("isImplicit"):
            continue
        if node["kind"] == "LinkageSpecDecl":
            yield from declarations(node.get("inner", []))
        else:
            yield node


def typedef_names(top):
    """Record id -> the first typedef that names the record itself (not a pointer to it)."""
    names = {}
    for node in declarations(top):
        if node["kind"] != "TypedefDecl" or "*" in node["type"]["qualType"]:
            continue
        inner = node.get("inner", [{}])[0]
        while inner.get("kind") == "ElaboratedType":
            inner = inner.get("inner", [{}])[0]
        decl = inner.get("decl", {})
        if inner.get("kind") == "RecordType" and decl.get("id") not in names:
            names[decl["id"]] = node["name"]
    return names


def fields(record, record_name, prefix):
    """The dotted paths of a record's fields; a record defined inside it contributes its own
    fields under the field's path (an anonymous one under the enclosing path, as C names them)."""
    nested = {}
    for node in record.get("inner", []):
        if node["kind"] in ("CXXRecordDecl", "RecordDecl") and node.get("completeDefinition") \
                and not node.get("isImplicit"):
            loc = node["loc"]
            nested[f'{node["tagUsed"]} {node["name"]}' if node.get("name") else f':{loc["line"]}:{loc["col"]})'] = node
        elif node["kind"] == "FieldDecl":
            if node.get("isBitfield"):
                raise CheckError(f"{record_name}.{prefix}{node.get('name')}: a bit-field; the check has no "
                                 "offset for it")
            qual = node["type"]["qualType"]
            inner = next((n for key, n in nested.items() if qual == key or qual.endswith(key)), None)
            if node.get("name"):
                path = prefix + node["name"]
                yield path
                if inner is not None:
                    yield from fields(inner, record_name, path + ".")
            elif inner is not None:
                yield from fields(inner, record_name, prefix)
            else:
                raise CheckError(f"{record_name}: an unnamed field that is not a record")


# ---------------------------------------------------------------------------------------------
# The tables

def read_table(name, columns):
    rows = {}
    for number, line in enumerate((HERE / "layout" / name).read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, columns - 1)
        if len(parts) != columns:
            raise CheckError(f"layout/{name}:{number}: expected {columns} columns: {line}")
        if parts[0] in rows:
            raise CheckError(f"layout/{name}:{number}: {parts[0]} is listed twice")
        rows[parts[0]] = (number, parts[1:])
    return rows


def span_bound(record, token):
    """A span's bound in the platform's record: 0, $ (its end), FIELD (its offset), FIELD+ (its end)."""
    if token == "0":
        return "0"
    if token == "$":
        return f"sizeof({record})"
    if token.endswith("+"):
        field = token[:-1]
        return f"(offsetof({record}, {field}) + sizeof((({record}*)0)->{field}))"
    return f"offsetof({record}, {token})"


# ---------------------------------------------------------------------------------------------
# The comparison

class Entry:
    """One value compared: a record's size, or a field's offset or size."""

    def __init__(self, record, path, what):
        self.record, self.path, self.what = record, path, what
        self.name = f"{record}.{path}" if path else record
        self.ours = (f"sizeof({record})" if path is None else
                     f"__builtin_offsetof({record}, {path})" if what == "offset" else
                     f"sizeof((({record}*)0)->{path})")
        self.platform = None  # a C expression for the DDK headers, or an int
        self.oracle = None

    def label(self):
        return f"{self.name} {self.what}"


def entries_for(records, renamed, documented):
    entries = []
    for record, paths in records:
        for path in [None, *paths]:
            name = f"{record}.{path}" if path else record
            for what in (("size",) if path is None else ("offset", "size")):
                entry = Entry(record, path, what)
                if name in documented:
                    number, (offset, size, source) = documented[name]
                    value = size if what == "size" else offset
                    if value == "-":
                        raise CheckError(f"layout/documented.txt:{number}: {name} needs its {what}")
                    entry.platform, entry.oracle = int(value, 0), f"documented: {source}"
                elif name in renamed:
                    number, (start, end) = renamed[name]
                    low, high = span_bound(record, start), span_bound(record, end)
                    entry.platform = low if what == "offset" else f"({high} - {low})"
                    entry.oracle = f"DDK headers, renamed: {start} .. {end}"
                else:
                    entry.platform, entry.oracle = platform_expression(entry), "DDK headers"
                entries.append(entry)
    ours = {e.name for e in entries}
    for table, rows in (("renamed.txt", renamed), ("documented.txt", documented)):
        for name, (number, _) in rows.items():
            if name not in ours:
                raise CheckError(f"layout/{table}:{number}: {name} is no record or field of our headers")
    return entries


def mended_ndis_h(out):
    text = (DDK / "ndis.h").read_text()
    for what, pattern, replacement in NDIS_H_MENDS:
        text, count = re.subn(pattern, replacement, text)
        if count != 1:
            raise CheckError(f"the DDK's ndis.h: {what}: the mend matched {count} times, not once")
    include = out / "ddk-mended"
    include.mkdir(parents=True, exist_ok=True)
    (include / "ndis.h").write_text(text)
    return include


def compile_values(command, source, prelude, expressions, output):
    """Compiles a unit that defines vesk_layout, one value a line; returns the values, or None with
    the values the compiler refused (by index) and its messages."""
    first = prelude.count("\n") + 2
    body = "".join(f"    (unsigned long)({e}),\n" for e in expressions)
    source.write_text(f"{prelude}const unsigned long vesk_layout[] = {{\n{body}}};\n")
    result = subprocess.run(command + [str(source), "-S", "-O0", "-o", str(output)], capture_output=True, text=True)
    if result.returncode != 0:
        refused = {}
        for match in re.finditer(rf"^{re.escape(str(source))}:(\d+):\d+: error: (.*)$", result.stderr, re.M):
            refused.setdefault(int(match.group(1)) - first, match.group(2))
        return None, refused, result.stderr
    values, inside = [], False
    for line in output.read_text().splitlines():
        if re.match(r"^_?vesk_layout:", line):
            inside = True
        elif inside and (match := re.match(r"\s*\.long\s+(-?\d+)", line)):
            values.append(int(match.group(1)))
        elif inside and values:
            break
    return values, {}, ""


def platform_expression(entry):
    if entry.path is None:
        return f"sizeof({entry.record})"
    if entry.what == "offset":
        return f"offsetof({entry.record}, {entry.path})"
    return f"sizeof((({entry.record}*)0)->{entry.path})"


def main(argv):
    arguments = argv[1:]
    our_flags = list(OUR_FLAGS)
    stand_in = bool(arguments) and arguments[0] == "--stand-in"
    if stand_in:
        arguments = arguments[1:]
    if len(arguments) == 3 and arguments[0] == "--headers":
        # Headers of ours from this directory first: the build's refused case of a changed header.
        our_flags.insert(0, f"-I{pathlib.Path(arguments[1]).resolve()}")
        arguments = arguments[2:]
    if len(arguments) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    out = pathlib.Path(arguments[0]).resolve()
    out.mkdir(parents=True, exist_ok=True)
    try:
        records = our_records(out, our_flags)
        entries = entries_for(records, read_table("renamed.txt", 3), read_table("documented.txt", 4))
        include = mended_ndis_h(out)
        platform_command = ["i686-w64-mingw32-gcc", *PLATFORM_FLAGS, f"-I{include}", f"-I{DDK}"]
        platform_prelude = "#include <ntifs.h>\n#include <ndis.h>\n#include <stddef.h>\n"
        # A value the DDK headers can give is not documented by hand.
        listed = [e for e in entries if isinstance(e.platform, int)]
        if listed:
            _, refused, _ = compile_values(platform_command, out / "platform_probe.c", platform_prelude,
                                           [platform_expression(e) for e in listed], out / "platform_probe.s")
            given = [e.label() for i, e in enumerate(listed) if i not in refused]
            if given:
                raise CheckError("documented by hand, but the DDK headers give it (take it out of "
                                 "layout/documented.txt): " + ", ".join(given))
        from_ddk = [e for e in entries if not isinstance(e.platform, int)]
        platform, refused, errors = compile_values(platform_command, out / "platform_layout.c", platform_prelude,
                                                   [e.platform for e in from_ddk], out / "platform_layout.s")
        if platform is None:
            missing = [f"{from_ddk[i].label()}: {why}" for i, why in sorted(refused.items()) if 0 <= i < len(from_ddk)]
            raise CheckError("the DDK headers give no value for these (map a reserved area in layout/renamed.txt, "
                             "or give the documented value in layout/documented.txt):\n  " +
                             "\n  ".join(missing or [errors]))
        our_prelude = "".join(f"#include <{h}>\n" for h in OUR_HEADERS) + 'extern "C" '
        our_compiler = STAND_IN_COMPILER if stand_in else ["i686-w64-mingw32-g++", *our_flags]
        ours, _, errors = compile_values(our_compiler, out / "our_layout.cpp", our_prelude,
                                         [e.ours for e in entries], out / "our_layout.s")
        if ours is None:
            raise CheckError(f"our headers' layout unit does not compile:\n{errors}")
        if len(platform) != len(from_ddk) or len(ours) != len(entries):
            raise CheckError(f"{len(entries)} entries, {len(platform)} of {len(from_ddk)} read from the DDK "
                             f"headers' unit, {len(ours)} from ours")
    except CheckError as error:
        print(f"layout check: {error}", file=sys.stderr)
        return 1
    ddk_values = iter(platform)
    for entry in entries:
        if not isinstance(entry.platform, int):
            entry.platform = next(ddk_values)
    lines, differ = [], []
    for entry, value in zip(entries, ours):
        lines.append(f"{entry.label():64} platform {entry.platform:#6x}  ours {value:#6x}  {entry.oracle}")
        if entry.platform != value:
            differ.append(f"layout check: {entry.label()}: platform {entry.platform:#x}, ours {value:#x} "
                          f"({entry.oracle})")
    (out / "layout.txt").write_text("\n".join(lines) + "\n")
    for line in differ:
        print(line, file=sys.stderr)
    if differ:
        return 1
    documented = sum(e.oracle.startswith("documented") for e in entries)
    side = "the stand-in's 32-bit build: " if stand_in else ""
    print(f"layout check: {side}{len(entries)} sizes and offsets agree with the platform's in {len(records)} records "
          f"({len(entries) - documented} from the DDK headers, {documented} documented); each with its oracle "
          f"in {out / 'layout.txt'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
