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

if [[ -d tests/system ]] && compgen -G "tests/system/test_*.py" >/dev/null; then
    UPDATER_BUILD_DIR="$root/$( [[ $preset == asan ]] && echo build-asan || echo build )" \
        /usr/bin/python3 -m pytest -q tests/system
fi
