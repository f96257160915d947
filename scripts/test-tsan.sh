#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in a build folder of its own (build-tsan, or
# QUORVIA_TSAN_BUILD_DIR) and runs every test there: scripts/test.sh with the sanitizer, same
# arguments (`-L unit`, `-R Pattern`, ...). Not part of the test command: the build cannot share the
# compiler cache with the ordinary one and the tests run several times slower.
#
# Every test stops and fails at its first report (tests/CMakeLists.txt sets the options). A report
# printed by a process whose status no test looked at still ends this run with a failure: the run
# fails when the tests' log holds one.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUORVIA_TSAN_BUILD_DIR:-build-tsan}
status=0
# Line tables, so that a report names file and line.
QUORVIA_BUILD_DIR=$build \
    QUORVIA_CMAKE_ARGS="-DQUORVIA_SANITIZE=thread -DQUORVIA_DEBUG_INFO=ON -DQUORVIA_LINE_TABLES_ONLY=ON ${QUORVIA_CMAKE_ARGS:-}" \
    bash scripts/test.sh "$@" || status=$?

log=$build/Testing/Temporary/LastTest.log
if [[ -f $log ]] && grep -q "WARNING: ThreadSanitizer" "$log"; then
    echo "test-tsan: reports in $log:"
    grep -n "WARNING: ThreadSanitizer" "$log" | head -20
    status=1
fi
echo "test-tsan: exit $status ($build)"
exit "$status"
