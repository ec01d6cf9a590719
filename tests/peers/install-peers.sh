#!/usr/bin/env bash
# Installs the programs that the end-to-end suite with real peers runs:
# nginx (origin), squid (gateway), stunnel (TLS front), curl, Chromium and
# NSS's certutil (to make Chromium trust the throw-away CA).
# A no-op when they are present. Retries, because another job may hold the
# package manager's lock for a while.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
packages=(squid stunnel4 nginx-light curl chromium libnss3-tools openssl)
for attempt in 1 2 3 4 5; do
  if "$repo/scripts/install-deps.sh" "${packages[@]}"; then
    exit 0
  fi
  echo "install-peers.sh: attempt $attempt failed, retrying" >&2
  sleep $((attempt * 10))
done
exit 1
