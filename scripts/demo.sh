#!/usr/bin/env bash
# Builds the updater and runs a demonstration upgrade in the appliance sandbox: the real updater
# installs a patch on a throwaway appliance with emulated flash, then what it left is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
# The usage text, from a throwaway appliance too: every run writes the update log and the system log.
./build/default/testing/appliance-run --temp-root -- "$PWD/build/default/updater/updater" -h || true
./build/default/testing/demo-upgrade
