#!/usr/bin/env bash
# Builds the relay and runs every test. This is what CI runs.
#
#   0. the format check of every tracked C++ file (fast, so it goes first),
#   1. every fuzz target for a bounded time (clang's libFuzzer),
#   2. the unit and end-to-end tests again in ASan+UBSan and TSan builds,
#   3. the whole CTest suite of the normal build: unit, end-to-end,
#      reliability, real peers and the package check. Its summary ends the output.
#
# KORVEL_QUICK=1 skips steps 1 and 2.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/check-format.sh
./scripts/build.sh
if [ "${KORVEL_QUICK:-0}" != 1 ]; then
  ./scripts/fuzz.sh
  ./scripts/sanitize.sh
fi
cd build
ctest --output-on-failure -j"${TEST_JOBS:-$(nproc)}" --timeout 900
