"""Hostile bytes from the client: raw bytes in, then the exact response, the
exact request the gateway receives, or a silent close.

Every accepted request must reach the gateway with exactly one
Proxy-Authorization (ours), exactly one "Connection: close", CRLF line ends
only and no client hop-by-hop field; every refused one must reach nobody.
"""
import socket
import time

import pytest

from conftest import TOKEN
from harness import recv_all, recv_until
from support import ESTABLISHED, WRITE_FAILED, Baseline, ask, check_forwarded_head, head_lines, memory_kib

AUTH = f"Proxy-Authorization: Bearer {TOKEN}\r\n".encode()
UA = b"User-Agent: korvel-egress-relay\r\n"
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
MIB = 1 << 20
HEAD_CAP = 64 << 10


def connect_request(target):
    t = target.encode() if isinstance(target, str) else target
    return b"CONNECT " + t + b" HTTP/1.1\r\nHost: " + t + b"\r\n" + AUTH + UA + b"\r\n"


def answering_gateway(conn):
    """Answers a CONNECT with 200 and holds the tunnel; anything else gets
    REPLY once its head (and body, if the test waits for one) is in."""
    head = conn.read_until(b"\r\n\r\n")
    if head.startswith(b"CONNECT "):
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    else:
        conn.send(REPLY)
        conn.sock.shutdown(socket.SHUT_WR)  # ends the relay's copy of the reply
    conn.read_to_end()


# Refused: the connection is closed without a byte, nothing is logged and the
# gateway is never contacted.
REFUSED = [
    ("TE and CL", b"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc"),
    ("CL and TE on CONNECT", b"CONNECT a:443 HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"),
    ("two different CLs", b"POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc"),
    ("CL list in one field", b"POST http://a/ HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc"),
    ("signed CL +", b"POST http://a/ HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc"),
    ("signed CL -", b"POST http://a/ HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc"),
    ("hex CL", b"POST http://a/ HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc"),
    ("CL past 64 bits", b"POST http://a/ HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"),
    ("TE with an extra coding", b"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"),
    ("TE coding before chunked", b"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"),
    ("TE twice", b"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"),
    ("TE identity", b"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n"),
    ("TE quoted", b'POST http://a/ HTTP/1.1\r\nTransfer-Encoding: "chunked"\r\n\r\n'),
    ("bare CR ends the request line", b"GET http://a/ HTTP/1.1\rHost: a\r\n\r\n"),
    ("bare CR before the final LF", b"GET http://a/ HTTP/1.1\r\nX: y\r\n\r\r\n"),
    ("CR inside a value", b"GET http://a/ HTTP/1.1\r\nX: a\rX-Injected: b\r\n\r\n"),
    ("LF inside a value leaves a line without colon", b"GET http://a/ HTTP/1.1\r\nX: a\nInjected\r\n\r\n"),
    ("NUL in a value", b"GET http://a/ HTTP/1.1\r\nX: a\x00b\r\n\r\n"),
    ("NUL in a name", b"GET http://a/ HTTP/1.1\r\nX\x00: a\r\n\r\n"),
    ("NUL in the target", b"GET http://a/\x00 HTTP/1.1\r\n\r\n"),
    ("DEL in a value", b"GET http://a/ HTTP/1.1\r\nX: a\x7fb\r\n\r\n"),
    ("vertical tab in a value", b"GET http://a/ HTTP/1.1\r\nX: a\x0bb\r\n\r\n"),
    ("space before the colon", b"GET http://a/ HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc"),
    ("tab before the colon", b"GET http://a/ HTTP/1.1\r\nHost\t: a\r\n\r\n"),
    ("obs-fold", b"GET http://a/ HTTP/1.1\r\nX: a\r\n\tfolded\r\n\r\n"),
    ("white space opening the header section", b"GET http://a/ HTTP/1.1\r\n X: a\r\n\r\n"),
    ("two Host fields", b"CONNECT /x HTTP/1.1\r\nHost: a:443\r\nHost: b:443\r\n\r\n"),
    ("Host with a space naming a CONNECT target", b"CONNECT /x HTTP/1.1\r\nHost: a b:443\r\n\r\n"),
    ("Host with a tab", b"GET http://a/ HTTP/1.1\r\nHost: a\tb\r\n\r\n"),
    ("escaped NUL in a CONNECT authority", b"CONNECT exa%00mple.com:443 HTTP/1.1\r\n\r\n"),
    ("escaped CRLF in a CONNECT authority", b"CONNECT a%0d%0aX-Injected:1:443 HTTP/1.1\r\n\r\n"),
    ("escaped LF in a CONNECT authority", b"CONNECT example.com%0a:443 HTTP/1.1\r\n\r\n"),
    ("escaped tab in a CONNECT authority", b"CONNECT example.com%09:443 HTTP/1.1\r\n\r\n"),
    ("escaped space in a CONNECT authority", b"CONNECT example.com%20:443 HTTP/1.1\r\n\r\n"),
    ("escaped DEL in a CONNECT authority", b"CONNECT example.com%7f:443 HTTP/1.1\r\n\r\n"),
    ("escaped CRLF in a CONNECT port", b"CONNECT example.com:443%0d%0a HTTP/1.1\r\n\r\n"),
    ("escaped digit in a CONNECT port", b"CONNECT example.com:4%343 HTTP/1.1\r\n\r\n"),
    ("escaped colon in a CONNECT host", b"CONNECT evil%3a80:443 HTTP/1.1\r\n\r\n"),
    ("escaped @ in a CONNECT host", b"CONNECT good%40evil:443 HTTP/1.1\r\n\r\n"),
    ("escaped slash in a CONNECT host", b"CONNECT example.com%2fx:443 HTTP/1.1\r\n\r\n"),
    ("escaped ASCII letter in a CONNECT host", b"CONNECT ex%41mple.com:443 HTTP/1.1\r\n\r\n"),
    ("truncated escape in a CONNECT authority", b"CONNECT example.com%2 HTTP/1.1\r\n\r\n"),
    ("escaped space in an IPv6 zone would split the gateway's request line",
     b"CONNECT [::1%25lo%20x]:443 HTTP/1.1\r\n\r\n"),
    ("escaped CRLF in an IPv6 zone", b"CONNECT [::1%25%0d%0aX:1]:443 HTTP/1.1\r\n\r\n"),
    ("fragment after a CONNECT port", b"CONNECT example.com:443#x HTTP/1.1\r\n\r\n"),
    ("signed CONNECT port", b"CONNECT example.com:-1 HTTP/1.1\r\n\r\n"),
    ("raw DEL in a CONNECT authority", b"CONNECT exa\x7fmple.com:443 HTTP/1.1\r\n\r\n"),
    ("escaped CRLF in an absolute-form host", b"GET http://a%0d%0aX-Injected:1/ HTTP/1.1\r\n\r\n"),
    ("control byte in an absolute-form path", b"GET http://a/\x01 HTTP/1.1\r\n\r\n"),
]


