#!/usr/bin/env bash
# Builds the relay and runs every test. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
cd build
ctest --output-on-failure -j"${TEST_JOBS:-4}" --timeout 900
