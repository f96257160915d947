#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit, integration, ui).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${QUORVIA_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIA_WERROR=ON \
    -DQUORVIA_LINE_TABLES_ONLY=ON ${QUORVIA_CMAKE_ARGS:-} >/dev/null
# Two compilers more than cores, as ninja itself would choose: a compiler waiting on the disk
# leaves its core to another, and on a machine busy with other work the build keeps its share.
cmake --build "$build" -j "$(( jobs + 2 ))"

# Most integration tests wait on a mount, a service or a timer rather than compute: on few cores
# more of them run at once than there are cores.
test_jobs=$(( jobs < 4 ? 4 : jobs ))

# Integration tests need a session bus; the UI runs without a display.
export QT_QPA_PLATFORM=offscreen
cd "$build"
dbus-run-session -- ctest --output-on-failure -j "$test_jobs" --timeout 900 "$@"
