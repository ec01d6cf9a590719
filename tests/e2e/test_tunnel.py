"""Tunnel mode: the CONNECT to the gateway, early bytes, half-close, refusals."""
import hashlib
import os
import socket
import threading
import time

import pytest

from conftest import TOKEN
from harness import duplex, plain_error, recv_all, recv_until

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"


def connect_request(target):
    return (f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\nProxy-Authorization: Bearer {TOKEN}\r\n"
            "User-Agent: korvel-egress-relay\r\n\r\n").encode()


@pytest.fixture(params=["tcp", "tls"])
def gateway_kind(request):
    return request.param


@pytest.fixture
def setup(gateway_kind, certs, gateways, start_relay, token_file):
    """setup(handler) -> (gateway, relay), plain or TLS."""
    def make(handler):
        ctx = certs.server_context() if gateway_kind == "tls" else None
        gw = gateways(handler, ctx)
        relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert)
        return gw, relay
    return make


def test_connect_request_and_early_bytes(setup):
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        # Bytes right behind our 200 belong to the tunnel.
        conn.send(b"HTTP/1.1 200 OK\r\nX-Gw: 1\r\n\r\nserver-hello")
        conn.read_until(b"client-hello|more")
        conn.send(b"|bye")
        conn.read_to_end()

    gw, relay = setup(gateway)
    s = relay.connect()
    # The client's TLS hello rides right behind its request, before the 200.
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: curl/8\r\n"
              b"Proxy-Authorization: Basic Zm9vOmJhcg==\r\nX-Secret: 1\r\n\r\nclient-hello")
    got = recv_until(s, b"server-hello")
    assert got == ESTABLISHED + b"server-hello"
    s.sendall(b"|more")
    assert recv_until(s, b"|bye") == b"|bye"
    s.close()
    conn = gw.conns[0]
    conn.done.wait(5)
    assert bytes(conn.received) == connect_request("example.com:443") + b"client-hello|more"


