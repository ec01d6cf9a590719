#!/usr/bin/env bash
# Builds the relay and runs it in the foreground.
#
# With KORVEL_EGRESS_PROXY_URL set, the relay runs with the KORVEL_*
# environment variables as they are, and nothing else. Without it, a local
# squid gateway that checks a freshly generated token is started on loopback
# first (scripts/local-gateway.sh), so that the relay works out of the box on
# 127.0.0.1:3128. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >&2
relay=./build/korvel-egress-relay
if [ -n "${KORVEL_EGRESS_PROXY_URL:-}" ]; then
  exec "$relay" "$@"
fi
if [ "$#" -eq 1 ]; then
  case "$1" in
    --version | -version | version | --help | -help | -h | help) exec "$relay" "$@" ;;
  esac
fi
exec ./scripts/local-gateway.sh "$relay" "$@"
