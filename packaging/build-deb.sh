#!/usr/bin/env bash
# Builds the Debian package in one step:
#   packaging/build-deb.sh [BUILD_DIR]      (default: build-deb)
# The package lands in BUILD_DIR. With SOURCE_DATE_EPOCH set, the build date
# recorded in the executable comes from it.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-deb}"

# dpkg-shlibdeps (dpkg-dev) and file work out the package's dependencies.
./scripts/install-deps.sh dpkg-dev file
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target package
ls "$build_dir"/korvel-egress-relay_*.deb
