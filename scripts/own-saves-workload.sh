#!/usr/bin/env bash
# Long runs of the one-person workload: random seeds, one after the other, until a run fails or
# the given number of runs has passed. Each run prints its seed; a failing seed is repeated with
#   QUORVIA_OWN_SAVES_SEEDS=<seed> build/tests/integration_Workload --gtest_filter='*OwnSavesWorkloadTest*'
#
# Settings (environment):
#   QUORVIA_BUILD_DIR         the build folder (default: build)
#   QUORVIA_OWN_SAVES_RUNS    how many runs (default: 20; 0: until one fails)
#   QUORVIA_OWN_SAVES_STEPS   steps a run (default: 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUORVIA_BUILD_DIR:-build}"
runs="${QUORVIA_OWN_SAVES_RUNS:-20}"
export QUORVIA_OWN_SAVES_STEPS="${QUORVIA_OWN_SAVES_STEPS:-60}"
binary="$build/tests/integration_Workload"
[ -x "$binary" ] || { echo "own-saves-workload: build $binary first" >&2; exit 2; }
run=0
while [ "$runs" -eq 0 ] || [ "$run" -lt "$runs" ]; do
  run=$((run + 1))
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  echo "run $run: seed $seed"
  if ! QUORVIA_OWN_SAVES_SEEDS="$seed" dbus-run-session -- "$binary" --gtest_filter='*OwnSavesWorkloadTest*'; then
    echo "own-saves-workload: seed $seed failed" >&2
    exit 1
  fi
done
