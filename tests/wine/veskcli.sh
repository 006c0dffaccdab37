# veskcli in a prefix without the driver: usage and bad values (exit 2, nothing opened), files
# that cannot be sent (exit 1 before the device is opened), and the open of \Device\vesk.

veskcli_tests() {
  local cli=$TARGET/veskcli.exe
  # Rows: expected text | arguments.
  while IFS='|' read -r text args; do
    # shellcheck disable=SC2086
    expect "veskcli usage: '$args'" 2 "$text" "$cli" $args
  done <<'ROWS'
usage: veskcli COMMAND|
unknown command frob|frob
stats takes no arguments|stats 1
-c: not a whole number|capture -c -1
-c: not a whole number|capture -c 1x
--reads: out of range (1 to 256)|capture --reads 0
--reads: out of range (1 to 256)|capture --reads 257
-s: out of range (14 to 65535)|capture -s 13
--filter: not a packet filter|capture --filter everything
--station:|capture --station 02:00:5e:10:00
unknown option --bpf|capture --bpf arp
-w needs a value|capture -w
give -r FILE or --frame HEX, not both|send
give -r FILE or --frame HEX, not both|send -r a.pcap --frame ffffffffffff
--frame:|send --frame fffg
--count: not a whole number|send --frame ffffffffffff0200000000010806 --count many
--rate:|send --frame ffffffffffff0200000000010806 --rate 0
--rate:|send --frame ffffffffffff0200000000010806 --rate nan
filter: not a packet filter|filter 0x1ffffffff
station: give one MAC|station
accept-all: give on or off|accept-all yes
oid: query OID [LENGTH] or set OID HEX|oid get 0x00010202
OID: '0x1234567890' is longer than 32 bits|oid query 0x1234567890
LENGTH: out of range|oid query 0x00010202 0
ROWS
  expect "veskcli --help: the commands, exit 0" 0 "oid query OID [LENGTH]" "$cli" --help

  # A file that cannot be sent is refused before the device is opened. Rows: expected | file.
  printf 'not a capture file at all' >"$WINEPREFIX/drive_c/junk.pcap"
  # A pcap header (nanosecond magic) and a record header promising 60 bytes, then 4 of them.
  printf '\x4d\x3c\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3c\x00\x00\x00\x3c\x00\x00\x00\xff\xff\xff\xff' \
    >"$WINEPREFIX/drive_c/cut.pcap"
  printf '\x4d\x3c\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' \
    >"$WINEPREFIX/drive_c/empty.pcap"
  while IFS='|' read -r text file; do
    expect "veskcli send -r $file refused before the open" 1 "$text" "$cli" send -r "$file"
    check "veskcli send -r $file: the device was not opened" bash -c '! grep -qF "\\Device\\vesk" <<<"$1"' _ "$OUT"
  done <<'ROWS'
cannot open C:\nothere.pcap: ERROR_FILE_NOT_FOUND (2)|C:\nothere.pcap
C:\junk.pcap: |C:\junk.pcap
; nothing sent|C:\cut.pcap
C:\empty.pcap holds no frame|C:\empty.pcap
ROWS

  # With no driver, every command that opens the device names the status and exits 1.
  for args in stats reset "filter directed" "station 02:00:5e:10:00:01" "accept-all on" "oid query 0x00010202" \
    "capture -c 1" "send --frame ffffffffffff0200000000010806"; do
    # shellcheck disable=SC2086
    expect "veskcli $args with no driver: STATUS_OBJECT_NAME_NOT_FOUND" 1 \
      "cannot open \\Device\\vesk: STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034)" "$cli" $args
  done
}
