#!/usr/bin/env bash
# Builds the updater and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
status=0
./build/default/updater/updater -h || status=$?
echo "updater exited with status $status"
