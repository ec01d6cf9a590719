"""Forward mode: the exact request the gateway receives, and the reply passed back."""
import hashlib
import os
import socket
import threading
import time

import pytest

from conftest import TOKEN
from harness import plain_error, recv_all, recv_until

AUTH = f"Proxy-Authorization: Bearer {TOKEN}\r\n"
UA = "User-Agent: korvel-egress-relay\r\n"
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok"


def chunked_body_complete(received):
    """The last chunk and the trailer section after it (empty or not) are in."""
    parts = bytes(received).split(b"\r\n0\r\n", 1)
    return len(parts) == 2 and (parts[1] == b"\r\n" or parts[1].endswith(b"\r\n\r\n"))


def recording_gateway(reply=REPLY):
    def handler(conn):
        head = conn.read_until(b"\r\n\r\n")
        body_start = head.index(b"\r\n\r\n") + 4
        headers = head[:body_start].decode("latin-1").lower()
        if "content-length:" in headers:
            n = int(headers.split("content-length:")[1].split("\r\n")[0])
            conn.read_exactly(body_start + n)
        elif "transfer-encoding: chunked" in headers:
            end = time.time() + 10
            while not chunked_body_complete(conn.received):
                assert time.time() < end, f"chunked body never ended: {bytes(conn.received)!r}"
                conn.sock.settimeout(max(0.01, end - time.time()))
                chunk = conn.sock.recv(65536)
                assert chunk, f"closed inside the chunked body: {bytes(conn.received)!r}"
                conn.received += chunk
        conn.send(reply)
    return handler


def forward(gateways, start_relay, token_file, raw, reply=REPLY):
    gw = gateways(recording_gateway(reply))
    relay = start_relay(gw.url, token_file)
    s = relay.connect()
    s.sendall(raw)
    got = recv_all(s)
    s.close()
    conn = gw.conns[0] if gw.conns else None
    if conn:
        conn.done.wait(5)
    return got, (bytes(conn.received) if conn else None)


CASES = [
    ("plain GET",
     b"GET http://example.com/a/b?x=1&y=2 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
     "GET http://example.com/a/b?x=1&y=2 HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Accept: */*\r\nConnection: close\r\n" + AUTH + "\r\n"),
    ("hop-by-hop fields removed in any case, client auth replaced, keep-alive becomes close",
     b"GET http://example.com/ HTTP/1.1\r\nconnection: keep-alive, X-Custom\r\nPROXY-CONNECTION: keep-alive\r\n"
     b"Keep-Alive: 300\r\nProxy-Authenticate: Basic\r\nproxy-authorization: Basic Zm9vOmJhcg==\r\n"
     b"TE: trailers\r\nTrailer: X-T\r\nUpgrade: websocket\r\nX-Custom: stays\r\nZebra: z\r\n\r\n",
     "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Connection: close\r\n" + AUTH + "X-Custom: stays\r\nZebra: z\r\n\r\n"),
    ("fields sorted, repeated names in order, values cleaned",
     b"GET http://example.com/ HTTP/1.1\r\nx-b: 2\r\nAccept: one\r\nx-a: 1\r\nAccept: two\r\n"
     b"Cookie: c=1\t \r\n\r\n",
     "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Accept: one\r\nAccept: two\r\nConnection: close\r\nCookie: c=1\r\n" + AUTH +
     "X-A: 1\r\nX-B: 2\r\n\r\n"),
    ("Pragma no-cache adds Cache-Control",
     b"GET http://example.com/ HTTP/1.1\r\nPragma: no-cache\r\n\r\n",
     "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Cache-Control: no-cache\r\nConnection: close\r\nPragma: no-cache\r\n" + AUTH + "\r\n"),
    ("client User-Agent kept",
     b"GET http://example.com/ HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11)\r\n\r\n",
     "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Mozilla/5.0 (X11)\r\n"
     "Connection: close\r\n" + AUTH + "\r\n"),
    ("empty User-Agent means none",
     b"GET http://example.com/ HTTP/1.1\r\nUser-Agent:\r\n\r\n",
     "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n" + AUTH + "\r\n"),
    ("POST with a body",
     b"POST http://example.com/up HTTP/1.1\r\nContent-Length: 11\r\nContent-Type: text/plain\r\n\r\nhello world",
     "POST http://example.com/up HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Content-Length: 11\r\nConnection: close\r\nContent-Type: text/plain\r\n" + AUTH + "\r\nhello world"),
    ("POST without a body",
     b"POST http://example.com/up HTTP/1.1\r\n\r\n",
     "POST http://example.com/up HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Content-Length: 0\r\nConnection: close\r\n" + AUTH + "\r\n"),
    ("DELETE with Content-Length 0 gets no framing field",
     b"DELETE http://example.com/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
     "DELETE http://example.com/x HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Connection: close\r\n" + AUTH + "\r\n"),
    # Re-chunked with the relay's own sizes: the body arrives in one read
    # with its head, and its data leaves as one chunk.
    ("chunked POST with declared trailers",
     b"POST http://example.com/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, X-Alt\r\n\r\n"
     b"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: abc\r\nX-Undeclared: no\r\n\r\n",
     "POST http://example.com/up HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Transfer-Encoding: chunked\r\nTrailer: X-Alt,X-Sum\r\nConnection: close\r\n" + AUTH +
     "\r\nb\r\nhello world\r\n0\r\nX-Sum: abc\r\n\r\n"),
    ("https absolute URL forwarded unchanged",
     b"GET https://secure.example:8443/p HTTP/1.1\r\n\r\n",
     "GET https://secure.example:8443/p HTTP/1.1\r\nHost: secure.example:8443\r\n" + UA +
     "Connection: close\r\n" + AUTH + "\r\n"),
    ("IDN host in ASCII form",
     "GET http://bücher.example/ HTTP/1.1\r\n\r\n".encode(),
     "GET http://xn--bcher-kva.example/ HTTP/1.1\r\nHost: xn--bcher-kva.example\r\n" + UA +
     "Connection: close\r\n" + AUTH + "\r\n"),
    ("IPv6 zone dropped",
     b"GET http://[fe80::1%25eth0]:8080/ HTTP/1.1\r\n\r\n",
     "GET http://[fe80::1]:8080/ HTTP/1.1\r\nHost: [fe80::1]:8080\r\n" + UA +
     "Connection: close\r\n" + AUTH + "\r\n"),
    ("opaque target written as its opaque part",
     b"GET http:opaque/x?q HTTP/1.1\r\nHost: example.com\r\n\r\n",
     "GET opaque/x?q HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Connection: close\r\n" + AUTH + "\r\n"),
    ("path bytes escaped, empty query kept, Expect forwarded",
     "GET http://example.com/a%2Fb/ü\"x? HTTP/1.1\r\nExpect: 100-continue\r\n\r\n".encode(),
     "GET http://example.com/a%2Fb/%C3%BC%22x? HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Connection: close\r\nExpect: 100-continue\r\n" + AUTH + "\r\n"),
    ("empty path becomes /",
     b"OPTIONS http://example.com HTTP/1.0\r\n\r\n",
     "OPTIONS http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + UA +
     "Connection: close\r\n" + AUTH + "\r\n"),
]


