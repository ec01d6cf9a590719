#!/usr/bin/env bash
# Builds the relay and runs it in the foreground, configured by the KORVEL_*
# environment variables.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >&2
exec ./build/korvel-egress-relay "$@"
