#!/usr/bin/env bash
# Builds the target binaries with the mingw-w64 i686 cross compiler and checks them:
#   vesk.sys    the driver, from the unchanged sources of src/driver/winnt/vesx, against our own
#               ntddk.h and ndis.h (the stand-in's headers too), linked only with the import libraries of
#               ntoskrnl.exe, HAL.dll and NDIS.SYS
#   veskcli.exe a Win32 console client (target/client)
#   veskctl.exe the install program (target/ctl)
# Usage: target/build.sh [OUTPUT_DIR]   (default build/target)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/target}
cross=i686-w64-mingw32-g++
if ! command -v "$cross" >/dev/null; then
  echo "target build: $cross not found; scripts/deps.sh installs g++-mingw-w64-i686 and mingw-w64-i686-dev" >&2
  exit 1
fi
mkdir -p "$out/obj"

# Freestanding kernel code: no runtime, no exceptions, no RTTI, no unwind tables, no stack probes.
# For the Pentium (i586): 2000 and XP run on processors without the P6's CMOVcc and long NOPs,
# which mingw's default (pentiumpro) would use.
driver_flags=(-DVESK_TARGET -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
              -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -mno-stack-arg-probe
              -fno-builtin-malloc -Wall -Wextra -Werror -Wno-missing-field-initializers
              -Isrc/nt/include -Isrc/ndis/include -Isrc/driver/winnt/vesx)
# build_driver ARCH IMAGE: the driver's sources for processor ARCH, linked into IMAGE.
build_driver() {
  local arch=$1 image=$2 objects=() source object
  mkdir -p "$out/obj/$arch"
  for source in src/driver/winnt/vesx/*.cpp; do
    object="$out/obj/$arch/$(basename "${source%.cpp}").o"
    "$cross" "${driver_flags[@]}" -march="$arch" -Wa,-march="$arch" -c "$source" -o "$object"
    objects+=("$object")
  done
  # A native image at the usual driver base, relocatable, entered at DriverEntry (stdcall, 8 bytes).
  "$cross" -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8 \
    -Wl,--image-base,0x10000 -Wl,--dynamicbase -Wl,--nxcompat -Wl,--file-alignment,0x200 \
    -Wl,--section-alignment,0x1000 -Wl,--no-seh -o "$image" "${objects[@]}" -lntoskrnl -lhal -lndis
  python3 target/pecheck.py --set-checksum "$image"
}
build_driver i586 "$out/vesk.sys"

# The Win32 programs: the C and C++ runtimes linked in, so that they need nothing but the system's
# own DLLs. veskcli takes vesxuser.h after the Win32 headers and ntdll for the open; veskctl, the
# install program, takes advapi32 for the service control manager and the registry.
win32_flags=(-std=c++20 -O2 -Wall -Wextra -Werror -Isrc/driver/winnt/vesx -Isrc -static -Wl,--dynamicbase
             -Wl,--nxcompat)
"$cross" "${win32_flags[@]}" -o "$out/veskcli.exe" target/client/*.cpp target/common/*.cpp src/shared/*.cpp -lntdll
"$cross" "${win32_flags[@]}" -municode -o "$out/veskctl.exe" target/ctl/*.cpp target/common/*.cpp -ladvapi32
for program in veskcli veskctl; do
  python3 target/pecheck.py --set-checksum "$out/$program.exe"
done

echo "=== target checks"
python3 target/layout_check.py "$out/obj/layout"
python3 target/pecheck.py --driver "$out/vesk.sys"
python3 target/pecheck.py --console "$out/veskcli.exe"
python3 target/pecheck.py --console "$out/veskctl.exe"
python3 target/pecheck.py --imports "$out/vesk.sys"
# The checks refuse what is not a driver: the client as a driver, a driver whose checksum is off.
if python3 target/pecheck.py --driver "$out/veskcli.exe" >/dev/null 2>&1; then
  echo "target checks: the console program passed as a driver" >&2; exit 1
fi
cp "$out/vesk.sys" "$out/obj/bad-checksum.sys"
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(0x500); b = f.read(1); f.seek(0x500); f.write(bytes([b[0] ^ 0xFF]))' \
  "$out/obj/bad-checksum.sys"
if python3 target/pecheck.py --driver "$out/obj/bad-checksum.sys" >/dev/null 2>&1; then
  echo "target checks: a changed image passed with its old checksum" >&2; exit 1
fi
# A driver built for the Pentium Pro has its CMOVcc: refused, for that.
build_driver pentiumpro "$out/obj/pentiumpro.sys"
if python3 target/pecheck.py --driver "$out/obj/pentiumpro.sys" 2>"$out/obj/pentiumpro.txt" >/dev/null ||
   ! grep -q "not a Pentium instruction: cmov" "$out/obj/pentiumpro.txt"; then
  echo "target checks: a driver built for the Pentium Pro passed, or not for its CMOVcc" >&2; exit 1
fi
# The layout check refuses our ndis.h with NDIS_REQUEST's type in front of its reserved bytes.
mkdir -p "$out/obj/old-request"
sed -e '/^    UCHAR MacReserved\[4 \* sizeof(PVOID)\];$/{h;d}' -e '/^    NDIS_REQUEST_TYPE RequestType;$/G' \
  src/ndis/include/ndis.h >"$out/obj/old-request/ndis.h"
if cmp -s src/ndis/include/ndis.h "$out/obj/old-request/ndis.h" ||
   python3 target/layout_check.py --headers "$out/obj/old-request" "$out/obj/old-request" \
     >/dev/null 2>"$out/obj/old-request/check.txt" ||
   ! grep -q "NDIS_REQUEST.RequestType offset: platform 0x10, ours 0x0" "$out/obj/old-request/check.txt"; then
  echo "target checks: the layout check passed NDIS_REQUEST with its type first, or not for that" >&2; exit 1
fi
echo "target build: $out/vesk.sys $out/veskcli.exe $out/veskctl.exe"
