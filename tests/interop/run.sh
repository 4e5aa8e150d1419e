#!/usr/bin/env bash
# CTest entry of the MCP SDK interop test: installs the pinned SDK when node_modules is missing or
# stale, starts the fake registry on the interop fixtures, runs interop.mjs against the server and
# always stops the fake again.
# Usage: run.sh SERVER_BINARY FAKE_REGISTRY_BINARY FIXTURES_DIR [SCRIPT [ARG...]]   (default interop.mjs)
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
# shellcheck source=common.sh
source "$here/common.sh"

prepare_client_run

status=0
CORVANE_REGISTRY_URL="http://127.0.0.1:$port" timeout -k 5 180 node "$here/$script" "$server" "$fixtures" "${@:5}" || status=$?
if ((status != 0)); then
  ((status == 124)) && echo "interop: $script timed out" >&2
  echo "--- requests received by the fake registry ---" >&2
  cat "$work/requests.log" >&2 2>/dev/null || true
  exit "$status"
fi
