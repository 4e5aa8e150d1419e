#!/usr/bin/env bash
# CTest entry of the MCP Inspector interop test: installs the pinned npm packages when needed,
# starts the fake registry on the interop fixtures and runs cli_client.mjs, which drives the server
# through the Inspector's command-line mode.
# Usage: cli_client.sh SERVER_BINARY FAKE_REGISTRY_BINARY FIXTURES_DIR
set -euo pipefail

server=$1
fake=$2
fixtures=$3
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "inspector: $*" >&2
  exit 1
}
# shellcheck source=common.sh
source "$here/common.sh"

prepare_client_run

status=0
timeout -k 5 900 node "$here/cli_client.mjs" "$here/node_modules/.bin/mcp-inspector" "$server" "$fixtures" \
  "http://127.0.0.1:$port" "$work" || status=$?
if ((status != 0)); then
  ((status == 124)) && echo "inspector: cli_client.mjs timed out" >&2
  echo "--- requests received by the fake registry ---" >&2
  cat "$work/requests.log" >&2 2>/dev/null || true
  exit "$status"
fi
