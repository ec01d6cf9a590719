#!/usr/bin/env bash
# Runs the relay in front of a gateway of its own: a squid on loopback that
# accepts only a freshly generated bearer token. This is what scripts/run.sh
# does when no gateway is configured, so that the relay is usable at once.
#
# Usage: local-gateway.sh [RELAY_BINARY [ARGS...]]
#   RELAY_BINARY defaults to build/korvel-egress-relay; ARGS go to the relay.
#   KORVEL_EGRESS_RELAY_LISTEN is honoured (default 127.0.0.1:3128); the
#   other KORVEL_* variables are replaced by the local gateway's settings.
#
# The token file (mode 0600), squid's configuration and its logs live in a
# private temporary folder that is removed when the command ends. Ctrl-C
# (or SIGTERM) stops the relay and squid.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
relay_bin="${1:-$repo/build/korvel-egress-relay}"
[ "$#" -gt 0 ] && shift
[ -x "$relay_bin" ] || { echo "local-gateway.sh: no relay executable at $relay_bin (run scripts/build.sh)" >&2; exit 1; }

if ! command -v squid >/dev/null 2>&1 && [ ! -x /usr/sbin/squid ]; then
  "$repo/scripts/install-deps.sh" squid
fi
squid_bin="$(command -v squid || echo /usr/sbin/squid)"

listen="${KORVEL_EGRESS_RELAY_LISTEN:-127.0.0.1:3128}"

state="$(mktemp -d "${TMPDIR:-/tmp}/korvel-egress-relay.XXXXXX")"
squid_pid="" relay_pid=""

cleanup() {
  trap - EXIT INT TERM
  local p
  for p in $relay_pid $squid_pid; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in $relay_pid $squid_pid; do
    # Bounded: squid is configured to shut down at once.
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Port 0 can't be given to squid, so ask the kernel for a free one first.
squid_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
token_file="$state/token"
(umask 077 && printf '%s\n' "$token" >"$token_file")

mkdir "$state/squid"
if [ "$(id -u)" -eq 0 ]; then
  # squid runs as its own user when started by root: it has to reach and
  # write its folder, but not list the state folder or read the token file.
  chmod 711 "$state"
  chown proxy:proxy "$state/squid" 2>/dev/null || chmod 777 "$state/squid"
fi
conf="$("$repo/scripts/gateway-squid-conf.sh" --dir "$state/squid" --port "$squid_port" --token "$token")"
"$squid_bin" -N -f "$conf" >"$state/squid/squid.out" 2>&1 &
squid_pid=$!

port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

for _ in $(seq 200); do
  port_open 127.0.0.1 "$squid_port" && break
  if ! kill -0 "$squid_pid" 2>/dev/null; then
    echo "local-gateway.sh: squid did not start:" >&2
    tail -n 20 "$state/squid/cache.log" "$state/squid/squid.out" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
port_open 127.0.0.1 "$squid_port" || { echo "local-gateway.sh: squid did not listen on port $squid_port" >&2; exit 1; }

gateway="http://127.0.0.1:$squid_port"
env -u KORVEL_EGRESS_CA_FILE \
  KORVEL_EGRESS_RELAY_LISTEN="$listen" \
  KORVEL_EGRESS_PROXY_URL="$gateway" \
  KORVEL_TOKEN_FILE="$token_file" \
  "$relay_bin" "$@" &
relay_pid=$!

host="${listen%:*}" port="${listen##*:}"
host="${host#[}" host="${host%]}"
[ -n "$host" ] && [ "$host" != "0.0.0.0" ] && [ "$host" != "::" ] || host=127.0.0.1
for _ in $(seq 100); do
  port_open "$host" "$port" && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
if port_open "$host" "$port"; then
  echo "korvel-egress-relay on $listen, use it with: curl -x http://$listen https://example.com/ | gateway: local squid $gateway (bearer token required) | token file: $token_file | Ctrl-C stops both"
fi

status=0
wait "$relay_pid" || status=$?
relay_pid=""
exit "$status"
