# veskctl in a prefix: usage, the adapter list, install, bind and uninstall against adapter keys
# written here, failures that must leave nothing behind, and the administrator check.

CLASS='HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'
SERVICE='HKLM\SYSTEM\CurrentControlSet\Services\vesk'
GUID_A='{11111111-2222-3333-4444-555555555555}'
GUID_B='{AAAAAAAA-2222-3333-4444-555555555555}'

# Nothing of an install is left: no service key, no driver file.
nothing_installed() {
  DETAIL="$(reg_values "$SERVICE"; ls -l "$DRIVERS_DIR/vesk.sys" 2>&1)"
  ! key_exists "$SERVICE" && [ ! -e "$DRIVERS_DIR/vesk.sys" ]
}

# Exactly the values the install writes. Wine's service manager adds ObjectName and
# PreshutdownTimeout to every service it creates; NT's adds neither to a kernel driver's key.
installed_values_are() {
  local binding=$1 got expected
  got=$(reg_values "$SERVICE" | grep -v '^ObjectName|\|^PreshutdownTimeout|' | sed 's/|REG_EXPAND_SZ|/|REG_SZ|/')
  expected=$(printf '%s\n' 'DisplayName|REG_SZ|vesk' 'ErrorControl|REG_DWORD|0x1' \
    'ImagePath|REG_SZ|\SystemRoot\system32\drivers\vesk.sys' "NIC Binding|REG_SZ|$binding" \
    'Start|REG_DWORD|0x3' 'Type|REG_DWORD|0x1' | sort)
  DETAIL=$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$got"))
  [ "$got" = "$expected" ]
}

