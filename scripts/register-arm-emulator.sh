#!/usr/bin/env bash
# register-arm-emulator.sh EMULATOR: makes sure that 32-bit ARM programs started by the ARM
# build's tests (the updater inside the sandbox, stand-ins) run through EMULATOR by way of
# binfmt_misc, registering it when no registration for ARM programs is there yet. A registration
# that is there is left as it is. Exit status 0 when ARM programs can run; otherwise 1, with one
# line saying what is missing.
#
# The fix-binary flag (F) opens the emulator now, so it also runs inside the sandbox's own root;
# the preserve flag (P) hands the program the argv[0] it was started with, which the updater takes
# its patch directory from.
#
# BINFMT_MISC_DIR names another directory in place of /proc/sys/fs/binfmt_misc (to try the script).
set -euo pipefail

emulator=${1:?usage: register-arm-emulator.sh EMULATOR}
dir=${BINFMT_MISC_DIR:-/proc/sys/fs/binfmt_misc}
name=updater-qemu-arm
magic=7f454c4601010100000000000000000002002800

fail() {
  echo "ARM programs cannot run: $*" >&2
  exit 1
}

[[ -x $emulator ]] || fail "no emulator at $emulator (install qemu-user-static)"
if [[ ! -e $dir/register ]]; then
  grep -qw binfmt_misc /proc/filesystems || fail "this kernel offers no binfmt_misc"
  [[ $(id -u) == 0 ]] || fail "binfmt_misc is not mounted on $dir and mounting it needs root"
  mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || fail "binfmt_misc cannot be mounted on $dir"
fi

# Succeeds (and says which) when an entry for ARM programs is there.
registered() {
  local entry
  for entry in "$dir"/*; do
    [[ -f $entry && ${entry##*/} != @(register|status) ]] || continue
    if grep -q "^magic $magic" "$entry"; then
      grep -qx enabled "$entry" || fail "the binfmt_misc entry $entry for ARM programs is disabled"
      echo "binfmt_misc: ARM programs run through ${entry##*/}"
      return 0
    fi
  done
  return 1
}

registered && exit 0
[[ $(id -u) == 0 ]] || fail "no binfmt_misc entry for ARM programs, and registering $emulator needs root"
bytes='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
if echo ":$name:M::$bytes:$mask:$emulator:PF" 2>/dev/null >"$dir/register"; then
  echo "binfmt_misc: registered $name ($emulator)"
  exit 0
fi
# Another run of this script may have registered it meanwhile.
registered || fail "binfmt_misc refused to register $emulator as $name"
