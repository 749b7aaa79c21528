#!/usr/bin/env bash
# Builds the normal, the sanitizer and the 32-bit ARM presets and runs every test of the three
# (the ARM tests under qemu-user).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The ARM tests register the emulator with binfmt_misc themselves when needed
# (scripts/register-arm-emulator.sh, the first test of that preset).
jobs=$(nproc)
for preset in default asan armhf; do
  echo "== $preset build =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests =="
  ctest --preset "$preset" -j "$jobs"
done
