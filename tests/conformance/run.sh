#!/usr/bin/env bash
# CTest entry of the MCP conformance suite: installs the pinned suite and Node 22 (npm's `node`
# package) when node_modules is missing or stale, starts the fake registry and the server's http
# command, and runs the suite's server scenarios that need none of its own test tools.
# Usage: run.sh SERVER_BINARY FAKE_REGISTRY_BINARY FIXTURES_DIR
set -euo pipefail

server=$1
fake=$2
fixtures=$3
here=$(cd "$(dirname "$0")" && pwd)

scenarios=(server-initialize ping tools-list resources-list logging-set-level resources-subscribe
  resources-unsubscribe dns-rebinding-protection)
# Served by work that is not on this branch yet; a failure here is reported, not counted. Take a
# scenario off this list once it passes.
pending=()

fail() {
  echo "conformance: $*" >&2
  exit 1
}

command -v npm >/dev/null || fail "npm is not installed (scripts/setup installs it)"
[[ -x $server ]] || fail "server binary $server is missing"
[[ -x $fake ]] || fail "fake registry binary $fake is missing"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

stamp=$here/node_modules/.corvane-installed-lock.json
exec 9<"$here/package-lock.json"
flock -w 300 9 || fail "timed out waiting for another npm ci in $here"
if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
  echo "conformance: installing the suite and Node 22 (npm ci) into $here/node_modules" >&2
  if ! (cd "$here" && timeout 420 npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1; then
    cat "$work/npm.log" >&2
    fail "npm ci failed"
  fi
  cp "$here/package-lock.json" "$stamp"
fi
exec 9<&-
node22=$here/node_modules/.bin/node
suite=$here/node_modules/.bin/conformance

"$fake" --routes "$fixtures/routes.txt" --fixtures "$fixtures" --port-file "$work/port" >"$work/fake.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || fail "the fake registry wrote no port within 10 s"

CORVANE_REGISTRY_URL="http://127.0.0.1:$(<"$work/port")" NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 \
  "$server" http --listen 127.0.0.1:0 2>"$work/server.err" &
pids+=($!)
url=
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/mcp' "$work/server.err" | head -n 1 || true)
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n $url ]] || { cat "$work/server.err" >&2; fail "the server did not start"; }

failed=0
for scenario in "${scenarios[@]}"; do
  if timeout -k 5 60 "$node22" "$suite" server --url "$url" --scenario "$scenario" >"$work/$scenario.log" 2>&1; then
    echo "pass     $scenario"
    [[ " ${pending[*]} " == *" $scenario "* ]] && echo "         (now passes: take it off the pending list)"
  elif [[ " ${pending[*]} " == *" $scenario "* ]]; then
    echo "pending  $scenario: $(grep -m 1 -o 'Error: .*' "$work/$scenario.log" || echo failed)"
  else
    echo "FAIL     $scenario"
    cat "$work/$scenario.log"
    failed=1
  fi
done
((failed == 0)) || { echo "--- server standard error ---"; cat "$work/server.err"; }
exit "$failed"
