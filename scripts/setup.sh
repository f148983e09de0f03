#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

I386_PKGS="libpugixml-dev:i386 libssl-dev:i386 libzip-dev:i386 zlib1g-dev:i386 libxxhash-dev:i386
libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libc6-dbg:i386"
NATIVE_PKGS="g++-multilib cmake ninja-build zipcmp zipmerge ziptool clang libclang-rt-14-dev
libssl-dev libpugixml-dev libxxhash-dev"

missing=()
for p in $I386_PKGS $NATIVE_PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing ${missing[*]}" >&2
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
