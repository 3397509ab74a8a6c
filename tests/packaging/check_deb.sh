#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree into a temporary folder, checks
# what it holds, and runs lintian on it: any error fails.
#   check_deb.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: check_deb.sh BUILD_DIR}
out=$(mktemp -d "${TMPDIR:-/tmp}/kovra-deb.XXXXXX")
trap 'rm -rf "$out"' EXIT

fail() { echo "check_deb: $*" >&2; exit 1; }

for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$out/cpack.log")"
shopt -s nullglob
debs=("$out"/kovra-bot_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] || fail "want one kovra-bot_<version>_amd64.deb, found: $(ls "$out")"
deb=${debs[0]}

version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "kovra-bot_${version}_amd64.deb" ] ||
  fail "$(basename "$deb") does not carry the package's version $version"
[ "$(dpkg-deb -f "$deb" Package)" = kovra-bot ] || fail "the package is not named kovra-bot"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/kovra-bot ./usr/share/kovra-bot/schema.sql \
    ./usr/lib/systemd/system/kovra-bot.service ./usr/share/doc/kovra-bot/README.md \
    ./usr/share/doc/kovra-bot/.env.example ./usr/share/doc/kovra-bot/copyright \
    ./usr/share/doc/kovra-bot/changelog.gz; do
  grep -qxF "$f" <<<"$contents" || fail "$f is not in the package"
done

mkdir "$out/root" "$out/control"
dpkg-deb -x "$deb" "$out/root"
dpkg-deb -e "$deb" "$out/control"
grep -qx "ExecStart=/usr/bin/kovra-bot" "$out/root/usr/lib/systemd/system/kovra-bot.service" ||
  fail "the packaged unit does not start /usr/bin/kovra-bot"
for script in postinst prerm postrm; do
  [ -x "$out/control/$script" ] || fail "the package has no executable $script"
  sh -n "$out/control/$script" || fail "$script is no valid shell script"
done

# lintian prints one line per finding; errors fail, warnings and notes are shown.
if ! report=$(lintian --fail-on error "$deb" 2>&1); then
  fail "lintian reports errors:
$report"
fi
[ -z "$report" ] || echo "$report" | grep -v 'root privileges' >&2 || true
echo "check_deb: ok ($(basename "$deb"))"
