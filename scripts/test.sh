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
# The system tests and the destructive subsets (kill points, failed calls, power cuts), and
# with the plain build the simulated appliance's own tests (they test the simulator, which an
# instrumented updater does not change). Appliances are independent, and most of a test's time
# is the updater's own waits: one more worker than cores. A file's tests share one worker, so
# that its module fixtures are made once.
suites=(tests/system tests/destructive)
[[ $preset == asan ]] || suites=(simulator/tests "${suites[@]}")
UPDATER_BUILD_DIR="$build_dir" /usr/bin/python3 -m pytest -q -n "$(($(nproc) + 1))" --dist loadfile "${suites[@]}"
