#!/bin/bash
# Does all set-up on a fresh machine (packages, configure, build) and runs every test.
# Usage: scripts/test.sh [default|asan]
set -euo pipefail

preset=${1:-default}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"

build_dir="$root/$( [[ $preset == asan ]] && echo build-asan || echo build )"
# The simulated appliance's own tests, the system tests, then the kill points that the suite
# runs (all of them: tests/destructive).
UPDATER_BUILD_DIR="$build_dir" /usr/bin/python3 -m pytest -q simulator/tests tests/system tests/destructive
