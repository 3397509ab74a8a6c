#!/usr/bin/env bash
# Installs a configured build tree into a temporary prefix and checks what lands where, then
# runs systemd's verifier on the unit as installed (its ExecStart names the installed binary).
#   check_install.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: check_install.sh BUILD_DIR}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kovra-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

fail() { echo "check_install: $*" >&2; exit 1; }

command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (scripts/setup installs systemd)"

cmake --install "$build" --prefix "$prefix/usr" >/dev/null

expected=(
  "usr/bin/kovra-bot"
  "usr/share/kovra-bot/schema.sql"
  "usr/lib/systemd/system/kovra-bot.service"
  "usr/share/doc/kovra-bot/README.md"
  "usr/share/doc/kovra-bot/.env.example"
)
for f in "${expected[@]}"; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
[ -x "$prefix/usr/bin/kovra-bot" ] || fail "the binary is not executable"
cmp -s "$prefix/usr/share/kovra-bot/schema.sql" "$(dirname "$0")/../../db/schema.sql" ||
  fail "schema.sql differs from db/schema.sql"

unit=$prefix/usr/lib/systemd/system/kovra-bot.service
grep -qx "ExecStart=$prefix/usr/bin/kovra-bot" "$unit" ||
  fail "ExecStart does not name the installed binary: $(grep ExecStart= "$unit")"
grep -q "@" <(grep -v '^#' "$unit" | grep -v '^SystemCallFilter') && fail "unsubstituted @VAR@ in the unit"

# The verifier prints every problem it finds; any output at all is a problem.
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify complained: $out"
echo "check_install: ok"
