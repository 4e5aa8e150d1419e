#!/usr/bin/env bash
# CTest entry of the MCP conformance suite: installs the two pinned releases of the suite and Node 22
# (npm's `node` package) when node_modules is missing or stale, starts the fake registry and the
# server's http command, and runs each release's server scenarios that need none of its own test
# tools: 0.1.16 judged by its exit status, 0.2.0-alpha.12 at the 2026-07-28 revision check by check.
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

# The newer release, run at the 2026-07-28 revision and judged per check by judge.mjs.
next_scenarios=(server-stateless caching http-header-validation sep-2164-resource-not-found tools-list
  resources-list dns-rebinding-protection)
# Checks of those that fail for a reason of their own, one line each: SCENARIO:CHECK-ID reason. Any
# other failing check of the same scenario still fails the test.
next_exceptions=(
  "server-stateless:sep-2575-server-rejects-undeclared-capability needs the suite's own tool test_missing_capability"
  "server-stateless:sep-2575-missing-capability-http-400 needs the suite's own tool test_missing_capability"
  "server-stateless:sep-2575-http-server-no-independent-requests-on-stream needs the suite's own tool test_streaming_elicitation"
  "server-stateless:sep-2575-server-no-log-without-loglevel needs the suite's own tool test_logging_tool"
  "caching:sep-2549-prompts-list-caching-hints calls prompts/list, which a server that announces no prompts answers -32601"
)
# Checks that wait for work not on this branch yet, in the same form; a failure here is reported,
# not counted, and one that passes is reported so that it is taken off.
next_pending=()

fail() {
  echo "conformance: $*" >&2
  exit 1
}

command -v npm >/dev/null || fail "npm is not installed (scripts/setup installs it)"
[[ -x $server ]] || fail "server binary $server is missing"
[[ -x $fake ]] || fail "fake registry binary $fake is missing"

# shellcheck source=../interop/common.sh
source "$here/../interop/common.sh"
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then stop_process "$server_pid"; fi
  stop_fake_registry
  rm -rf "$work"
}
trap cleanup EXIT

install_node_modules
node22=$here/node_modules/.bin/node
# Both releases install a `conformance` command; each is run by its own path.
suite=$here/node_modules/@modelcontextprotocol/conformance/dist/index.js
next_suite=$here/node_modules/conformance-next/dist/index.js

start_fake_registry "$fake" "$fixtures"

CORVANE_REGISTRY_URL="http://127.0.0.1:$port" NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 \
  "$server" http --listen 127.0.0.1:0 2>"$work/server.err" &
server_pid=$!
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

listed=()
for entry in "${next_exceptions[@]}"; do listed+=(--exception "$entry"); done
for entry in "${next_pending[@]}"; do listed+=(--pending "$entry"); done
for scenario in "${next_scenarios[@]}"; do
  status=0
  timeout -k 5 60 "$node22" "$next_suite" server --url "$url" --scenario "$scenario" \
    --spec-version 2026-07-28 -o "$work/next/$scenario" >"$work/next-$scenario.log" 2>&1 || status=$?
  if ! "$node22" "$here/judge.mjs" "$scenario" "$work/next/$scenario" "$status" "${listed[@]}"; then
    cat "$work/next-$scenario.log"
    failed=1
  fi
done
((failed == 0)) || { echo "--- server standard error ---"; cat "$work/server.err"; }
exit "$failed"
