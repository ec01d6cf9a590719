#!/bin/sh
# Runs the benchmark; see bench/README.md. Options:
# --quick, --rounds N, --only a,b,idle, --build DIR, --out FILE, --no-peers,
# --no-hop, --baseline DIR.
exec python3 "$(dirname "$0")/run.py" "$@"
