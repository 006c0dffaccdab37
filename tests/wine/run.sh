#!/usr/bin/env bash
# The Win32 programs and vesk.sys under Wine, in a temporary prefix made and removed here:
#   veskctl     usage, adapters, install/bind/uninstall against adapter keys written into the
#               prefix's registry, failures that leave nothing, the administrator check
#   driver host vesk.sys started as a service: Wine's driver host relocates it, binds its imports
#               against its own ntoskrnl.exe, hal.dll and NDIS.SYS and calls DriverEntry, which
#               fails cleanly on Wine's NdisRegisterProtocol (a stub that refuses)
#   veskcli     usage, and the open of \Device\vesk with no driver there
#   interface   every value docs/interface.md states, against vesxuser.h (no Wine needed)
# Usage: tests/wine/run.sh [TARGET_DIR]   (default build/target, as target/build.sh builds it)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
TARGET=$(cd "${1:-build/target}" && pwd)
for program in vesk.sys veskctl.exe veskcli.exe; do
  [ -f "$TARGET/$program" ] || { echo "wine tests: $TARGET/$program is missing (target/build.sh builds it)" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "wine tests: wine not found; scripts/deps.sh installs wine and wine32" >&2; exit 1; }

source "$here/lib.sh"
source "$here/veskctl.sh"
source "$here/driver_host.sh"
source "$here/veskcli.sh"

# The reference's values; and the check is real: a wrong value, or a code left out, fails it.
repo=$(cd "$here/../.." && pwd)
python3 "$here/interface_check.py" "$repo/docs/interface.md" "$repo/src/driver/winnt/vesx"
scratch=$(mktemp -d)
sed 's/`0x80000018`/`0x80000020`/' "$repo/docs/interface.md" >"$scratch/wrong-value.md"
grep -v 'IOCTL_RESET' "$repo/docs/interface.md" >"$scratch/left-out.md"
for broken in wrong-value left-out; do
  if python3 "$here/interface_check.py" "$scratch/$broken.md" "$repo/src/driver/winnt/vesx" 2>/dev/null; then
    echo "FAIL interface check passed a reference with a $broken" >&2
    exit 1
  fi
done
rm -rf "$scratch"
echo "ok   interface check refuses a wrong value and a left-out code"

wine_setup
veskcli_tests
veskctl_tests
driver_host_tests
veskctl_uninstall_tests

if ((failures)); then
  echo "wine tests: $failures failed" >&2
  exit 1
fi
echo "wine tests: all passed"
