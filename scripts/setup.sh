#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

I386_PKGS="libpugixml-dev:i386 libssl-dev:i386 libzip-dev:i386 zlib1g-dev:i386 libxxhash-dev:i386
libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libc6-dbg:i386 libmosquitto-dev:i386"
NATIVE_PKGS="g++-multilib cmake ninja-build zipcmp zipmerge ziptool clang libclang-rt-14-dev
libssl-dev libpugixml-dev libxxhash-dev libmosquitto-dev mosquitto"

missing=()
for p in $I386_PKGS $NATIVE_PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0
install() {
  if [ $updated -eq 0 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update -qq
    updated=1
  fi
  echo "setup: installing $*" >&2
  $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# Some kernels are built or booted without 32-bit program support. The suite then runs the
# i386 programs through qemu's user-mode emulator, registered with binfmt_misc.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'int main(void){return 0;}' > "$probe_dir/p.c"
gcc -m32 "$probe_dir/p.c" -o "$probe_dir/p32"
if ! "$probe_dir/p32" 2>/dev/null; then
  for p in qemu-user-static binfmt-support; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || install "$p"
  done
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || true
  fi
  $SUDO update-binfmts --enable qemu-i386 >/dev/null 2>&1 || $SUDO update-binfmts --import qemu-i386 >/dev/null 2>&1 || true
  # The amd64 package ships no i386 entry (an amd64 kernel is expected to run i386 itself), so register
  # the ELF 32-bit x86 header pattern with the kernel directly when nothing else did.
  if ! "$probe_dir/p32" 2>/dev/null && [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      | $SUDO tee /proc/sys/fs/binfmt_misc/register >/dev/null || true
  fi
  if ! "$probe_dir/p32" 2>/dev/null; then
    echo "setup: this machine cannot run 32-bit x86 programs, not even through qemu-i386" >&2
    exit 1
  fi
  echo "setup: 32-bit programs run through qemu-i386" >&2
fi