@pytest.mark.parametrize("request_line, target", [
    (b"CONNECT user:pw@example.com:8443/path?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", "example.com:8443"),
    (b"CONNECT caf%C3%A9.example:443 HTTP/1.1\r\n\r\n", "café.example:443"),
    (b"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "[::1]:443"),
    (b"CONNECT /path HTTP/1.1\r\nHost: from-host.example:443\r\n\r\n", "from-host.example:443"),
    (b"CONNECT /path HTTP/1.1\r\n\r\n", ""),
])
def test_only_host_and_port_reach_the_gateway(request_line, target, setup):
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(request_line)
    assert recv_all(s) == plain_error(403, "Forbidden", "")
    assert bytes(gw.conns[0].received) == connect_request(target)


def test_token_with_line_break_cannot_inject_a_field(gateways, start_relay, tmpdir_path):
    from harness import write_file
    gw = gateways(lambda c: (c.read_until(b"\r\n\r\n"), c.send(b"HTTP/1.1 204 No Content\r\n\r\n")))
    path = write_file(tmpdir_path, "token", "abc\r\nX-Injected: yes\n")
    relay = start_relay(gw.url, path)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    recv_all(s)
    head = bytes(gw.conns[0].received)
    assert b"Proxy-Authorization: Bearer abc  X-Injected: yes\r\n" in head
    assert b"\r\nX-Injected" not in head


@pytest.mark.parametrize("reply, status, reason, body", [
    (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Bearer\r\n"
     b"Content-Length: 12\r\n\r\nbad token!!\n", 407, "Proxy Authentication Required", b"bad token!!\n"),
    (b"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "Created", b"ok"),
    (b"HTTP/1.1 599 Weird Thing\r\nContent-Length: 3\r\n\r\nwho", 599, "", b"who"),
    (b"HTTP/1.1 306 Unused\r\nContent-Length: 0\r\n\r\n", 306, "", b""),
    (b"HTTP/1.1 418 Teapot\r\nContent-Length: 1\r\n\r\nT", 418, "I'm a teapot", b"T"),
    (b"HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbusy\r\n3\r\n..!\r\n0\r\n\r\n",
     503, "Service Unavailable", b"busy..!"),
    (b"HTTP/1.0 502 Nope\r\n\r\nclose-delimited body", 502, "Bad Gateway", b"close-delimited body"),
    (b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, "No Content", b""),
])
def test_refusals(reply, status, reason, body, setup):
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(reply)

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    got = recv_all(s)
    assert got == plain_error(status, reason, body)
    assert b"Proxy-Authenticate" not in got


BAD_RESPONSE = plain_error(502, "Bad Gateway", "gateway egress proxy: bad response\n")
# An interim head of about 30 KiB: three of them are more than the 64 KiB
# that a reply head may take in all.
LARGE_INTERIM = b"HTTP/1.1 100 Continue\r\n" + (b"X-Pad: " + b"p" * 1000 + b"\r\n") * 30 + b"\r\n"


@pytest.mark.parametrize("interim, final, client_gets", [
    ([b"HTTP/1.1 100 Continue\r\n\r\n"], b"HTTP/1.1 200 OK\r\nVia: gw\r\n\r\nserver-hello",
     ESTABLISHED + b"server-hello"),
    ([b"HTTP/1.1 102 Processing\r\n\r\n", b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"],
     b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nnope\n",
     plain_error(407, "Proxy Authentication Required", "nope\n")),
    # A 101 is no answer to a CONNECT that asked for no upgrade, and no
    # client takes a 1xx for the final answer either.
    ([], b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\nnot http", BAD_RESPONSE),
    ([b"HTTP/1.1 100 Continue\r\n\r\n"], b"HTTP/1.1 101 Switching Protocols\r\n\r\n", BAD_RESPONSE),
    ([LARGE_INTERIM] * 3, b"HTTP/1.1 200 OK\r\n\r\n", BAD_RESPONSE),
    # The gateway closes after an interim reply: there is no final one.
    ([b"HTTP/1.1 100 Continue\r\n\r\n"], b"", BAD_RESPONSE),
], ids=["100-then-200", "102-103-then-407", "101", "100-then-101", "over-64KiB", "100-then-close"])
def test_interim_replies_to_connect_are_skipped(interim, final, client_gets, setup):
    """The gateway's 1xx replies before its final one: dropped, and the
    final reply handled as it would be alone, the heads together within the
    64 KiB a reply head may take."""
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        try:
            for head in interim:
                conn.send(head)
                time.sleep(0.05)  # each head in a read of its own
            if not final:
                return  # closed
            conn.send(final)
            if client_gets.startswith(ESTABLISHED):
                conn.read_until(b"client-hello")
                conn.send(b"|bye")
            conn.read_to_end(timeout=5)
        except OSError:
            assert client_gets == BAD_RESPONSE  # the relay stopped reading a head too large

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    if client_gets.startswith(ESTABLISHED):
        assert recv_until(s, b"server-hello") == client_gets
        s.sendall(b"client-hello")
        assert recv_until(s, b"|bye") == b"|bye"
        s.shutdown(socket.SHUT_WR)
        assert recv_all(s, timeout=5) == b""
    else:
        assert recv_all(s, timeout=5) == client_gets
    s.close()
    assert gw.conns[0].done.wait(10) and gw.errors == []
    assert not [r for r in relay.records() if r.get("level") != "INFO"]


@pytest.mark.parametrize("framing", ["length", "chunked", "close"])
def test_long_refusal_body_cut_at_4096(framing, setup):
    payload = bytes(range(256)) * 40  # 10240 bytes

    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        if framing == "length":
            conn.send(b"HTTP/1.1 403 Forbidden\r\nContent-Length: %d\r\n\r\n" % len(payload) + payload)
        elif framing == "chunked":
            conn.send(b"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n")
            for i in range(0, len(payload), 1000):
                piece = payload[i:i + 1000]
                conn.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
            conn.send(b"0\r\n\r\n")
        else:
            conn.send(b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n" + payload)
            # Held open well past the client's wait below: the relay must
            # answer once it has 4096 bytes, not when the body ends.
            conn.done.wait(15)

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s, timeout=5) == plain_error(403, "Forbidden", payload[:4096])


@pytest.mark.parametrize("framing", ["chunked", "length"])
def test_endless_refusal_body_answered_at_once(framing, setup):
    """A refusal whose body never ends (or is 10 GiB long) is answered with its
    first 4096 bytes without waiting for the rest."""
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        head = (b"Transfer-Encoding: chunked" if framing == "chunked" else b"Content-Length: 10737418240")
        conn.send(b"HTTP/1.1 403 Forbidden\r\n" + head + b"\r\n\r\n")
        piece = b"x" * 1000
        end = time.time() + 10  # the relay stops reading long before this
        try:
            while time.time() < end:
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece) if framing == "chunked" else piece)
        except OSError:
            pass  # the relay closed the connection

    gw, relay = setup(gateway)
    s = relay.connect()
    started = time.time()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s, timeout=5) == plain_error(403, "Forbidden", b"x" * 4096)
    assert time.time() - started < 2


def test_stalled_refusal_body_answered_with_what_arrived(setup):
    """A refusal whose body stops short of its length while the gateway holds
    the connection open: the client gets the status and the bytes that did
    arrive, framed by the relay's own length, within about a second of the
    reply head, instead of waiting for the gateway to give up."""
    body = bytes(range(100))
    head_sent = threading.Event()
    release = threading.Event()
    seen = {}

    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Bearer\r\n"
                  b"Content-Length: 5000\r\n\r\n" + body)
        seen["head"] = time.time()
        head_sent.set()
        release.wait(15)  # then nothing more, with the connection open
        seen["released"] = time.time()
        conn.read_to_end(timeout=5)  # until the relay closes its side
        seen["closed by relay"] = conn.closed_by_peer.is_set()

    gw, relay = setup(gateway)
    s = relay.connect()
    try:
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        assert head_sent.wait(10)
        expected = plain_error(407, "Proxy Authentication Required", body)
        deadline = seen["head"] + 3
        got = bytearray()
        while len(got) < len(expected) and time.time() < deadline:
            s.settimeout(max(0.01, deadline - time.time()))
            try:
                chunk = s.recv(65536)
            except (TimeoutError, socket.timeout):
                break
            if not chunk:
                break
            got += chunk
        waited = time.time() - seen["head"]
        assert bytes(got) == expected, f"{waited:.1f} s after the gateway's head the client had {bytes(got)!r}"
        # Then the relay closes the connection, as its head says.
        assert recv_all(s, timeout=3) == b""
    finally:
        release.set()
        s.close()
    assert gw.conns[0].done.wait(10)
    # The gateway was let go before it gave up, not when it did.
    assert seen.get("closed by relay"), seen


