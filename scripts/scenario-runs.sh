#!/usr/bin/env bash
# Long runs of the drive scenarios: seeded random sequences of the person on two devices, a
# colleague, the service's faults, kills and quits, each checked once it has settled. Uses the
# programs already built (scripts/test.sh builds them); prints each sequence's seed, and every
# failing sequence whole with what it lost.
#
#   bash scripts/scenario-runs.sh [RUNS [FIRST_SEED|random]]
#
# Settings (environment):
#   QUORVIA_BUILD_DIR        the build folder (default: build)
#   QUORVIA_SCENARIO_MIX     everything (default), suite (what the suite's seeds play), single
#                            (one person alone: no conflicts, one document per file, all current),
#                            or only some kinds of step, e.g. "create=4,colleagueErase=1" (the
#                            names of DriveScenario::Mix), to narrow a failing sequence down
#   QUORVIA_SCENARIO_STEPS   steps per sequence (default 40)
#   QUORVIA_SCENARIO_DEVICES devices of the person (1 or 2; default 2, 1 for "single")
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUORVIA_BUILD_DIR:-build}
binary="$build/tests/integration_Workload"
if [ ! -x "$binary" ]; then
  echo "scenario-runs: $binary is missing; build first (bash scripts/test.sh -L unit builds everything)" >&2
  exit 1
fi
export QUORVIA_SCENARIO_RUNS=${1:-20}
export QUORVIA_SCENARIO_SEED=${2:-random}
export QT_QPA_PLATFORM=offscreen
exec "$binary" --gtest_filter='DriveScenarioRuns.FromTheEnvironment'
