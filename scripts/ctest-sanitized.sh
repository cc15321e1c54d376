#!/usr/bin/env bash
# Runs the tests of one sanitizer preset (asan or tsan) and fails when any process they
# started left an ASan, LSan or TSan report: the test programs, and also the server program
# that some tests run and kill, whose reports no test would see. The presets point the
# sanitizers' log_path at build/<preset>/sanitizer-logs/, which is emptied first. (g++'s
# UBSan ignores log_path when combined with ASan: its reports go to standard error and end
# the process, which fails the test that ran it.)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1
logs=build/$preset/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
rc=0
ctest --preset "$preset" || rc=$?
if compgen -G "$logs/*" >/dev/null; then
  for f in "$logs"/*; do
    echo "==== $f"
    cat "$f"
  done
  echo "$preset: sanitizer reports above (kept in $logs)"
  rc=1
fi
exit "$rc"
