#!/usr/bin/env bash
# judge.mjs on small checks.json files: a listed failure is forgiven for that check only, and every
# other failure, a missing result and a listed check that passes are seen.
# Usage: judge_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
n=0

# what, expected judge status, a line the judge must print (grep -E), checks.json text ('-': none
# written), the suite's exit status, then the judge's list arguments.
judge_case() {
  local what=$1 expected=$2 line=$3 checks=$4 suite_status=$5
  shift 5
  n=$((n + 1))
  local dir=$work/$n
  mkdir -p "$dir/server-s-2026-12-21T10-00-00-000Z"
  [[ $checks == - ]] || printf '%s\n' "$checks" >"$dir/server-s-2026-12-21T10-00-00-000Z/checks.json"
  node "$here/judge.mjs" s "$dir" "$suite_status" "$@" >"$work/out" 2>&1
  local status=$?
  if [[ $status -ne $expected ]] || ! grep -Eq "$line" "$work/out"; then
    echo "FAIL: $what: status $status (expected $expected), output:"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  fi
}

pass='{"id":"ok","status":"SUCCESS"}'
judge_case "all checks passing" 0 '^pass     s \(1 passed\)$' "[$pass]" 0
judge_case "an unlisted failure" 1 '^FAIL     s:c \(FAILURE\): boom$' \
  "[$pass,{\"id\":\"c\",\"status\":\"FAILURE\",\"errorMessage\":\"boom\"}]" 1
judge_case "a warning counts as a failure" 1 '^FAIL     s:c \(WARNING\)' \
  "[$pass,{\"id\":\"c\",\"status\":\"WARNING\"}]" 1
judge_case "a check failing in one of its reports" 1 '^FAIL     s:c ' \
  "[{\"id\":\"c\",\"status\":\"SUCCESS\"},{\"id\":\"c\",\"status\":\"FAILURE\"}]" 1
judge_case "an excepted failure alone" 0 '^except   s:c: needs a tool$' \
  "[$pass,{\"id\":\"c\",\"status\":\"FAILURE\"}]" 1 --exception 's:c needs a tool'
judge_case "another failure beside an excepted one" 1 '^FAIL     s:d ' \
  "[{\"id\":\"c\",\"status\":\"FAILURE\"},{\"id\":\"d\",\"status\":\"FAILURE\"}]" 1 --exception 's:c needs a tool'
judge_case "an exception of another scenario" 1 '^FAIL     s:c ' \
  "[{\"id\":\"c\",\"status\":\"FAILURE\"}]" 1 --exception 't:c needs a tool'
judge_case "a pending failure" 0 '^pending  s:c: waits for other work$' \
  "[{\"id\":\"c\",\"status\":\"FAILURE\"}]" 1 --pending 's:c waits for other work'
judge_case "a pending check that passes" 0 '^ +s:c now passes: take it off the pending list$' \
  "[{\"id\":\"c\",\"status\":\"SUCCESS\"}]" 0 --pending 's:c waits for other work'
judge_case "an exception no longer reported" 0 '^ +s:gone was not reported: take it off the exception list$' \
  "[$pass]" 0 --exception 's:gone needs a tool'
judge_case "skipped checks only" 0 '^pass     s \(1 skipped\)$' '[{"id":"c","status":"SKIPPED"}]' 0
judge_case "no checks.json (the suite timed out)" 1 '^FAIL     s: the suite exited with status 124' - 124
judge_case "an empty checks.json" 1 'left no checks$' '[]' 1
judge_case "a failing exit with every check passing" 1 'although no check failed$' "[$pass]" 1
judge_case "a list entry without a reason" 1 'unreadable list entry' "[$pass]" 0 --exception 's:c'

if ((failures > 0)); then
  echo "$failures of $n cases failed"
  exit 1
fi
echo "all $n cases passed"