@pytest.mark.parametrize("request_bytes", [
    b"CONNECT example.com:443 HTTP/1.1\r\n\r\n\x16\x03\x01hello",
    b"GET http://example.com/ HTTP/1.1\r\n\r\n",
])
def test_client_that_leaves_releases_the_gateway(request_bytes, setup):
    """The gateway reads the request and stays silent; the client gives up.
    The relay closes its gateway connection within about a second."""
    seen = {}

    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        seen["request"] = time.time()
        conn.read_to_end(timeout=10)
        seen["end"] = time.time()

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(request_bytes)
    deadline = time.time() + 5
    while "request" not in seen and time.time() < deadline:
        time.sleep(0.01)
    s.close()
    closed = time.time()
    gw.conns[0].done.wait(10)
    assert "end" in seen and seen["end"] - closed < 1.0
    assert relay.proc.poll() is None


@pytest.mark.parametrize("reply", [b"", b"HTTP/1.1 20", b"garbage\r\n\r\n", b"HTTP/1.1 2000 OK\r\n\r\n"])
def test_unreadable_reply(reply, setup):
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(reply)

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s) == plain_error(502, "Bad Gateway", "gateway egress proxy: bad response\n")


def test_client_half_close_passes_through(setup, gateway_kind):
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        start = len(conn.received)
        conn.read_to_end()  # ended by the relay's half-close (FIN, or close_notify over TLS)
        conn.upload = bytes(conn.received[start:])
        # The other direction still works after the client stopped sending.
        for _ in range(3):
            conn.send(b"late-data;")
            time.sleep(0.05)
        if gateway_kind == "tls":
            conn.sock = conn.sock.unwrap()

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    s.sendall(b"upload-then-eof")
    s.shutdown(socket.SHUT_WR)
    assert recv_all(s) == b"late-data;" * 3
    conn = gw.conns[0]
    assert conn.done.wait(10) and gw.errors == []
    assert conn.closed_by_peer.is_set()
    assert conn.upload == b"upload-then-eof"


def test_gateway_half_close_passes_through(setup):
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\n\r\ndownload-done")
        if hasattr(conn.sock, "unwrap"):
            raw = conn.sock.unwrap()  # sends our close_notify, waits for the relay's
            conn.sock = raw
        else:
            conn.sock.shutdown(socket.SHUT_WR)
        conn.read_to_end()

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    got = recv_all(s, timeout=10)
    assert got == ESTABLISHED + b"download-done"
    s.close()


