#!/usr/bin/env bash
# CTest entry of the MCP SDK interop test: installs the pinned SDK when node_modules is missing or
# stale, starts the fake registry on the interop fixtures, runs interop.mjs against the server and
# always stops the fake again.
# Usage: run.sh SERVER_BINARY FAKE_REGISTRY_BINARY FIXTURES_DIR [SCRIPT]   (default interop.mjs)
set -euo pipefail

server=$1
fake=$2
fixtures=$3
script=${4:-interop.mjs}
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "interop: $*" >&2
  exit 1
}

for tool in node npm; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done
[[ -x $server ]] || fail "server binary $server is missing"
[[ -x $fake ]] || fail "fake registry binary $fake is missing"

work=$(mktemp -d)
fake_pid=
cleanup() {
  if [[ -n $fake_pid ]]; then
    kill -TERM "$fake_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$fake_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The lock file copy in node_modules tells whether the installed tree matches the committed one.
# Build trees share the source directory's node_modules, so installs take turns.
stamp=$here/node_modules/.corvane-installed-lock.json
exec 9<"$here/package-lock.json"
flock -w 300 9 || fail "timed out waiting for another npm ci in $here"
if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
  echo "interop: installing the MCP SDK (npm ci) into $here/node_modules" >&2
  if ! (cd "$here" && timeout 420 npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1; then
    cat "$work/npm.log" >&2
    fail "npm ci failed"
  fi
  cp "$here/package-lock.json" "$stamp"
fi
exec 9<&-

"$fake" --routes "$fixtures/routes.txt" --fixtures "$fixtures" --port-file "$work/port" \
  --request-log "$work/requests.log" >"$work/fake.out" 2>&1 &
fake_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  kill -0 "$fake_pid" 2>/dev/null || { cat "$work/fake.out" >&2; fail "the fake registry did not start"; }
  sleep 0.1
done
[[ -s $work/port ]] || fail "the fake registry wrote no port within 10 s"
port=$(<"$work/port")

status=0
CORVANE_REGISTRY_URL="http://127.0.0.1:$port" timeout -k 5 180 node "$here/$script" "$server" "$fixtures" || status=$?
if ((status != 0)); then
  ((status == 124)) && echo "interop: $script timed out" >&2
  echo "--- requests received by the fake registry ---" >&2
  cat "$work/requests.log" >&2 2>/dev/null || true
  exit "$status"
fi
