#!/usr/bin/env python3
"""Reads a PE32 image and checks what a target binary must be; sets the image checksum.

  pecheck.py --driver FILE        i386, native subsystem, entry point DriverEntry, relocations,
                                  imports only from ntoskrnl.exe, HAL.dll and NDIS.SYS, no section
                                  both writable and executable, checksum set
                                  and every instruction of its code sections one the Pentium
                                  (P5) has: none of the P6's or later ones (CMOVcc, FCMOVcc,
                                  FCOMI, long NOPs, SYSENTER), no MMX, SSE or later
  pecheck.py --console FILE       the same for a Win32 console program (console subsystem; imports
                                  from any module; entry point anywhere in the image)
  pecheck.py --imports FILE       prints each imported module and its names
  pecheck.py --set-checksum FILE  computes the image checksum and writes it into the header
"""
import re
import struct
import subprocess
import sys

MACHINE_I386 = 0x14C
SUBSYSTEM_NATIVE = 1
SUBSYSTEM_CONSOLE = 3
SCN_EXECUTE = 0x20000000
SCN_WRITE = 0x80000000
DRIVER_MODULES = {"ntoskrnl.exe", "hal.dll", "ndis.sys"}


class PeError(Exception):
    pass


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise PeError("no MZ header")
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        coff = self.pe + 4
        (self.machine, sections, _, self.symbols_at, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        self.optional = coff + 20
        if struct.unpack_from("<H", data, self.optional)[0] != 0x10B:
            raise PeError("not PE32")
        self.entry = struct.unpack_from("<I", data, self.optional + 16)[0]
        self.checksum_at = self.optional + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_at)[0]
        self.subsystem = struct.unpack_from("<H", data, self.optional + 68)[0]
        directories = self.optional + 96
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        at = self.optional + optional_size
        for _ in range(sections):
            name, vsize, vaddr, rsize, raddr = struct.unpack_from("<8sIIII", data, at)
            flags = struct.unpack_from("<I", data, at + 36)[0]
            self.sections.append((name.rstrip(b"\0").decode(), vaddr, max(vsize, rsize), raddr, flags))
            at += 40

    def offset(self, rva):
        for _, vaddr, size, raddr, _ in self.sections:
            if vaddr <= rva < vaddr + size:
                return raddr + rva - vaddr
        raise PeError(f"RVA {rva:#x} is in no section")

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode()

    def imports(self):
        rva, size = self.directories[1]
        modules = {}
        if size == 0:
            return modules
        at = self.offset(rva)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if name == 0:
                return modules
            names = []
            entry = self.offset(lookup or thunks)
            while (value := struct.unpack_from("<I", self.data, entry)[0]) != 0:
                names.append(f"#{value & 0xFFFF}" if value & 0x80000000 else self.string(value + 2))
                entry += 4
            modules[self.string(name)] = names
            at += 20

    def symbol_rva(self, wanted):
        """The RVA of a symbol of the COFF symbol table an unstripped image keeps, or None."""
        if self.symbols_at == 0:
            return None
        strings = self.symbols_at + 18 * self.symbol_count
        index = 0
        while index < self.symbol_count:
            at = self.symbols_at + 18 * index
            raw, value, section, _, _, aux = struct.unpack_from("<8sIhHBB", self.data, at)
            if raw[:4] == b"\0\0\0\0":
                offset = strings + struct.unpack_from("<I", raw, 4)[0]
                name = self.data[offset:self.data.index(b"\0", offset)].decode()
            else:
                name = raw.rstrip(b"\0").decode()
            if name == wanted and 0 < section <= len(self.sections):
                return self.sections[section - 1][1] + value
            index += 1 + aux
        return None


# The Pentium's instructions as objdump names them in Intel syntax: the 486's, CPUID, RDTSC, the MSR
# accesses, CMPXCHG8B and RSM, and the x87's. Anything else is beyond the processors the driver
# must run on. PAUSE is REP NOP to a Pentium, and UD2 faults on it as it is meant to.
PENTIUM = set("""
aaa aad aam aas adc add and arpl bound bsf bsr bswap bt btc btr bts call cbw cdq clc cld cli clts cmc
cmp cmps cmpsb cmpsd cmpsw cmpxchg cmpxchg8b cpuid cwd cwde daa das dec div enter hlt idiv imul in inc
ins insb insd insw int int1 int3 into invd invlpg iret iretd iretw ja jae jb jbe jc jcxz je jecxz jg jge
jl jle jmp jna jnae jnb jnbe jnc jne jng jnge jnl jnle jno jnp jns jnz jo jp jpe jpo js jz lahf lar lcall
lds lea leave les lfs lgdt lgs lidt ljmp lldt lmsw lods lodsb lodsd lodsw loop loope loopne loopnz
loopz lret lsl lss ltr mov movs movsb movsd movsw movsx movzx mul neg nop not or out outs outsb outsd
outsw pause pop popa popad popf popfd push pusha pushad pushf pushfd rcl rcr rdmsr rdtsc ret retf rol
ror rsm sahf sal sar sbb scas scasb scasd scasw seta setae setb setbe setc sete setg setge setl setle
setna setnae setnb setnbe setnc setne setng setnge setnl setnle setno setnp setns setnz seto setp setpe
setpo sets setz sgdt shl shld shr shrd sidt sldt smsw stc std sti stos stosb stosd stosw str sub test
ud2 verr verw wait wbinvd wrmsr xadd xchg xlat xlatb xor
f2xm1 fabs fadd faddp fbld fbstp fchs fclex fcom fcomp fcompp fcos fdecstp fdiv fdivp fdivr fdivrp
ffree fiadd ficom ficomp fidiv fidivr fild fimul fincstp finit fist fistp fisub fisubr fld fld1 fldcw
fldenv fldl2e fldl2t fldlg2 fldln2 fldpi fldz fmul fmulp fnclex fninit fnop fnsave fnstcw fnstenv
fnstsw fpatan fprem fprem1 fptan frndint frstor fsave fscale fsin fsincos fsqrt fst fstcw fstenv fstp
fstsw fsub fsubp fsubr fsubrp ftst fucom fucomp fucompp fwait fxam fxch fxtract fyl2x fyl2xp1
""".split())
PREFIXES = {"lock", "rep", "repe", "repz", "repne", "repnz", "data16", "addr16", "cs", "ds", "es", "fs", "gs", "ss"}
# The linker's constructor and destructor lists sit in .text: data, and empty (-1, then 0).
DATA_IN_CODE = {"__CTOR_LIST__", "__DTOR_LIST__"}
OBJDUMP = "i686-w64-mingw32-objdump"


