#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit, integration, ui).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${QUORVIA_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIA_WERROR=ON ${QUORVIA_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"

# Integration tests need a session bus; the UI runs without a display.
export QT_QPA_PLATFORM=offscreen
cd "$build"
dbus-run-session -- ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
