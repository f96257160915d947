#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit, integration, ui).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${QUORVIA_BUILD_DIR:-build}
jobs=$(nproc)
# The tests judge behaviour, not code generation: one optimisation level down compiles a quarter
# faster, and the packages keep theirs; no debug information (a failing test is read from its
# output, a backtrace from the symbols' names) takes another fifth off. A fresh build compiles
# sixteen files as one (a quarter less than eight for the test groups); a developer's own build
# keeps batches of eight, which rebuild faster after an edit.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIA_WERROR=ON \
    -DQUORVIA_DEBUG_INFO=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DQUORVIA_BATCH_SIZE=16 ${QUORVIA_CMAKE_ARGS:-} >/dev/null
# Two compilers more than cores, as ninja itself would choose: a compiler waiting on the disk
# leaves its core to another, and on a machine busy with other work the build keeps its share.
cmake --build "$build" -j "$(( jobs + 2 ))"

# Most integration tests wait on a mount, a service or a timer rather than compute: on two cores
# beside two busy loops eight at a time took a fifth longer each than ten at a time on eight
# quiet cores. On few cores as many run at once as on a larger machine.
test_jobs=$(( jobs < 8 ? 8 : jobs ))

# Integration tests need a session bus; the UI runs without a display.
export QT_QPA_PLATFORM=offscreen
cd "$build"
dbus-run-session -- ctest --output-on-failure -j "$test_jobs" --timeout 900 "$@"
