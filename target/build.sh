#!/usr/bin/env bash
# Builds the target binaries with the mingw-w64 i686 cross compiler and checks them:
#   vesk.sys    the driver, from the unchanged sources of src/driver/winnt/vesx, against our own
#               ntddk.h and ndis.h (the stand-in's headers too), linked only with the import libraries of
#               ntoskrnl.exe, HAL.dll and NDIS.SYS
#   veskcli.exe a Win32 console client (target/client)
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
driver_flags=(-DVESK_TARGET -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
              -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -mno-stack-arg-probe
              -fno-builtin-malloc -Wall -Wextra -Werror -Wno-missing-field-initializers
              -Isrc/nt/include -Isrc/ndis/include -Isrc/driver/winnt/vesx)
objects=()
for source in src/driver/winnt/vesx/*.cpp; do
  object="$out/obj/$(basename "${source%.cpp}").o"
  "$cross" "${driver_flags[@]}" -c "$source" -o "$object"
  objects+=("$object")
done
# A native image at the usual driver base, relocatable, entered at DriverEntry (stdcall, 8 bytes).
"$cross" -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8 \
  -Wl,--image-base,0x10000 -Wl,--dynamicbase -Wl,--nxcompat -Wl,--file-alignment,0x200 \
  -Wl,--section-alignment,0x1000 -Wl,--no-seh -o "$out/vesk.sys" "${objects[@]}" -lntoskrnl -lhal -lndis
python3 target/pecheck.py --set-checksum "$out/vesk.sys"

# The client: vesxuser.h after the Win32 headers, the C runtime linked in, ntdll for the open.
"$cross" -std=c++20 -O2 -Wall -Wextra -Werror -Isrc/driver/winnt/vesx -static -Wl,--dynamicbase -Wl,--nxcompat \
  -o "$out/veskcli.exe" target/client/veskcli.cpp -lntdll
python3 target/pecheck.py --set-checksum "$out/veskcli.exe"

echo "=== target checks"
python3 target/layout_check.py "$out/obj"
python3 target/pecheck.py --driver "$out/vesk.sys"
python3 target/pecheck.py --console "$out/veskcli.exe"
python3 target/pecheck.py --imports "$out/vesk.sys"
# The checks refuse what is not a driver: the client as a driver, a driver whose checksum is off.
if python3 target/pecheck.py --driver "$out/veskcli.exe" 2>/dev/null; then
  echo "target checks: the console program passed as a driver" >&2; exit 1
fi
cp "$out/vesk.sys" "$out/obj/bad-checksum.sys"
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(0x500); b = f.read(1); f.seek(0x500); f.write(bytes([b[0] ^ 0xFF]))' \
  "$out/obj/bad-checksum.sys"
if python3 target/pecheck.py --driver "$out/obj/bad-checksum.sys" 2>/dev/null; then
  echo "target checks: a changed image passed with its old checksum" >&2; exit 1
fi
echo "target build: $out/vesk.sys $out/veskcli.exe"