@pytest.mark.parametrize("name, raw, expected", CASES, ids=[c[0] for c in CASES])
def test_request_reaches_gateway_exactly(name, raw, expected, gateways, start_relay, token_file):
    got, received = forward(gateways, start_relay, token_file, raw)
    assert received == expected.encode()
    assert got == REPLY


def test_invalid_host_fails_the_write(gateways, start_relay, token_file):
    got, received = forward(gateways, start_relay, token_file, b"GET http://a<b/ HTTP/1.1\r\n\r\n")
    assert got == plain_error(502, "Bad Gateway", "gateway egress proxy: write failed\n")


@pytest.mark.parametrize("raw", [
    b"POST http://example.com/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort",
    b"POST http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
    b"POST http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
])
def test_body_that_breaks_off_fails_the_write(raw, gateways, start_relay, token_file):
    gw = gateways(lambda c: c.read_to_end())
    relay = start_relay(gw.url, token_file)
    s = relay.connect()
    s.sendall(raw)
    s.shutdown(socket.SHUT_WR)
    assert recv_all(s) == plain_error(502, "Bad Gateway", "gateway egress proxy: write failed\n")


def test_reply_passed_back_byte_for_byte(gateways, start_relay, token_file):
    reply = (b"HTTP/1.1 404 Not Here\r\nServer: gw\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
             b"X-Odd:   spaced  \r\n\r\n3\r\nabc\r\n0\r\nTrailer-X: 1\r\n\r\n")
    got, _ = forward(gateways, start_relay, token_file, b"GET http://example.com/ HTTP/1.1\r\n\r\n", reply)
    assert got == reply


def test_bytes_after_the_request_are_never_read(gateways, start_relay, token_file):
    raw = (b"POST http://example.com/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
           b"GET http://evil.example/ HTTP/1.1\r\n\r\n")
    got, received = forward(gateways, start_relay, token_file, raw)
    assert got == REPLY
    assert received.endswith(b"\r\n\r\nabc") and b"evil" not in received


