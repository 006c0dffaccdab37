# Helpers of the Wine tests: one temporary prefix per run, commands run in it with their output
# and exit status checked. Sourced by run.sh.

# A prefix of our own, never the user's; no display, no debug output unless a test asks for it.
wine_setup() {
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vesk-wine.XXXXXX")
  export WINEPREFIX WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  trap wine_teardown EXIT
  wineboot -i >/dev/null 2>&1 || { echo "wine tests: wineboot -i failed in $WINEPREFIX" >&2; exit 1; }
  wineserver -w
  DRIVERS_DIR=$WINEPREFIX/drive_c/windows/system32/drivers
}

wine_teardown() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}

failures=0
OUT=""
RC=0

# run [NAME=VALUE...] CMD...: runs a Windows program (or wine's own tools) with those variables in
# its environment, keeping stdout and stderr in $OUT (carriage returns dropped) and the exit status
# in $RC.
run() {
  local environment=()
  while [[ ${1:-} =~ ^[A-Z_]+= ]]; do
    environment+=("$1")
    shift
  done
  set +e
  OUT=$(env "${environment[@]}" wine "$@" 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}")
  RC=$?
  set -e
}

fail() {
  echo "FAIL $1" >&2
  [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/    /' >&2
  failures=$((failures + 1))
}

# expect NAME RC TEXT [NAME=VALUE...] CMD...: the command ends with RC and its output holds TEXT (fixed string).
expect() {
  local name=$1 rc=$2 text=$3
  shift 3
  run "$@"
  if [ "$RC" != "$rc" ]; then
    fail "$name: exit status $RC, expected $rc" "$OUT"
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<<"$OUT"; then
    fail "$name: output lacks: $text" "$OUT"
  else
    echo "ok   $name"
  fi
}

# check NAME CONDITION-COMMAND...: a shell test that must hold.
check() {
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else fail "$name" "${DETAIL:-}"; fi
  DETAIL=""
}

# The values of a key as "name|type|data" lines, sorted; nothing when the key is missing.
reg_values() {
  wine reg query "$1" 2>/dev/null | tr -d '\r' |
    sed -n 's/^    \(.*[^ ]\)    \(REG_[A-Z_]*\)    \(.*\)$/\1|\2|\3/p; s/^    \(.*[^ ]\)    \(REG_[A-Z_]*\)$/\1|\2|/p' | sort
}

key_exists() { wine reg query "$1" >/dev/null 2>&1; }
