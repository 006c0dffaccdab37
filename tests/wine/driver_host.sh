# vesk.sys in Wine's driver host. Wine's service manager hands a kernel driver's start to its
# driver host (winedevice.exe), which loads the image at a base of its own, applies its
# relocations, binds its imports against Wine's ntoskrnl.exe, hal.dll and NDIS.SYS, and calls
# DriverEntry. Wine's NdisRegisterProtocol is a stub that refuses, so DriverEntry must return
# STATUS_UNSUCCESSFUL having installed nothing and created no device; the start fails, the
# service stays stopped, and \Device\vesk does not exist.
#
# What the driver host did comes from its trace channels (module, loaddll, ntoskrnl, ndis). The
# driver host inherits the environment of the service manager, which starts with the first
# program of a wineserver session: the session is ended first so that the traced start begins one.

HOST_CHANNELS=+module,+loaddll,+ntoskrnl,+ndis

# A start of the installed service with the driver host traced. $OUT keeps veskctl's output and
# the whole trace; $HOST the trace lines of the driver host's thread that loaded vesk.sys, from its
# load to the end of its start.
traced_start() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  run WINEDEBUG=$HOST_CHANNELS "$TARGET/veskctl.exe" start
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  local thread
  thread=$(sed -n 's/^\([0-9a-f]*\):trace:ntoskrnl:load_driver loading driver L".*vesk\.sys"$/\1/p' <<<"$OUT" | head -1)
  HOST=""
  [ -z "$thread" ] || HOST=$(grep "^$thread:" <<<"$OUT" | sed -n '/load_driver loading driver L".*vesk\.sys"/,/ZwLoadDriver/p' |
    grep -v 'map_image_into_view mapping')
}

# Every import of vesk.sys resolved: the image was mapped as a native module, and the loader
# reported no import it could not bind (Wine binds a name its module lacks to a stub and warns,
# and fails the load when the module itself is missing).
imports_resolved() {
  DETAIL=$(grep -E 'import_dll|Loaded .*vesk\.sys' <<<"$HOST" | head -20)
  grep -qE 'Loaded L"C:\\\\windows\\\\system32\\\\drivers\\\\vesk\.sys" at [0-9A-F]+: native' <<<"$HOST" &&
    ! grep -qE 'import_dll|No implementation for' <<<"$HOST"
}

# Loaded away from its preferred base 0x10000, and the driver host applied the relocations.
relocated() {
  DETAIL=$(grep 'relocating' <<<"$HOST")
  grep -qE 'ldr_notify_callback relocating from 00010000-[0-9A-F]+ to [0-9A-F]+' <<<"$HOST" &&
    ! grep -qE 'relocating from 00010000-[0-9A-F]+ to 00010000' <<<"$HOST"
}

# DriverEntry ran into Wine's NDIS, returned STATUS_UNSUCCESSFUL, and left nothing: no unload
# routine, every dispatch slot still the host's one default, no device, no exception.
entry_refused_cleanly() {
  DETAIL=$HOST
  local defaults
  defaults=$(sed -n 's/.*init_driver - MajorFunction\[[0-9]*\] = \([0-9A-F]*\).*/\1/p' <<<"$HOST" | sort -u | wc -l)
  grep -q 'fixme:ndis:NdisRegisterProtocol' <<<"$HOST" &&
    grep -q 'failed to create driver L"\\\\Registry\\\\Machine\\\\System\\\\CurrentControlSet\\\\Services\\\\vesk": c0000001' <<<"$HOST" &&
    grep -q 'init_driver - DriverUnload = 00000000' <<<"$HOST" && [ "$defaults" = 1 ] &&
    ! grep -q 'IoCreateDevice' <<<"$HOST" && ! grep -qiE 'exception|page fault' <<<"$HOST"
}

driver_host_tests() {
  local cli=$TARGET/veskcli.exe ctl=$TARGET/veskctl.exe

  traced_start
  check "driver host: the start fails" [ "$RC" = 1 ]
  DETAIL=$OUT
  check "driver host: StartService names ERROR_GEN_FAILURE" grep -qF "StartService vesk failed: ERROR_GEN_FAILURE (31)" <<<"$OUT"
  check "driver host: vesk.sys loaded, every import resolved" imports_resolved
  check "driver host: loaded at another base and relocated" relocated
  check "driver host: DriverEntry refused on the registration, nothing left" entry_refused_cleanly
  expect "driver host: the service is stopped again" 0 "service: vesk, STOPPED" "$ctl" status
  expect "driver host: no \\Device\\vesk" 1 "STATUS_OBJECT_NAME_NOT_FOUND" "$cli" stats

  # The import check can fail: one name of NDIS.SYS spelt wrongly shows, and is the one named.
  python3 "$here/misname_import.py" "$TARGET/vesk.sys" NDIS.SYS NdisSetEvent NdisSetEvenX "$DRIVERS_DIR/vesk.sys"
  traced_start
  if imports_resolved; then
    fail "driver host: a misnamed import passed the import check" "$HOST"
  else
    DETAIL=$HOST
    check "driver host: a misnamed import is caught, by name" grep -qF "No implementation for NDIS.SYS.NdisSetEvenX" <<<"$HOST"
  fi
  cp "$TARGET/vesk.sys" "$DRIVERS_DIR/vesk.sys"
}
