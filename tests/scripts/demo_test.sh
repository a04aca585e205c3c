#!/usr/bin/env bash
# The demo as a newcomer runs it: a clone in a private (0700) directory, then scripts/demo,
# here for a few seconds only (DEMO_SECONDS). Checks that the cluster came up, that the first
# cycle stored rows, that the service and the cluster stopped in order, that it printed where
# to look at the rows and the metrics, and that the clone's permissions were left alone. Uses
# the project's build tree (BUILD_DIR) instead of building the clone again, and checks that
# the tree is still the project's afterwards. Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
tmp=$(mktemp -d)  # mode 0700: postgres may not enter it
pgdir=
cleanup() {
  if [ -n "$pgdir" ] && [ -d "$pgdir/data" ]; then
    pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
    as_pg=()
    [ "$(id -u)" -ne 0 ] || as_pg=(runuser -u postgres --)
    (cd / && "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pgdir/data" -m immediate stop >/dev/null 2>&1) || true
    # Only the demo's own cluster directory, never anything else.
    case $pgdir in
      /var/lib/postgresql/svm-audit-collector-demo/* | "$tmp"/*) rm -rf "$pgdir" ;;
    esac
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

git clone -q "$src" "$tmp/clone"
# The working tree's tracked files, committed or not: the test is of the tree being built.
(cd "$src" && git ls-files -z | tar --null -T - -cf -) | tar -C "$tmp/clone" -xf -
[ "$(stat -c %a "$tmp")" = 700 ] || fail "the clone's parent is not private"

tree_source() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt"; }
source_before=$(tree_source)

# A newcomer's environment has no PG* variables of a test server.
set +e
(cd "$tmp/clone" &&
  env -u PGHOST -u PGPORT -u PGUSER -u PGPASSWORD -u PGDATABASE \
    BUILD_DIR="$build" DEMO_SECONDS=8 DEMO_PGPORT=54331 DEMO_METRICS_PORT=54332 scripts/demo) \
  >"$tmp/out" 2>&1
status=$?
set -e
cat "$tmp/out"
pgdir=$(sed -n 's/^PostgreSQL cluster in //p' "$tmp/out" | head -n 1)

[ "$status" -eq 0 ] || fail "scripts/demo exited with $status"
[ -n "$pgdir" ] || fail "no cluster directory named"
grep -qE 'INFO - - Inserted [0-9]+ events$' "$tmp/out" || fail "the first cycle stored no rows"
grep -q 'INFO - Shutdown signal received$' "$tmp/out" || fail "no orderly stop"
grep -q 'INFO - --- Service Stopped ---$' "$tmp/out" || fail "the service did not stop"
grep -qE '^ 4663 +\| +[1-9][0-9]*$' "$tmp/out" || fail "no stored rows in the summary"
# The demo's logs hold only the event IDs that the table stores.
! grep -q 'No processor found' "$tmp/out" || fail "the demo's logs hold events the table drops"
grep -qE "^  the rows: +psql -h $pgdir/run -p 54331 -U postgres -d ntap_logs -c 'SELECT " \
  "$tmp/out" || fail "no psql line to look at the rows"
grep -qF "  the metrics: curl -s http://127.0.0.1:54332/metrics" "$tmp/out" ||
  fail "no metrics address"
grep -qE 'INFO - Metrics served on 127\.0\.0\.1:54332|Metrics listener' "$tmp/out" ||
  fail "the service was not told to serve metrics"
[ "$(tree_source)" = "$source_before" ] ||
  fail "the demo configured the build tree for $(tree_source), not $source_before"
if [ -n "$pgdir" ]; then
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  if "$pg_bin/pg_ctl" -D "$pgdir/data" status >/dev/null 2>&1; then
    fail "the cluster is still running"
  fi
fi
[ "$(stat -c %a "$tmp")" = 700 ] || fail "the demo changed the clone's parent's permissions"
[ "$(stat -c %U "$tmp/clone")" = "$(id -un)" ] || fail "the demo changed the clone's owner"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "demo checks passed"