veskctl_tests() {
  local ctl=$TARGET/veskctl.exe

  # Bad usage: exit 2 and the reason. Rows: expected text | arguments.
  while IFS='|' read -r text args; do
    # shellcheck disable=SC2086  # the arguments are words
    expect "veskctl usage: '$args'" 2 "$text" "$ctl" $args
  done <<'ROWS'
usage: veskctl COMMAND|
unknown command|frob
unknown command|INSTALL
name one ADAPTER|bind
name one ADAPTER|bind 0001 0002
takes no arguments|status now
takes no arguments|uninstall all
--driver needs a FILE|install --driver
unknown option|install --force 0001
one ADAPTER at most|install 0001 0002
ROWS
  expect "veskctl --help prints the usage, exit 0" 0 "bind ADAPTER" "$ctl" --help

  expect "adapters: none in a fresh prefix" 0 "no network adapters" "$ctl" adapters
  check "status: not installed" nothing_installed
  expect "status of a missing service names ERROR_SERVICE_DOES_NOT_EXIST" 1 \
    "OpenService vesk failed: ERROR_SERVICE_DOES_NOT_EXIST (1060); vesk is not installed" "$ctl" status

  wine reg add "$CLASS\\0001" /v DriverDesc /d "Test Ethernet A" /f >/dev/null
  wine reg add "$CLASS\\0001" /v NetCfgInstanceId /d "$GUID_A" /f >/dev/null
  wine reg add "$CLASS\\0002" /v DriverDesc /d "Test Ethernet B" /f >/dev/null
  wine reg add "$CLASS\\0002" /v NetCfgInstanceId /d "$GUID_B" /f >/dev/null
  # A class subkey without an instance GUID is no adapter.
  wine reg add "$CLASS\\0003" /v DriverDesc /d "Not an adapter" /f >/dev/null
  run "$ctl" adapters
  DETAIL=$OUT
  check "adapters: both keys, each with its device name" [ "$OUT" = "0001  \\Device\\$GUID_A  Test Ethernet A
0002  \\Device\\$GUID_B  Test Ethernet B" ]

  # Refusals before anything is done, and failures half way, each leave nothing behind. Rows:
  # name | environment | expected text | arguments.
  echo "left from an earlier install" >"$WINEPREFIX/old-vesk.sys"
  while IFS='|' read -r name environment text args; do
    if [ "$name" = "a vesk.sys already there" ]; then cp "$WINEPREFIX/old-vesk.sys" "$DRIVERS_DIR/vesk.sys"; fi
    # shellcheck disable=SC2086
    expect "install refused, $name" 1 "$text" $environment "$ctl" install $args
    if [ "$name" = "a vesk.sys already there" ]; then
      DETAIL=$OUT
      check "install refused, $name: the file there is kept" cmp -s "$WINEPREFIX/old-vesk.sys" "$DRIVERS_DIR/vesk.sys"
      rm -f "$DRIVERS_DIR/vesk.sys"
    fi
    check "install refused, $name: nothing left" nothing_installed
  done <<'ROWS'
two adapters and none named||several network adapters: name one|
an unknown adapter||no network adapter is named '{00000000-0000-0000-0000-000000000000}'|{00000000-0000-0000-0000-000000000000}
no administrator|VESKCTL_DROP_ADMINISTRATORS=1|this needs the rights of an administrator|0001
the driver file missing||failed: ERROR_FILE_NOT_FOUND (2)|--driver C:\windows\no-vesk.sys 0001
its folder missing, undone||undone: service vesk deleted|--driver C:\missing\vesk.sys 0001
a vesk.sys already there||failed: ERROR_FILE_EXISTS (80); a vesk.sys is there already|0001
ROWS

  # Every command that changes the machine checks the rights first.
  for args in "bind 0001" start stop uninstall; do
    # shellcheck disable=SC2086
    expect "$args refused without administrator rights" 1 "this needs the rights of an administrator" \
      VESKCTL_DROP_ADMINISTRATORS=1 "$ctl" $args
  done

  expect "install 0001" 0 "NIC Binding: $GUID_A (\\Device\\$GUID_A, Test Ethernet A)" "$ctl" install 0001
  check "install: exactly the service values" installed_values_are "$GUID_A"
  check "install: vesk.sys copied into system32\\drivers" cmp -s "$TARGET/vesk.sys" "$DRIVERS_DIR/vesk.sys"
  expect "install again: ERROR_SERVICE_EXISTS" 1 "ERROR_SERVICE_EXISTS (1073); vesk is installed already" \
    "$ctl" install 0002
  check "install again: the first install is untouched" installed_values_are "$GUID_A"
  check "install again: the driver file is kept" cmp -s "$TARGET/vesk.sys" "$DRIVERS_DIR/vesk.sys"
  expect "status: stopped, demand start" 0 "type: kernel driver, demand start, normal error control" "$ctl" status
  expect "status: the binding and its adapter" 0 "NIC Binding: $GUID_A: \\Device\\$GUID_A, Test Ethernet A" \
    "$ctl" status

  # bind takes the key, the GUID in any case, or the device name.
  while IFS='|' read -r adapter guid; do
    expect "bind $adapter" 0 "NIC Binding: $guid" "$ctl" bind "$adapter"
    check "bind $adapter: the value changed" installed_values_are "$guid"
  done <<ROWS
0002|$GUID_B
\\Device\\{11111111-2222-3333-4444-555555555555}|$GUID_A
{aaaaaaaa-2222-3333-4444-555555555555}|$GUID_B
ROWS
  expect "bind to an unknown adapter is refused" 1 "no network adapter is named '0009'" "$ctl" bind 0009
  check "bind refused: the value is kept" installed_values_are "$GUID_B"
  expect "stop while stopped" 0 "vesk is not running" "$ctl" stop
}

# After the driver host tests: uninstall leaves nothing, and a second one finds nothing.
veskctl_uninstall_tests() {
  local ctl=$TARGET/veskctl.exe
  expect "uninstall" 0 "removed: service vesk" "$ctl" uninstall
  check "uninstall: nothing left" nothing_installed
  expect "uninstall again: nothing to remove" 0 "vesk is not installed: nothing to remove" "$ctl" uninstall
  expect "bind without an install" 1 "vesk is not installed" "$ctl" bind 0001
  expect "start without an install" 1 "ERROR_SERVICE_DOES_NOT_EXIST (1060)" "$ctl" start
}
