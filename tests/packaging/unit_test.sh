#!/usr/bin/env bash
# The systemd unit the package ships: systemd-analyze verify passes on it without a warning (on a
# copy whose ExecStart runs the built binary, as /usr/bin may have none here), its sandbox keeps the
# exposure that systemd-analyze security reports at 2.0 or below, and the binary accepts its
# command line.
# Usage: unit_test.sh UNIT_FILE SERVER_BINARY
# Exits 77 (skipped), saying why, when systemd-analyze is missing or cannot verify any unit here.
set -euo pipefail

unit=$1
binary=$(realpath "$2")
fail() {
  echo "systemd unit: $*" >&2
  exit 1
}
skip() {
  echo "systemd unit: skipped, $*"
  exit 77
}
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (scripts/setup installs systemd)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A unit that cannot be wrong tells whether verify works in this environment at all.
printf '[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
systemd-analyze verify --man=no "$work/probe.service" >"$work/probe.log" 2>&1 ||
  skip "systemd-analyze verify does not work here: $(head -c 400 "$work/probe.log")"

[[ $(grep -c '^ExecStart=' "$unit") -eq 1 ]] || fail "$unit has not exactly one ExecStart line"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
installed_binary=/usr/bin/corvane-mcp-server
[[ $exec_start == "$installed_binary http "* ]] || fail "ExecStart does not run $installed_binary http: $exec_start"

# The copy keeps the unit's name, which verify reads as the unit's own.
copy=$work/$(basename "$unit")
sed "s#^ExecStart=$installed_binary #ExecStart=$binary #" "$unit" >"$copy"
systemd-analyze verify --man=no "$copy" >"$work/verify.log" 2>&1 || {
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify failed"
}
[[ ! -s $work/verify.log ]] || fail "systemd-analyze verify warned: $(cat "$work/verify.log")"

if ! systemd-analyze security --offline=yes --threshold=20 "$copy" >"$work/security.log" 2>&1; then
  grep -E '✗|Overall' "$work/security.log" >&2 || cat "$work/security.log" >&2
  fail "the sandbox's exposure is above 2.0"
fi

# Its words with --help appended: a flag the http command does not know fails the parse.
read -r -a words <<<"${exec_start#"$installed_binary" }"
"$binary" "${words[@]}" --help >"$work/help" 2>&1 || fail "the binary refuses '${words[*]}': $(cat "$work/help")"
grep -q 'corvane-mcp-server http \[flags\]' "$work/help" || fail "'${words[*]} --help' is not the http command's help"
echo "systemd unit: all checks passed"
