#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing: the native
# tool chain and libraries, and for the armhf preset the ARM cross compiler, the armhf libraries
# (through multiarch) and the user-mode emulator that runs the ARM tests.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libjson-c-dev libicu-dev
  libgtest-dev libgmock-dev
  libfuse3-dev fuse3
  e2fsprogs util-linux mount xz-utils coreutils
)
# What the armhf preset needs besides (the README's ARM build names them).
armhf_packages=(
  g++-arm-linux-gnueabihf qemu-user-static
  libjson-c-dev:armhf libicu-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
  libfuse3-dev:armhf
)
packages+=("${armhf_packages[@]}")

export DEBIAN_FRONTEND=noninteractive
# Another apt run on the machine holds the lock for a while; wait for it rather than fail.
apt_options=(-o DPkg::Lock::Timeout=600 -o APT::Get::Assume-Yes=true -qq)

added_armhf=false
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "adding the armhf architecture"
  dpkg --add-architecture armhf
  added_armhf=true
fi

# A name without an architecture means the machine's own: with armhf added, a plain name of a
# library that both architectures install would answer twice.
native=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  query=$p
  [[ "$p" == *:* ]] || query="$p:$native"
  status=$(dpkg-query -W -f='${Status}' "$query" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})) || $added_armhf; then
  echo "installing: ${missing[*]}"
  apt-get "${apt_options[@]}" update
  apt-get "${apt_options[@]}" install --no-install-recommends "${missing[@]}"
fi