def test_parallel_tunnels_move_megabytes_both_ways(setup):
    size = 3 * 1024 * 1024

    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        received = hashlib.sha256()
        seed = bytes(conn.received).split(b"\r\n\r\n", 1)[1]
        received.update(seed)
        total = len(seed)
        data = os.urandom(size)
        duplex(conn.sock, data, size - total, received)
        conn.results = (received.hexdigest(), hashlib.sha256(data).hexdigest())
        conn.sock.shutdown(socket.SHUT_WR) if not hasattr(conn.sock, "unwrap") else None
        conn.read_to_end(timeout=30)

    gw, relay = setup(gateway)
    outcomes = []

    def client():
        s = relay.connect(timeout=60)
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        first = recv_until(s, b"\r\n\r\n")
        assert first.startswith(ESTABLISHED)
        data = os.urandom(size)
        sender = threading.Thread(target=s.sendall, args=(data,))
        sender.start()
        got = hashlib.sha256()
        got.update(first[len(ESTABLISHED):])  # tunnel bytes that came with the 200
        n = len(first) - len(ESTABLISHED)
        s.settimeout(60)
        while n < size:
            chunk = s.recv(65536)
            if not chunk:
                break
            got.update(chunk)
            n += len(chunk)
        sender.join()
        s.close()
        outcomes.append((hashlib.sha256(data).hexdigest(), got.hexdigest(), n))

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert len(outcomes) == 4
    for c in gw.conns:
        c.done.wait(30)
    sent_up = sorted(o[0] for o in outcomes)
    got_up = sorted(c.results[0] for c in gw.conns)
    assert sent_up == got_up
    assert sorted(o[1] for o in outcomes) == sorted(c.results[1] for c in gw.conns)


@pytest.mark.parametrize("who", ["client", "gateway"])
def test_reset_mid_tunnel_then_next_connection_works(who, setup):
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        conn.read_until(b"hello")
        if who == "gateway":
            raw = conn.sock
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            raw.close()
            return
        conn.send(b"world")
        conn.read_to_end()

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\nhello")
    if who == "client":
        assert recv_until(s, b"world") == ESTABLISHED + b"world"
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    else:
        recv_all(s)
        s.close()
    time.sleep(0.3)
    assert relay.proc.poll() is None
    s2 = relay.connect()
    s2.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\nhello")
    assert recv_until(s2, b"\r\n\r\n").startswith(ESTABLISHED)
    s2.close()


def keepalive_seconds(filter_expr):
    """Seconds left on the keep-alive timer of the socket ss finds (None if none)."""
    import re
    import subprocess
    out = subprocess.run(["ss", "-tnoH", "state", "established", filter_expr],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"timer:\(keepalive,(?:(\d+)min)?([\d.]+)sec", out)
    if not m:
        return None
    return int(m.group(1) or 0) * 60 + float(m.group(2))


def test_keepalive_on_both_connections(gateways, start_relay, token_file):
    gw = gateways(lambda c: (c.read_until(b"\r\n\r\n"), c.send(b"HTTP/1.1 200 OK\r\n\r\n"), c.read_to_end(20)))
    relay = start_relay(gw.url, token_file)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    # The relay's accepted socket probes after 15 s idle, its gateway socket after 30 s.
    client_side = keepalive_seconds(f"( sport = :{relay.port} )")
    gateway_side = keepalive_seconds(f"( dport = :{gw.port} and sport != :{gw.port} )")
    assert client_side is not None and 10 < client_side <= 15, client_side
    assert gateway_side is not None and 25 < gateway_side <= 30, gateway_side
    s.close()


@pytest.mark.parametrize("reply, body", [
    (b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 100\r\n\r\nbad token\n", b"bad token\n"),
    (b"HTTP/1.0 407 Proxy Authentication Required\r\n\r\nbad token\n", b"bad token\n"),
], ids=["short of its length", "close-delimited"])
def test_half_closed_client_gets_its_refusal(reply, body, setup):
    """The client shuts down its sending side right after its CONNECT. The
    gateway refuses at once, and its body stops short of its end while the
    connection stays open, so that the relay waits its second for more: the
    refusal has arrived, and the client gets it."""
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(reply)
        conn.read_to_end(timeout=5)  # held open until the relay lets go

    gw, relay = setup(gateway)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    assert recv_all(s, timeout=5) == plain_error(407, "Proxy Authentication Required", body)
    s.close()
