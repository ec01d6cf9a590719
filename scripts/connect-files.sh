#!/usr/bin/env bash
# Counts the source files of src/net/ and src/relay/ whose code runs for one
# CONNECT through a TLS gateway: how far a reader must follow one tunnel.
# The relay runs under callgrind with instrumentation off; a first tunnel warms
# it up (the loop's lazily made parts, the TLS session stash), and only the
# second is collected, from the client's connect to its close. Inline code
# counts for the header it is written in.
#
#   scripts/connect-files.sh [BUILD_DIR]      (default: build)
# Prints the files, then how many, and how many of them are sources (.cpp).
# Needs valgrind and the bench programs.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
relay="$build/korvel-egress-relay"
gateway_bin="$build/bench/korvel-bench-gateway"
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
echo count-token >"$tmp/token"

"$gateway_bin" --port 0 --tls-port 0 --cert "$tmp/cert.pem" --key "$tmp/key.pem" >"$tmp/gw.out" </dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/gw.out" ] && break; sleep 0.05; done
tls_port="$(awk '{print $4}' "$tmp/gw.out")"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
KORVEL_EGRESS_RELAY_LISTEN="127.0.0.1:$port" KORVEL_EGRESS_PROXY_URL="https://127.0.0.1:$tls_port" \
  KORVEL_TOKEN_FILE="$tmp/token" KORVEL_EGRESS_CA_FILE="$tmp/cert.pem" \
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/cg.out" "$relay" \
  2>"$tmp/relay.log" &
relay_pid=$!
pids+=("$relay_pid")

tunnel() {
  python3 - "$port" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
for _ in range(400):  # the relay starts slowly under valgrind: up to 20 s
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        break
    except OSError:
        time.sleep(0.05)
s.sendall(b"CONNECT echo:1 HTTP/1.1\r\nHost: echo:1\r\n\r\n")
want = b"HTTP/1.1 200 Connection Established\r\n\r\n"
got = b""
while len(got) < len(want):
    got += s.recv(len(want) - len(got))
assert got == want, got
s.sendall(b"ping")
echo = b""
while len(echo) < 4:
    echo += s.recv(4)
assert echo == b"ping", echo
s.shutdown(socket.SHUT_WR)
while s.recv(4096):
    pass
s.close()
PY
}

tunnel                              # warm-up, not collected
sleep 1
callgrind_control -i on "$relay_pid" >/dev/null 2>&1
tunnel
sleep 1                             # the relay's own close of both connections
callgrind_control -i off "$relay_pid" >/dev/null 2>&1
callgrind_control -d "$relay_pid" >/dev/null 2>&1
sleep 1
# The dump is the file with the part number (cg.out.1); cg.out itself is
# written at exit, with nothing collected.
files="$(callgrind_annotate --inclusive=yes --threshold=100 "$tmp/cg.out.1" 2>/dev/null |
  grep -oE 'src/(net|relay)/[A-Za-z0-9_]+\.(cpp|hpp)' | sort -u)"
echo "$files"
echo "$(printf '%s\n' "$files" | grep -c .) files, $(printf '%s\n' "$files" | grep -c '\.cpp$') of them sources (.cpp)"
