#!/usr/bin/env bash
# Builds the Debian package from a build tree with cpack, checks its control data, its files and
# lintian's verdict, installs it (dpkg -i as root when the package is not installed already,
# otherwise dpkg-deb -x into a temporary root), then runs the installed binary: --version, one MCP
# session against the fake registry, the completion scripts, the manual page and the systemd unit
# (unit_test.sh on the installed one, which is not enabled).
# Usage: install_test.sh BUILD_DIR FAKE_REGISTRY_BINARY FIXTURES_DIR SANITIZED(1|0)
# Exits 77 (skipped) for a sanitized build, whose binary is not one to package.
set -euo pipefail

build=$1
fake=$2
fixtures=$3
if [[ $4 == 1 ]]; then
  echo "packaging: skipped, a sanitized build is not packaged"
  exit 77
fi

fail() {
  echo "packaging: $*" >&2
  exit 1
}
for tool in cpack dpkg-deb man node; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done

work=$(mktemp -d)
installed=
fake_pid=
cleanup() {
  if [[ -n $fake_pid ]]; then
    kill -TERM "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
  if [[ -n $installed ]]; then
    dpkg -r corvane-mcp-server >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; echo "packaging: dpkg -r failed" >&2; }
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- build and inspect the package
(cd "$build" && cpack -G DEB -B "$work/cpack") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/cpack/corvane-mcp-server_*_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no corvane-mcp-server_VERSION_ARCH.deb: $(ls "$work/cpack")"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[[ $(basename "$deb") == "corvane-mcp-server_${version}_$(dpkg --print-architecture).deb" ]] || fail "unexpected file name $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in 'libcurl4 (>= 7.85.0)' 'libc6 (' 'libstdc++6 (' 'libfmt' 'libsimdjson'; do
  [[ $depends == *"$dependency"* ]] || fail "Depends lacks $dependency: $depends"
done

expected_files=(
  ./usr/bin/corvane-mcp-server
  ./usr/lib/systemd/system/corvane-mcp-server.service
  ./usr/share/bash-completion/completions/corvane-mcp-server
  ./usr/share/zsh/vendor-completions/_corvane-mcp-server
  ./usr/share/fish/vendor_completions.d/corvane-mcp-server.fish
  ./usr/share/man/man1/corvane-mcp-server.1.gz
  ./usr/share/doc/corvane-mcp-server/README.md
  ./usr/share/doc/corvane-mcp-server/copyright
  ./usr/share/doc/corvane-mcp-server/changelog.Debian.gz
)
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for file in "${expected_files[@]}"; do
  grep -qxF "$file" "$work/contents" || fail "the package lacks $file"
done

# The service is the administrator's to enable: no maintainer script enables or starts it.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [[ ! -e $work/control/$script ]] || fail "the package has a $script script"
done

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian reported errors or warnings"; }
else
  echo "packaging: lintian is not installed, its check is left out (scripts/setup installs it)"
fi

# --- install it
# Copies of this test in other build trees take turns with the system's package database.
exec 9>/tmp/corvane-mcp-server-package-test.lock
flock -w 600 9 || fail "timed out waiting for another copy of this test"
root=
if [[ $(id -u) -eq 0 ]] && command -v dpkg >/dev/null && [[ -z ${CORVANE_PACKAGE_TEST_EXTRACT:-} ]] &&
   ! dpkg-query -W -f='${Status}' corvane-mcp-server 2>/dev/null | grep -q 'ok installed'; then
  for _ in $(seq 60); do
    # Another package tool may hold the dpkg lock for a while.
    if dpkg -i "$deb" >"$work/install.log" 2>&1; then installed=yes; break; fi
    grep -q 'lock' "$work/install.log" || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
    sleep 2
  done
  [[ -n $installed ]] || { cat "$work/install.log" >&2; fail "dpkg -i could not get the dpkg lock"; }
  echo "packaging: installed $(basename "$deb") with dpkg -i"
else
  root=$work/root
  dpkg-deb -x "$deb" "$root"
  echo "packaging: extracted $(basename "$deb") into a temporary root"
fi
bin=$root/usr/bin/corvane-mcp-server

# --- the installed binary
if ldd "$bin" | grep 'not found'; then fail "the installed binary misses shared libraries"; fi
"$bin" --version >"$work/version"
[[ $(sed -n 1p "$work/version") == "Corvane MCP Server" && $(sed -n 2p "$work/version") == "Version: ${version%-*}" ]] ||
  fail "unexpected --version output: $(cat "$work/version")"

