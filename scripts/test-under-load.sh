#!/usr/bin/env bash
# Runs the test command (scripts/test.sh, same arguments) on two cores with two CPU-bound
# processes on the same cores beside it: a test that races real work against its own clock or
# a fixed wait shows up here long before it shows up on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."

# Two cores; QUORVIA_LOAD_CORES names two others, so that two runs can go side by side.
cores=${QUORVIA_LOAD_CORES:-0,1}
burners=()
cleanup() {
    for pid in "${burners[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${burners[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for _ in 1 2; do
    taskset -c "$cores" bash -c 'while :; do :; done' &
    burners+=("$!")
done

start=$(date +%s)
status=0
taskset -c "$cores" bash scripts/test.sh "$@" || status=$?
elapsed=$(( $(date +%s) - start ))
echo "test-under-load: exit $status after $(( elapsed / 60 )) min $(( elapsed % 60 )) s on cores $cores beside ${#burners[@]} busy loops"
exit "$status"
