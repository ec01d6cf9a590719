#!/usr/bin/env bash
# Configures and builds the relay (and its tests) in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_type="${BUILD_TYPE:-RelWithDebInfo}"
cmake -S . -B build -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null
cmake --build build -j"$(nproc)"
