#!/usr/bin/env bash
# Installs the Debian packages that building and testing the relay need.
# Does nothing when they are all present already, so every entry point may call it.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libasio-dev libssl-dev libidn2-dev libjemalloc-dev libnghttp2-dev
  libgtest-dev libgmock-dev googletest
  python3 python3-pytest openssl curl ca-certificates iproute2
  clang-format
  # systemd-socket-activate, for the namespaced deployment and its tests
  systemd
  # promtool and a Prometheus server, for the metrics endpoint's tests
  prometheus
)
if [ "$#" -gt 0 ]; then packages+=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
