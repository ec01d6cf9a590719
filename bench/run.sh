#!/bin/sh
# Runs the benchmark; see bench/README.md. Options:
# --quick, --rounds N, --only a,b,idle,delay,h2-short-32,h2, --build DIR, --out FILE, --no-peers,
# --no-hop, --baseline DIR, --preconnect N, --delay-rtt MS, --openssl system|defaults|both, --metrics.
exec python3 "$(dirname "$0")/run.py" "$@"