"$fake" --routes "$fixtures/routes.txt" --fixtures "$fixtures" --port-file "$work/port" >"$work/fake.out" 2>&1 &
fake_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  kill -0 "$fake_pid" 2>/dev/null || { cat "$work/fake.out" >&2; fail "the fake registry did not start"; }
  sleep 0.1
done
[[ -s $work/port ]] || fail "the fake registry wrote no port within 10 s"

printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"package-test","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' \
  '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"getProviderDocs","arguments":{"providerDocID":"8894603"}}}' |
  CORVANE_REGISTRY_URL="http://127.0.0.1:$(<"$work/port")" timeout 60 "$bin" stdio >"$work/session.out" 2>"$work/session.err" ||
  { cat "$work/session.err" >&2; fail "the session did not end with status 0"; }
node --input-type=module - "$work/session.out" "$fixtures/doc-8894603.json" "${version%-*}" <<'JS' || { cat "$work/session.err" >&2; fail "unexpected session replies"; }
import assert from 'node:assert/strict';
import fs from 'node:fs';
const [out, doc, version] = process.argv.slice(2);
const replies = fs.readFileSync(out, 'utf8').trimEnd().split('\n').map((line) => JSON.parse(line));
assert.deepEqual(replies.map((r) => r.id), [1, 2, 3]);
assert.deepEqual(replies[0].result.serverInfo, { name: 'corvane-mcp-server', version });
assert.deepEqual(replies[1].result.tools.map((t) => t.name).sort(),
  ['getProviderDocs', 'moduleDetails', 'resolveProviderDocID', 'searchModules']);
const text = JSON.parse(fs.readFileSync(doc, 'utf8')).data.attributes.content;
assert.deepEqual(replies[2].result, { content: [{ type: 'text', text }] });
JS

# --- completions: the installed scripts are the binary's own and load in their shell
completions=(bash "$root/usr/share/bash-completion/completions/corvane-mcp-server"
  zsh "$root/usr/share/zsh/vendor-completions/_corvane-mcp-server"
  fish "$root/usr/share/fish/vendor_completions.d/corvane-mcp-server.fish")
for ((i = 0; i < ${#completions[@]}; i += 2)); do
  shell=${completions[i]} file=${completions[i + 1]}
  cmp -s <("$bin" completion "$shell") "$file" || fail "$file differs from 'corvane-mcp-server completion $shell'"
done
bash -c 'source "$1" && complete -p corvane-mcp-server' _ "${completions[1]}" >/dev/null || fail "the bash completion does not load"

# --- the manual page renders without warnings and has its sections
page=$root/usr/share/man/man1/corvane-mcp-server.1.gz
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" || fail "man -l failed: $(cat "$work/man.err")"
[[ ! -s $work/man.err ]] || fail "man -l warned: $(cat "$work/man.err")"
for heading in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT FILES 'EXIT STATUS' EXAMPLES; do
  grep -qx "$heading" "$work/man.txt" || fail "the manual page has no $heading section"
done
grep -q "^corvane-mcp-server ${version%-*} " "$work/man.txt" || fail "the manual page does not name version ${version%-*}"
# Every command and flag the binary's help lists has its entry (an indented line of its own).
commands=$("$bin" --help | sed -n '/^Available Commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
flags=$(for command in "" $commands; do "$bin" $command --help; done | grep -oE -- '--[a-z][a-z-]+' | sort -u)
# So does every variable of the README's environment table.
variables=$(sed -n '/^## Environment/,/^## /p' "$root/usr/share/doc/corvane-mcp-server/README.md" |
  grep -oE '^\| `[A-Z_]+`( / `[a-z_]+`)?' | grep -oE '[A-Z_]{2,}')
[[ -n $variables ]] || fail "no environment table in the README"
for entry in $commands $flags $variables; do
  grep -qE "^ {7}(-[a-z], )?$entry( |,|$)" "$work/man.txt" || fail "the manual page has no entry for $entry"
done
if [[ -n $installed ]]; then
  [[ $(man -w corvane-mcp-server) == /usr/share/man/man1/corvane-mcp-server.1.gz ]] || fail "man does not find corvane-mcp-server"
fi
# --- the systemd unit: installed for real, its ExecStart is the installed binary itself
unit=$root/usr/lib/systemd/system/corvane-mcp-server.service
unit_status=0
bash "$(dirname "$0")/unit_test.sh" "$unit" "$bin" || unit_status=$?
[[ $unit_status -eq 0 || $unit_status -eq 77 ]] || fail "the installed systemd unit failed its checks"
if [[ -n $installed ]]; then
  [[ -z $(find /etc/systemd/system -name corvane-mcp-server.service 2>/dev/null) ]] ||
    fail "installing the package enabled the service"
fi
echo "packaging: all checks passed"
