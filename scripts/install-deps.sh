#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking need, and the
# real programs that the test stage runs with libklex preloaded.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
  zlib1g-dev liblz4-dev libisal-dev libdeflate-dev libxxhash-dev liblzma-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  valgrind python3 gzip curl util-linux strace xz-utils
  git pigz binutils unzip tar coreutils
  perl libcompress-raw-zlib-perl libio-compress-perl
  imagemagick optipng pngcheck pngcrush
  postgresql rsync
  python3-dev python3-setuptools python3-pip python3-venv python3-pytest libpython3.11-testsuite
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
