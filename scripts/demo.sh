#!/usr/bin/env bash
# The main job: installs, builds and runs the client against the local reference service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "The client and its reference service are being built; the demo is not available yet."
