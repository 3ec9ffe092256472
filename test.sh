#!/usr/bin/env bash
# Sets everything up, builds the module and the test programs, and runs all the tests under Wine.
set -euo pipefail
cd "$(dirname "$0")"
bash setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
ctest --preset release "$@"