def beyond_pentium(path):
    """Disassembles the image's code sections; returns (instructions read, [what is refused])."""
    listing = subprocess.run([OBJDUMP, "-d", "-w", "-M", "intel", "--no-show-raw-insn", path],
                             capture_output=True, text=True, check=True).stdout
    count, refused, symbol = 0, [], None
    for line in listing.splitlines():
        if label := re.match(r"^[0-9a-f]+ <(.+)>:$", line):
            symbol = label.group(1)
            continue
        instruction = re.match(r"^\s+([0-9a-f]+):\t(.*)$", line)
        if not instruction:
            continue
        address, text = instruction.groups()
        words = text.split()
        if symbol in DATA_IN_CODE or not words:
            continue
        count += 1
        while len(words) > 1 and words[0] in PREFIXES:
            words = words[1:]
        mnemonic = words[0]
        operands = re.sub(r"<[^>]*>", "", " ".join(words[1:]))  # without objdump's symbol names
        if mnemonic not in PENTIUM:
            refused.append(f"{' '.join(words)} at {int(address, 16):#x}")
        elif mnemonic == "nop" and operands:
            refused.append(f"{' '.join(words)} at {int(address, 16):#x} (a long NOP, P6 and later)")
        elif re.search(r"\b[xyz]?mm\d+\b|\bk[0-7]\b", operands):
            refused.append(f"{' '.join(words)} at {int(address, 16):#x} (MMX or SSE registers)")
    return count, refused


def compute_checksum(data, checksum_at):
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for i in range(0, len(padded), 2):
        if checksum_at <= i < checksum_at + 4:
            continue
        total += struct.unpack_from("<H", padded, i)[0]
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(data)


def check(path, driver):
    data = open(path, "rb").read()
    image = Image(data)
    failures = []
    if image.machine != MACHINE_I386:
        failures.append(f"machine {image.machine:#x}, not i386")
    want = SUBSYSTEM_NATIVE if driver else SUBSYSTEM_CONSOLE
    if image.subsystem != want:
        failures.append(f"subsystem {image.subsystem}, not {want}")
    if image.directories[5][1] == 0:
        failures.append("no base relocations")
    for name, _, _, _, flags in image.sections:
        if flags & SCN_WRITE and flags & SCN_EXECUTE:
            failures.append(f"section {name} is both writable and executable")
    if image.checksum == 0 or image.checksum != compute_checksum(data, image.checksum_at):
        failures.append(f"image checksum {image.checksum:#x} is not the image's")
    if not any(vaddr <= image.entry < vaddr + size and flags & SCN_EXECUTE
               for _, vaddr, size, _, flags in image.sections):
        failures.append(f"entry point {image.entry:#x} is in no executable section")
    if driver and image.entry != image.symbol_rva("_DriverEntry@8"):
        failures.append(f"entry point {image.entry:#x} is not DriverEntry")
    modules = image.imports()
    if driver:
        other = sorted(m for m in modules if m.lower() not in DRIVER_MODULES)
        if other:
            failures.append(f"imports from modules other than the kernel, HAL and NDIS: {other}")
    if not modules:
        failures.append("no imports")
    if driver:
        count, refused = beyond_pentium(path)
        failures += [f"not a Pentium instruction: {what}" for what in refused]
        if count == 0:
            failures.append("no instructions in the code sections")
        elif not refused:
            print(f"{path}: {count} instructions in the code sections, all the Pentium's")
    return failures


def main(argv):
    if len(argv) != 3 or argv[1] not in ("--driver", "--console", "--imports", "--set-checksum"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, path = argv[1], argv[2]
    try:
        if mode == "--set-checksum":
            data = bytearray(open(path, "rb").read())
            image = Image(bytes(data))
            struct.pack_into("<I", data, image.checksum_at, compute_checksum(bytes(data), image.checksum_at))
            open(path, "wb").write(data)
            return 0
        if mode == "--imports":
            for module, names in Image(open(path, "rb").read()).imports().items():
                print(f"{module}: {' '.join(sorted(names))}")
            return 0
        failures = check(path, mode == "--driver")
    except subprocess.CalledProcessError as error:
        print(f"{path}: {OBJDUMP} failed: {error.stderr.strip()}", file=sys.stderr)
        return 1
    except (OSError, PeError, struct.error, ValueError) as error:
        print(f"{path}: cannot read as PE32: {error}", file=sys.stderr)
        return 1
    for failure in failures:
        print(f"{path}: {failure}", file=sys.stderr)
    if not failures:
        print(f"{path}: PE checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
