# veskcli in a prefix without the driver: usage, and the open of \Device\vesk.

veskcli_tests() {
  local cli=$TARGET/veskcli.exe
  expect "veskcli without a command: usage, exit 2" 2 "usage" "$cli"
  expect "veskcli with no driver names STATUS_OBJECT_NAME_NOT_FOUND" 1 "STATUS_OBJECT_NAME_NOT_FOUND" "$cli" stats
}
