#!/usr/bin/env bash
# Builds the updater and runs a demonstration upgrade in the appliance sandbox: the real updater
# installs a patch on a throwaway appliance with emulated flash, then what it left is shown.
#   bash scripts/demo.sh            (BUILD_JOBS=N builds with N jobs, default: one per processor)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BUILD_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "demo: BUILD_JOBS must be a positive number, not [$jobs]" >&2; exit 2; }
bash scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
# The usage text, from a throwaway appliance too: every run writes the update log and the system log.
printf '\n== usage text (updater -h) ==\n'
./build/default/testing/appliance-run --temp-root -- "$PWD/build/default/updater/updater" -h || true
./build/default/testing/demo-upgrade