def test_large_upload_and_download_intact(gateways, start_relay, token_file):
    size = 8 * 1024 * 1024
    body = os.urandom(size)
    download = os.urandom(size)

    def gateway(conn):
        head = conn.read_until(b"\r\n\r\n")
        start = head.index(b"\r\n\r\n") + 4
        conn.read_exactly(start + size, timeout=60)
        conn.upload_sha = hashlib.sha256(bytes(conn.received[start:])).hexdigest()
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + download)

    gw = gateways(gateway)
    relay = start_relay(gw.url, token_file)
    s = relay.connect(timeout=60)
    s.sendall(b"PUT http://example.com/big HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size)
    threading.Thread(target=s.sendall, args=(body,), daemon=True).start()
    got = recv_all(s, timeout=60)
    gw.conns[0].done.wait(10)
    assert gw.conns[0].upload_sha == hashlib.sha256(body).hexdigest()
    assert got.endswith(download) and len(got) == len(download) + len(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)


def test_interim_response_passes_before_the_body(gateways, start_relay, token_file):
    """The gateway's 100 Continue reaches the client while it still holds its
    body back, byte for byte and ahead of the final reply."""
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n")
        conn.read_until(b"\r\n\r\ndata")
        conn.send(b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")

    gw = gateways(gateway)
    relay = start_relay(gw.url, token_file)
    s = relay.connect()
    s.sendall(b"POST http://example.com/ HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n")
    assert recv_until(s, b"\r\n\r\n", timeout=5) == b"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
    s.sendall(b"data")
    assert recv_all(s) == b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"


def send_quietly(sock, data):
    """Sends in a thread of its own; the relay may stop reading early."""
    def send():
        try:
            sock.sendall(data)
        except OSError:
            pass
    t = threading.Thread(target=send, daemon=True)
    t.start()
    return t


def test_early_answer_during_an_upload_reaches_the_client(gateways, start_relay, token_file):
    """The gateway refuses a 16 MiB upload after its head and closes, as nginx
    and squid do past their limits: the client gets that answer, not a 502."""
    answer = b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large"

    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(answer)

    gw = gateways(gateway)
    relay = start_relay(gw.url, token_file)
    s = relay.connect()
    size = 16 * 1024 * 1024
    s.sendall(b"PUT http://example.com/big HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size)
    send_quietly(s, bytes(size))
    assert recv_all(s, timeout=20) == answer


def test_echoing_gateway_returns_every_byte(gateways, start_relay, token_file):
    """A gateway that answers while it still reads the body (a streaming
    endpoint) gets it all, and everything it echoes comes back."""
    # More than the sockets on the way can buffer, so that a relay that
    # reads the reply only after the body stalls.
    size = 24 * 1024 * 1024
    body = os.urandom(size)
    reply_head = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"

    def gateway(conn):
        head = conn.read_until(b"\r\n\r\n")
        start = head.index(b"\r\n\r\n") + 4
        conn.send(reply_head + bytes(conn.received[start:]))
        echoed = len(conn.received) - start
        conn.sock.settimeout(30)
        while echoed < size:
            chunk = conn.sock.recv(65536)
            if not chunk:
                break
            conn.send(chunk)
            echoed += len(chunk)

    gw = gateways(gateway)
    relay = start_relay(gw.url, token_file)
    s = relay.connect(timeout=60)
    s.sendall(b"POST http://example.com/echo HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size)
    send_quietly(s, body)
    got = recv_all(s, timeout=60)
    assert len(got) == len(reply_head) + size
    assert got == reply_head + body


def test_forward_through_tls_gateway(certs, gateways, start_relay, token_file):
    gw = gateways(recording_gateway(), certs.server_context())
    relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert)
    s = relay.connect()
    s.sendall(b"POST http://example.com/ HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")
    assert recv_all(s) == REPLY
    assert bytes(gw.conns[0].received).endswith(b"\r\n\r\nhi")


@pytest.mark.parametrize("framing", ["length", "close"])
@pytest.mark.parametrize("kind", ["tcp", "tls"])
def test_half_closed_client_gets_the_whole_streamed_reply(kind, framing, certs, gateways, start_relay, token_file):
    """An HTTP/1.0 tool sends its request and shuts down its sending side.
    The gateway answers at once and streams its reply in pieces 20 ms apart,
    for about a second: the client gets every byte of it, then the end."""
    body = os.urandom(50_000)
    head = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) if framing == "length"
            else b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n")

    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(head)
        for i in range(0, len(body), 1000):
            time.sleep(0.02)
            conn.send(body[i:i + 1000])
        # Then the handler returns and the connection closes, which ends a
        # close-delimited body.

    gw = gateways(gateway, certs.server_context() if kind == "tls" else None)
    relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert)
    s = relay.connect()
    s.sendall(b"GET http://example.com/file HTTP/1.0\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    started = time.time()
    got = recv_all(s, timeout=10)
    s.close()
    assert len(got) == len(head) + len(body), f"{len(got) - len(head)} body bytes after {time.time() - started:.2f} s"
    assert hashlib.sha256(got).digest() == hashlib.sha256(head + body).digest()
