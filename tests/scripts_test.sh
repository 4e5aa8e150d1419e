#!/usr/bin/env bash
# Every script in scripts/ answers --help with its usage on standard output (status 0) and an
# unknown option with its usage on standard error (status 2), at once; scripts/build does the same
# without arguments. scripts/setup and scripts/fuzz, when they need packages but run without root
# and without sudo, say what to run as root and exit 1.
# Usage: scripts_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # what, condition...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

# script arguments expected-status stream-with-the-usage
cases=()
for script in "$source_dir"/scripts/*; do
  name=scripts/$(basename "$script")
  cases+=("$name|--help|0|stdout" "$name|--no-such-option|2|stderr")
done
cases+=("scripts/build||2|stderr" "scripts/fuzz|0|2|stderr" "scripts/start|--log-file|2|stderr")

for entry in "${cases[@]}"; do
  IFS='|' read -r name arg expected stream <<<"$entry"
  args=()
  [[ -n $arg ]] && args=("$arg")
  timeout 10 "$source_dir/$name" "${args[@]}" >"$work/out" 2>"$work/err"
  status=$?
  if [[ $stream == stdout ]]; then usage=$work/out other=$work/err; else usage=$work/err other=$work/out; fi
  check "$name ${args[*]}: status $status, expected $expected" test "$status" -eq "$expected"
  check "$name ${args[*]}: no usage on $stream" grep -q "^Usage: .*$name" "$usage"
  check "$name ${args[*]}: unexpected output on the other stream" test ! -s "$other"
done

# Without root and without sudo: a PATH holding only what the scripts need, and a dpkg-query that
# knows no package, so everything counts as missing.
stub=$work/bin
mkdir -p "$stub"
for tool in bash grep id dirname; do ln -s "$(command -v "$tool")" "$stub/$tool"; done
printf '#!/bin/sh\nexit 1\n' >"$stub/dpkg-query"
cp -r "$source_dir/scripts" "$work/scripts"
chmod -R a+rX "$work"
as_user=()
[[ $(id -u) -eq 0 ]] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# script and the command line it must print
for entry in "setup|apt-get install -y --no-install-recommends build-essential .* lintian man-db systemd prometheus" \
             "fuzz|apt-get install -y --no-install-recommends clang"; do
  IFS='|' read -r name command <<<"$entry"
  (cd / && timeout 10 "${as_user[@]}" env -i PATH="$stub" "$work/scripts/$name" >"$work/out" 2>"$work/err")
  status=$?
  check "scripts/$name without root and sudo: status $status, expected 1" test "$status" -eq 1
  check "scripts/$name without root and sudo: does not say to run as root: $(cat "$work/err")" grep -q "run as root:" "$work/err"
  check "scripts/$name without root and sudo: does not name the command" grep -qx "  apt-get update && $command" "$work/err"
done

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
