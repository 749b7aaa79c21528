#!/usr/bin/env bash
# Builds the normal, the sanitizer and the 32-bit ARM presets and runs every test of the three
# (the ARM tests under qemu-user).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Programs that the ARM tests start themselves (the updater inside the sandbox, stand-ins) reach
# the emulator through binfmt_misc. The fix-binary flag (F) opens the emulator now, so it also runs
# inside the sandbox's own root; the preserve flag (P) hands the program the argv[0] it was started
# with, which the updater takes its patch directory from. Another registration for ARM programs
# that the machine already has is left alone.
register_arm_emulator() {
  local dir=/proc/sys/fs/binfmt_misc name=updater-qemu-arm
  if ! grep -qw binfmt_misc /proc/filesystems; then
    echo "binfmt_misc: not offered by this kernel; tests that start ARM programs will fail" >&2
    return 0
  fi
  if [[ ! -e $dir/register ]] && ! mount -t binfmt_misc binfmt_misc "$dir"; then
    echo "binfmt_misc: cannot be mounted; tests that start ARM programs will fail" >&2
    return 0
  fi
  local entry
  for entry in "$dir"/*; do
    [[ -f $entry && ${entry##*/} != @(register|status|$name) ]] || continue
    if grep -qx enabled "$entry" && grep -q '^magic 7f454c4601010100000000000000000002002800' "$entry"; then
      echo "binfmt_misc: ARM programs already run through ${entry##*/}"
      return 0
    fi
  done
  local emulator
  emulator=$(command -v qemu-arm-static)
  if [[ -e $dir/$name ]]; then
    grep -qx "interpreter $emulator" "$dir/$name" && grep -qx 'flags: PF' "$dir/$name" && return 0
    echo -1 >"$dir/$name"
  fi
  local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":$name:M::$magic:$mask:$emulator:PF" >"$dir/register"
  echo "binfmt_misc: registered $name"
}

jobs=$(nproc)
for preset in default asan armhf; do
  [[ $preset != armhf ]] || register_arm_emulator
  echo "== $preset build =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests =="
  ctest --preset "$preset" -j "$jobs"
done
