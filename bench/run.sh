#!/bin/sh
# Runs the benchmark; see bench/README.md. Options: --quick, --rounds N,
# --only a,b,idle, --build DIR, --out FILE.
exec python3 "$(dirname "$0")/run.py" "$@"
