# Shared by the scripts of the npm-based tests (sourced): installs the pinned npm packages when node_modules is
# missing or stale, and starts the fake registry on the interop fixtures, stopped again on exit.
# Expects: fail (prints and exits), here (this directory); prepare_client_run also server, fake and
# fixtures, and sets work (a temporary directory, removed on exit).

# The lock file copy in node_modules tells whether the installed tree matches the committed one.
# Build trees share the source directory's node_modules, so installs take turns.
install_node_modules() {
  local stamp=$here/node_modules/.corvane-installed-lock.json
  exec 9<"$here/package-lock.json"
  flock -w 300 9 || fail "timed out waiting for another npm ci in $here"
  if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
    echo "installing the pinned npm packages (npm ci) into $here/node_modules" >&2
    if ! (cd "$here" && timeout 420 npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1; then
      cat "$work/npm.log" >&2
      fail "npm ci failed"
    fi
    cp "$here/package-lock.json" "$stamp"
  fi
  exec 9<&-
}

# stop_process PID: TERM, up to 5 s to end, then KILL.
stop_process() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

fake_pid=
stop_fake_registry() {
  if [[ -n $fake_pid ]]; then stop_process "$fake_pid"; fi
}

# start_fake_registry FAKE_BINARY FIXTURES_DIR: sets port; requests land in $work/requests.log.
start_fake_registry() {
  "$1" --routes "$2/routes.txt" --fixtures "$2" --port-file "$work/port" \
    --request-log "$work/requests.log" >"$work/fake.out" 2>&1 &
  fake_pid=$!
  for _ in $(seq 100); do
    [[ -s $work/port ]] && break
    kill -0 "$fake_pid" 2>/dev/null || { cat "$work/fake.out" >&2; fail "the fake registry did not start"; }
    sleep 0.1
  done
  [[ -s $work/port ]] || fail "the fake registry wrote no port within 10 s"
  port=$(<"$work/port")
}

# What every client run does first: checks its tools and binaries, makes the work directory,
# installs the packages and starts the fake registry, all undone on exit.
prepare_client_run() {
  local tool
  for tool in node npm; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
  done
  [[ -x $server ]] || fail "server binary $server is missing"
  [[ -x $fake ]] || fail "fake registry binary $fake is missing"
  work=$(mktemp -d)
  trap 'stop_fake_registry; rm -rf "$work"' EXIT
  install_node_modules
  start_fake_registry "$fake" "$fixtures"
}