@pytest.mark.parametrize("raw", [c[1] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_silently_and_reaches_nobody(raw, gateways, start_relay, token_file):
    gw = gateways(answering_gateway)
    relay = start_relay(gw.url, token_file)
    assert ask(relay, raw) == b""
    time.sleep(0.05)
    assert gw.conns == []
    assert relay.records()[1:] == []


# Accepted absolute-form requests: the exact bytes the gateway receives.
FORWARDED = [
    ("two equal CLs give one",
     b"POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
     b"POST http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Content-Length: 3\r\nConnection: close\r\n" + AUTH +
     b"\r\nabc"),
    ("CL with leading zeros written plain",
     b"POST http://a/ HTTP/1.1\r\nContent-Length: 003\r\n\r\nabc",
     b"POST http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Content-Length: 3\r\nConnection: close\r\n" + AUTH +
     b"\r\nabc"),
    ("chunked in odd case, re-chunked, extension dropped",
     b"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: ChUnKeD\r\n\r\n3 ;ext=1\r\nabc\r\n0\r\n\r\n",
     b"POST http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Transfer-Encoding: chunked\r\nConnection: close\r\n" +
     AUTH + b"\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("bare LF accepted as a line end, CRLF written",
     b"GET http://a/ HTTP/1.1\nX: y\r\nZ: z\n\n",
     b"GET http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Connection: close\r\n" + AUTH + b"X: y\r\nZ: z\r\n\r\n"),
    ("the target's host wins over a Host field",
     b"GET http://a/ HTTP/1.1\r\nHost: evil.example\r\n\r\n",
     b"GET http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Connection: close\r\n" + AUTH + b"\r\n"),
    ("hop-by-hop fields in any case and the client's credentials dropped",
     b"GET http://a/ HTTP/1.1\r\nProxy-Authorization: Bearer stolen\r\nproxy-authorization: Basic eA==\r\n"
     b"CONNECTION: keep-alive\r\nconnection: upgrade\r\nUpgrade: h2c\r\nTE: trailers\r\n"
     b"proxy-connection: keep-alive\r\nKEEP-ALIVE: 5\r\nProxy-Authenticate: x\r\nX-Kept: 1\r\n\r\n",
     b"GET http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Connection: close\r\n" + AUTH + b"X-Kept: 1\r\n\r\n"),
    ("escaped CRLF in path and query stays escaped",
     b"GET http://a/p%0d%0aX-Injected:%20yes?q=%0d%0aY:%20z HTTP/1.1\r\n\r\n",
     b"GET http://a/p%0d%0aX-Injected:%20yes?q=%0d%0aY:%20z HTTP/1.1\r\nHost: a\r\n" + UA +
     b"Connection: close\r\n" + AUTH + b"\r\n"),
    ("escapes in a field value are not decoded",
     b"GET http://a/ HTTP/1.1\r\nX: %0d%0aX-Injected: yes\r\n\r\n",
     b"GET http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Connection: close\r\n" + AUTH +
     b"X: %0d%0aX-Injected: yes\r\n\r\n"),
    ("user information in the target is never sent",
     b"GET http://user:pw@a/ HTTP/1.1\r\n\r\n",
     b"GET http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Connection: close\r\n" + AUTH + b"\r\n"),
    ("a fragment is escaped into the path",
     b"GET http://a/#frag HTTP/1.1\r\n\r\n",
     b"GET http://a/%23frag HTTP/1.1\r\nHost: a\r\n" + UA + b"Connection: close\r\n" + AUTH + b"\r\n"),
    ("obs-text and tab inside a value pass",
     b"GET http://a/ HTTP/1.1\r\nX: a\x80\xff\tb\r\n\r\n",
     b"GET http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Connection: close\r\n" + AUTH + b"X: a\x80\xff\tb\r\n\r\n"),
    ("a pipelined second request is never read",
     b"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
     b"GET http://evil.example/ HTTP/1.1\r\n\r\n",
     b"POST http://a/ HTTP/1.1\r\nHost: a\r\n" + UA + b"Transfer-Encoding: chunked\r\nConnection: close\r\n" +
     AUTH + b"\r\n3\r\nabc\r\n0\r\n\r\n"),
]


def exact_gateway(expected, reply=REPLY):
    """Replies once it has as many bytes as expected, then records whatever
    else the relay sends until it closes."""
    def handler(conn):
        conn.read_exactly(len(expected), timeout=5)
        conn.send(reply)
        conn.sock.shutdown(socket.SHUT_WR)
        conn.read_to_end(timeout=5)
    return handler


@pytest.mark.parametrize("raw, expected", [c[1:] for c in FORWARDED], ids=[c[0] for c in FORWARDED])
def test_forwarded_exactly(raw, expected, gateways, start_relay, token_file):
    gw = gateways(exact_gateway(expected))
    relay = start_relay(gw.url, token_file)
    s = relay.connect()
    s.sendall(raw)
    assert recv_until(s, b"ok") == REPLY
    s.close()
    conn = gw.wait_conn()
    conn.done.wait(5)
    got = bytes(conn.received)
    assert got == expected
    check_forwarded_head(got[:got.index(b"\r\n\r\n") + 4], TOKEN)
    assert relay.records()[1:] == []


# Chunked bodies that break the framing: the head has gone out, the relay
# answers 502 and closes the gateway connection, and nothing past the last
# good chunk reaches the gateway, so the gateway never sees a complete body
# or a request smuggled behind it.
CHUNKED_HEAD = b"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
FORWARDED_CHUNKED_HEAD = (b"POST http://a/ HTTP/1.1\r\nHost: a\r\n" + UA +
                          b"Transfer-Encoding: chunked\r\nConnection: close\r\n" + AUTH + b"\r\n")
SMUGGLED = b"0\r\n\r\nGET http://evil.example/ HTTP/1.1\r\n\r\n"
BROKEN_CHUNKS = [
    ("size line over 4 KiB", b"1;" + b"x" * 5000 + b"\r\na\r\n" + SMUGGLED, b""),
    ("more than 16 size digits", b"0" * 17 + b"3\r\nabc\r\n" + SMUGGLED, b""),
    ("size past 64 bits", b"10000000000000003\r\nabc\r\n" + SMUGGLED, b""),
    ("0x size", b"0x3\r\nabc\r\n" + SMUGGLED, b""),
    ("signed size", b"-3\r\nabc\r\n" + SMUGGLED, b""),
    ("bare LF after the size", b"3\nabc\r\n" + SMUGGLED, b""),
    ("bare CR after the size", b"3\rabc\r\n" + SMUGGLED, b""),
    ("bare LF after an extension", b"3;ext=1\nabc\r\n" + SMUGGLED, b""),
    ("quoted extension does not hide a line end", b"3;a=\"\r\n\"\r\nabc\r\n" + SMUGGLED, b"3\r\n\"\r\n\r\n"),
    ("data longer than its size", b"3\r\nabcX\r\n" + SMUGGLED, b"3\r\nabc\r\n"),
    ("second chunk broken", b"3\r\nabc\r\nzz\r\n" + SMUGGLED, b"3\r\nabc\r\n"),
]


@pytest.mark.parametrize("body, forwarded", [c[1:] for c in BROKEN_CHUNKS], ids=[c[0] for c in BROKEN_CHUNKS])
def test_broken_chunked_body_stops_at_the_break(body, forwarded, gateways, start_relay, token_file):
    gw = gateways(lambda conn: conn.read_to_end(timeout=5))
    relay = start_relay(gw.url, token_file)
    assert ask(relay, CHUNKED_HEAD + body) == WRITE_FAILED
    conn = gw.wait_conn()
    assert conn.done.wait(5)
    assert bytes(conn.received) == FORWARDED_CHUNKED_HEAD + forwarded
    assert relay.records()[1:] == []


# CONNECT targets: only host and port reach the gateway, whatever else the
# target carried.
TUNNELS = [
    ("user information", b"CONNECT user:pw@example.com:443", "example.com:443"),
    ("user name only", b"CONNECT user@example.com:443", "example.com:443"),
    ("two @, the last one counts", b"CONNECT good.example@evil.example:443", "evil.example:443"),
    ("a path", b"CONNECT example.com:443/some/path", "example.com:443"),
    ("a query", b"CONNECT example.com:443?q=1&r=%0d%0a", "example.com:443"),
    ("user information, path and query", b"CONNECT u:p@example.com:8443/p?q", "example.com:8443"),
    ("a path target takes its host from the Host field", b"CONNECT /x HTTP/1.1\r\nHost: h.example:443\r\nX: 1",
     "h.example:443"),
    ("escapes in a Host field stay literal", b"CONNECT /x HTTP/1.1\r\nHost: h.example:443%0d%0aX:1",
     "h.example:443%0d%0aX:1"),
    ("the target wins over a Host field", b"CONNECT example.com:443 HTTP/1.1\r\nHost: other.example:1",
     "example.com:443"),
    ("a body on CONNECT is tunnel data", b"CONNECT example.com:443 HTTP/1.1\r\nContent-Length: 3", "example.com:443"),
]


@pytest.mark.parametrize("head, target", [c[1:] for c in TUNNELS], ids=[c[0] for c in TUNNELS])
def test_connect_target_reduced_to_host_and_port(head, target, gateways, start_relay, token_file):
    gw = gateways(answering_gateway)
    relay = start_relay(gw.url, token_file)
    raw = head if b"\r\n" in head else head + b" HTTP/1.1"
    s = relay.connect()
    s.sendall(raw + b"\r\n\r\nabc")
    assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    s.close()  # the relay passes the end on to the gateway after the early bytes
    conn = gw.wait_conn()
    assert conn.done.wait(5)
    assert bytes(conn.received) == connect_request(target) + b"abc"
    lines = head_lines(bytes(conn.received)[:-3])
    assert lines[0].count(b" ") == 2 and b"@" not in lines[0] and b"?" not in lines[0]


def test_one_byte_writes(gateways, start_relay, token_file):
    """A client that sends every byte of its request in a write of its own
    gets the same result as one that sends it at once: the tunnel head with
    the early tunnel bytes, and a chunked POST re-chunked in order."""
    body = b"5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n"
    forwarded = (b"POST http://a/up HTTP/1.1\r\nHost: a\r\n" + UA + b"Transfer-Encoding: chunked\r\n"
                 b"Trailer: X-Sum\r\nConnection: close\r\n" + AUTH + b"\r\n")
    decoded = b"hello world"

    def gateway(conn):
        head = conn.read_until(b"\r\n\r\n")
        if head.startswith(b"CONNECT"):
            conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
            conn.read_until(b"early-bytes")
            conn.send(b"pong")
            conn.read_to_end()
        else:
            conn.read_until(b"0\r\nX-Sum: 1\r\n\r\n")
            conn.send(REPLY)

    gw = gateways(gateway)
    relay = start_relay(gw.url, token_file)

    def trickle(raw):
        s = relay.connect()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(raw)):
            s.send(raw[i:i + 1])
            time.sleep(0.001)
        return s

    s = trickle(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: t\r\n\r\nearly-bytes")
    assert recv_until(s, b"pong") == ESTABLISHED + b"pong"
    s.close()
    tunnel = gw.wait_conn()
    assert tunnel.done.wait(5)
    assert bytes(tunnel.received) == connect_request("example.com:443") + b"early-bytes"

    s = trickle(b"POST http://a/up HTTP/1.1\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
    assert recv_all(s) == REPLY
    s.close()
    post = gw.wait_conn()
    assert post.done.wait(5)
    got = bytes(post.received)
    assert got.startswith(forwarded) and got.endswith(b"0\r\nX-Sum: 1\r\n\r\n")
    # The pieces may be chunked differently; their contents and order may not.
    data, rest = b"", got[len(forwarded):]
    while True:
        size_line, rest = rest.split(b"\r\n", 1)
        size = int(size_line, 16)
        if size == 0:
            break
        data, rest = data + rest[:size], rest[size + 2:]
    assert data == decoded


def head_of_size(total, request_line=b"GET http://a/ HTTP/1.1\r\n"):
    """A request head of exactly total bytes (request line, fields of about
    1000 bytes, the empty line)."""
    lines, left, n = [], total - len(request_line) - 2, 0
    while left > 0:
        prefix = b"X-P%d: " % n
        size = min(1000, left)
        if size < len(prefix) + 3:  # too short for a field: lengthen the last one
            lines[-1] = lines[-1][:-2] + b"y" * size + b"\r\n"
            break
        lines.append(prefix + b"x" * (size - len(prefix) - 2) + b"\r\n")
        left -= size
        n += 1
    head = request_line + b"".join(lines) + b"\r\n"
    assert len(head) == total
    return head


def test_head_cap_is_exactly_64_kib(gateways, start_relay, token_file):
    """The request line and header section together may take 64 KiB: a head
    of exactly that size is forwarded whole, one byte more is refused
    silently and reaches nobody; the same for a single huge request line."""
    at_cap = head_of_size(HEAD_CAP)
    gw = gateways(answering_gateway)
    relay = start_relay(gw.url, token_file)

    s = relay.connect()
    s.sendall(at_cap)
    assert recv_all(s, timeout=15) == REPLY
    s.close()
    forwarded = bytes(gw.wait_conn().received)
    assert forwarded.startswith(b"GET http://a/ HTTP/1.1\r\nHost: a\r\n")
    assert forwarded.count(b"\r\nX-P") == at_cap.count(b"\r\nX-P")

    for raw in (head_of_size(HEAD_CAP + 1),
                b"GET http://a/" + b"p" * (HEAD_CAP - len(b"GET http://a/ HTTP/1.1\r\n\r\n") + 1) +
                b" HTTP/1.1\r\n\r\n"):
        assert len(raw) == HEAD_CAP + 1
        s = relay.connect()
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the relay may close before it has all of it
        assert recv_all(s, timeout=15) == b""
        s.close()
    time.sleep(0.1)
    assert len(gw.conns) == 1
    assert relay.records()[1:] == []


@pytest.mark.parametrize("shape", ["one endless field", "many fields", "endless request line"])
def test_64_mib_head_refused_in_bounded_memory(shape, gateways, start_relay, token_file):
    """64 MiB of head sent as fast as the socket takes it: the relay stops
    reading at the cap and closes without a byte, and its peak resident
    memory grows by no more than a few MiB."""
    gw = gateways(answering_gateway)
    relay = start_relay(gw.url, token_file)
    base = Baseline(relay)  # also warms up every event loop, so only the flood is measured
    _, hwm_before = memory_kib(relay.proc.pid)

    if shape == "one endless field":
        first, piece = b"GET http://a/ HTTP/1.1\r\nX-Flood: ", b"f" * MIB
    elif shape == "many fields":
        first, piece = b"GET http://a/ HTTP/1.1\r\n", (b"X-Flood: " + b"f" * 1013 + b"\r\n") * 1024
    else:
        first, piece = b"GET http://a/", b"p" * MIB
    s = relay.connect()
    sent = 0
    started = time.time()
    try:
        s.sendall(first)
        while sent < 64 * MIB:
            s.sendall(piece)
            sent += len(piece)
    except (BrokenPipeError, ConnectionResetError):
        pass
    try:
        answer = recv_all(s, timeout=15)
    except OSError:
        answer = b""
    s.close()
    assert answer == b""
    assert time.time() - started < 15
    # The relay refused long before the whole flood could be sent.
    assert sent < 16 * MIB, sent

    _, hwm_after = memory_kib(relay.proc.pid)
    print(f"64 MiB head ({shape}): {sent >> 20} MiB sent before the close, VmHWM {hwm_before} -> {hwm_after} KiB")
    assert hwm_after - hwm_before < 4 * 1024, (hwm_before, hwm_after)
    base.settled()
    assert gw.conns == [] and relay.records()[1:] == []
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    s.close()
