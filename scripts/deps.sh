#!/bin/bash
# Installs, from Debian's packages, everything the build and the tests need.
# Quick when everything is already present.
set -euo pipefail

packages=(
    g++ cmake make pkg-config
    libgtest-dev googletest libjson-c-dev
    clang-format
    clang libclang-rt-14-dev
    python3 python3-pytest python3-pytest-xdist python3-fusepy
    util-linux mount e2fsprogs dosfstools
    xz-utils tar coreutils grep findutils procps
    strace
    go-md2man man-db
)

missing=()
for pkg in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
