"""Writes to peers that have gone away: clients that leave while the relay
streams a tunnel or a forwarded reply to them, and gateways, plain and TLS,
that leave while the relay streams an upload to them. Each peer first ends
its sending side (so the relay's socket sits in CLOSE_WAIT) and then resets,
which makes the relay's next write fail with EPIPE: the case that raises
SIGPIPE, in a splice, a plain send or inside OpenSSL, unless the relay has
made sure it cannot. None may end the process."""
import socket
import threading

import pytest

from harness import recv_until
from support import ESTABLISHED, Baseline, reset

CHUNK = b"x" * 65536
ROUNDS = 8  # connections of each shape, all at once


def signal_ignored(pid, signo):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigIgn:"):
                return bool(int(line.split()[1], 16) >> (signo - 1) & 1)
    return False


def leave(sock, more):
    """Sends a FIN (under TLS, without the closure alert), takes more bytes,
    then resets."""
    socket.socket.shutdown(sock, socket.SHUT_WR)
    sock.settimeout(20)
    while more > 0:
        chunk = socket.socket.recv(sock, 65536)
        if not chunk:
            break
        more -= len(chunk)
    reset(sock)


def streaming_gateway(conn):
    """Opens the tunnel or starts a long reply, then sends until the relay lets go."""
    head = conn.read_until(b"\r\n\r\n")
    if head.startswith(b"CONNECT"):
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    else:
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n")
    try:
        for _ in range(4096):
            conn.sock.sendall(CHUNK)
    except OSError:
        pass


def leaving_gateway(conn):
    """Takes the start of an upload, then leaves under it."""
    head = conn.read_until(b"\r\n\r\n")
    if head.startswith(b"CONNECT"):
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    conn.read_exactly(len(conn.received) + 256 * 1024, timeout=20)
    leave(conn.sock, 256 * 1024)


def download_then_close(relay, request):
    s = relay.connect()
    s.sendall(request)
    got = 0
    s.settimeout(20)
    while got < 512 * 1024:
        chunk = s.recv(65536)
        assert chunk, "the relay ended the download early"
        got += len(chunk)
    leave(s, 256 * 1024)


def upload_until_refused(relay, request):
    s = relay.connect()
    s.sendall(request)
    if request.startswith(b"CONNECT"):
        assert recv_until(s, b"\r\n\r\n", timeout=20) == ESTABLISHED
    s.settimeout(20)
    try:
        for _ in range(4096):
            s.sendall(CHUNK)
    except OSError:
        pass  # the relay closed us once its writes to the gateway failed
    else:
        raise AssertionError("the upload was never cut off")
    s.close()


SHAPES = {
    "client leaves a tunnel download": (streaming_gateway, download_then_close,
                                        b"CONNECT example.com:443 HTTP/1.1\r\n\r\n"),
    "client leaves a forwarded download": (streaming_gateway, download_then_close,
                                           b"GET http://example.com/big HTTP/1.1\r\n\r\n"),
    "gateway leaves under a tunnel upload": (leaving_gateway, upload_until_refused,
                                             b"CONNECT example.com:443 HTTP/1.1\r\n\r\n"),
    "gateway leaves under a forwarded upload": (leaving_gateway, upload_until_refused,
                                                b"POST http://example.com/up HTTP/1.1\r\n"
                                                b"Content-Length: 1099511627776\r\n\r\n"),
}


@pytest.mark.parametrize("kind", ["tcp", "tls"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_writes_to_departed_peers(shape, kind, certs, gateways, start_relay, token_file):
    gateway_part, client_part, request = SHAPES[shape]
    gw = gateways(gateway_part, certs.server_context() if kind == "tls" else None)
    relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert)
    assert signal_ignored(relay.proc.pid, 13)  # SIGPIPE
    base = Baseline(relay)

    errors = []

    def run():
        try:
            client_part(relay, request)
        except Exception as e:  # reported below, with the others
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(ROUNDS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    for conn in gw.conns:
        assert conn.done.wait(20)

    assert relay.proc.poll() is None, relay.proc.returncode
    base.settled(timeout=10)
    assert relay.records()[1:] == []
