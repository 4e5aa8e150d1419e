#!/usr/bin/env bash
# CTest entry of the OAuth test: installs the pinned authorization server (oidc-provider) and MCP SDK
# and Node 22 (npm's `node` package, which oidc-provider asks for) when node_modules is missing or
# stale, starts the fake registry on the interop fixtures and runs oauth.mjs, which drives the http
# command as a resource server of that authorization server.
# Usage: run.sh SERVER_BINARY FAKE_REGISTRY_BINARY FIXTURES_DIR
set -euo pipefail

server=$1
fake=$2
fixtures=$3
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "oauth: $*" >&2
  exit 1
}
# shellcheck source=../interop/common.sh
source "$here/../interop/common.sh"

prepare_client_run

status=0
CORVANE_REGISTRY_URL="http://127.0.0.1:$port" timeout -k 5 120 "$here/node_modules/.bin/node" "$here/oauth.mjs" "$server" "$work" || status=$?
if ((status != 0)); then
  ((status == 124)) && echo "oauth: oauth.mjs timed out" >&2
  exit "$status"
fi
# The registry never sees a client's token.
if grep -q 'eyJ' "$work/requests.log" 2>/dev/null; then
  fail "a token reached the registry"
fi
