#!/usr/bin/env bash
# Builds the normal, the sanitizer and the 32-bit ARM presets and runs every test of the three
# (the ARM tests under qemu-user).
#   bash scripts/test.sh            (BUILD_JOBS=N builds and tests with N jobs, default: one per processor)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BUILD_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "test: BUILD_JOBS must be a positive number, not [$jobs]" >&2; exit 2; }
bash scripts/install-deps.sh

# The ARM tests register the emulator with binfmt_misc themselves when needed
# (scripts/register-arm-emulator.sh, the first test of that preset).
for preset in default asan armhf; do
  echo "== $preset build ($jobs jobs) =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests ($jobs jobs) =="
  ctest --preset "$preset" -j "$jobs"
done
