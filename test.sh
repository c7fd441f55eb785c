#!/usr/bin/env bash
# Builds the suite and runs every test: the format check, the tests in a
# normal build and again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the fuzz targets for a bounded time. Installs what a fresh machine
# lacks with apt-get, or says which command to run.
set -euo pipefail
cd "$(dirname "$0")"

need_pkgs=()
command -v mkfs.fat >/dev/null 2>&1 || [ -x /usr/sbin/mkfs.fat ] || need_pkgs+=(dosfstools)
command -v mcopy >/dev/null 2>&1 || need_pkgs+=(mtools)
command -v sfdisk >/dev/null 2>&1 || [ -x /usr/sbin/sfdisk ] || need_pkgs+=(fdisk)
command -v mkfs.ext4 >/dev/null 2>&1 || [ -x /usr/sbin/mkfs.ext4 ] || need_pkgs+=(e2fsprogs)
command -v mkfs.exfat >/dev/null 2>&1 || [ -x /usr/sbin/mkfs.exfat ] || need_pkgs+=(exfatprogs)
command -v mount.exfat-fuse >/dev/null 2>&1 || [ -x /usr/sbin/mount.exfat-fuse ] || need_pkgs+=(exfat-fuse)
# Cards made by another system: an exFAT one and its FAT32 twin.
[ -f /usr/share/forensics-samples/fs.exfat.xz ] || need_pkgs+=(forensics-samples-exfat)
[ -f /usr/share/forensics-samples/fs.vfat.xz ] || need_pkgs+=(forensics-samples-vfat)
command -v cmake >/dev/null 2>&1 || need_pkgs+=(cmake)
command -v clang++ >/dev/null 2>&1 || need_pkgs+=(clang)
command -v clang-format >/dev/null 2>&1 || need_pkgs+=(clang-format)
[ -f /usr/include/gtest/gtest.h ] || need_pkgs+=(libgtest-dev)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need_pkgs+=(libclang-rt-dev)
command -v zsh >/dev/null 2>&1 || need_pkgs+=(zsh)
command -v groff >/dev/null 2>&1 || need_pkgs+=(groff-base)
command -v fish >/dev/null 2>&1 || need_pkgs+=(fish)
if [ ${#need_pkgs[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
  else
    echo "Please install the missing packages first:" >&2
    echo "  sudo apt-get install ${need_pkgs[*]}" >&2
    exit 1
  fi
fi
export PATH="$PATH:/usr/sbin:/sbin"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

echo "== format"
files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h' | grep -v '^./build')
clang-format --dry-run --Werror $files

# The tests build in folders of their own: build/ stays what the README's
# commands made there, a Release build for installing.
echo "== tests"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test -j "$jobs"
# The tests make their folders in a temporary folder of their own, which
# must be empty again when they end: a test leaves nothing behind.
tmp=$(mktemp -d)
# Another user may pass through it (not list it): a test runs tools as one.
chmod 711 "$tmp"
trap 'rm -rf "$tmp"' EXIT
leftover() {
  if [ -n "$(ls -A "$tmp")" ]; then
    echo "the tests left these in the temporary folder:" >&2
    ls -A "$tmp" >&2
    exit 1
  fi
}
TMPDIR=$tmp ctest --test-dir build-test -j "$jobs" --output-on-failure
leftover

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBRANCHKIT_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
TMPDIR=$tmp ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure
leftover

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRANCHKIT_FUZZ=ON -DBRANCHKIT_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
  for run in fuzz/run*.sh; do
    [ -x "$run" ] && TMPDIR=$tmp "$run" build-fuzz "${BRANCHKIT_FUZZ_SECONDS:-60}"
  done
  leftover
fi
echo "== all tests passed"
