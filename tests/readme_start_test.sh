#!/usr/bin/env bash
# The README's first command, as a new user runs it: a fresh clone of the committed tree, then
# scripts/start answering an initialize request on standard input.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone --quiet "$source_dir" "$work/clone"
expected='{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"logging":{},"resources":{"subscribe":true,"listChanged":true},"tools":{"listChanged":true}},"serverInfo":{"name":"corvane-mcp-server","version":"0.1.0"}}}'
reply=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' |
  timeout 1200 "$work/clone/scripts/start" 2>"$work/stderr")
if [[ "$reply" != "$expected" ]]; then
  echo "scripts/start answered:"; printf '%s\n' "$reply"
  echo "standard error:"; tail -30 "$work/stderr"
  exit 1
fi
grep -q "Orvix Corvane MCP Server running on stdio" "$work/stderr"
echo "1 passed, 0 failed"
