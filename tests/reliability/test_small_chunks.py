"""A chunked upload in the smallest chunks costs the relay and the gateway
about what one in large chunks does: the relay re-chunks with sizes of its
own, so 256 KiB of body sent as 262,144 one-byte chunks reach the gateway,
plain or over TLS, as a few hundred chunks (one TLS record each) with the
declared trailers after the last one, and not as six times the payload in
three writes a chunk."""
import hashlib
import os
import socket
import threading
import time

import pytest

from conftest import TOKEN
from harness import recv_all, recv_until
from support import ESTABLISHED, check_forwarded_head, echo_after_connect, echoes_intact

PAYLOAD = 256 << 10
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def one_byte_chunks(payload):
    return b"".join(b"1\r\n" + payload[i:i + 1] + b"\r\n" for i in range(len(payload)))


class ChunkedBody:
    """Reads a chunked body as it arrives, strictly: its data, the size of
    each chunk, the trailer section, and whether it has ended."""

    def __init__(self):
        self.buf = bytearray()
        self.pos = 0
        self.data = bytearray()
        self.sizes = []
        self.trailers = None

    def feed(self, more):
        self.buf += more
        while self.trailers is None:
            eol = self.buf.find(b"\r\n", self.pos)
            if eol < 0:
                return
            size = int(self.buf[self.pos:eol], 16)
            if size == 0:
                end = self.buf.find(b"\r\n\r\n", eol)
                if self.buf[eol:eol + 4] == b"\r\n\r\n":
                    end = eol
                if end < 0:
                    return
                self.trailers = bytes(self.buf[eol + 2:end + 2])
                self.pos = end + 4
                return
            if len(self.buf) < eol + 2 + size + 2:
                return
            assert self.buf[eol + 2 + size:eol + 4 + size] == b"\r\n"
            self.data += self.buf[eol + 2:eol + 2 + size]
            self.sizes.append(size)
            self.pos = eol + 4 + size


def gateway(bodies):
    """Takes a chunked POST whole and answers it; opens an echoing tunnel for
    a CONNECT."""
    def handler(conn):
        head = conn.read_until(b"\r\n\r\n", timeout=30)
        if head.startswith(b"CONNECT "):
            echo_after_connect(conn)
            return
        at = head.index(b"\r\n\r\n") + 4
        body = ChunkedBody()
        bodies.append((head[:at], body))
        body.feed(head[at:])
        end = time.time() + 60
        conn.sock.settimeout(5)
        while body.trailers is None and time.time() < end:
            more = conn.sock.recv(65536)
            assert more, "closed inside the body"
            body.feed(more)
        assert body.trailers is not None, "the body never ended"
        conn.send(REPLY)
    return handler


class RecordCounter:
    """A TCP hop in front of a TLS gateway that counts the TLS records the
    relay sends through it, and their bytes, for each connection in the
    order they came."""

    def __init__(self, port):
        self.port_behind = port
        self.conns = []  # for each: {"records": {content type: count}, "bytes": {content type: bytes}}
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(60)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                relay_side, _ = self.sock.accept()
                gateway_side = socket.create_connection(("127.0.0.1", self.port_behind), timeout=60)
                relay_side.settimeout(60)
                stats = {"records": {}, "bytes": {}}
                self.conns.append(stats)
                threading.Thread(target=self._pump, args=(relay_side, gateway_side, stats), daemon=True).start()
                threading.Thread(target=self._pump, args=(gateway_side, relay_side, None), daemon=True).start()
        except OSError:
            pass

    def _pump(self, src, dst, stats):
        pending, left = b"", 0  # header bytes so far; bytes left of the record
        try:
            while data := src.recv(65536):
                dst.sendall(data)
                view = memoryview(data)
                while stats and view:
                    if left:
                        step = min(left, len(view))
                        left, view = left - step, view[step:]
                        continue
                    need = 5 - len(pending)
                    pending, view = pending + bytes(view[:need]), view[need:]
                    if len(pending) == 5:
                        kind, left = pending[0], int.from_bytes(pending[3:5], "big")
                        stats["records"][kind] = stats["records"].get(kind, 0) + 1
                        stats["bytes"][kind] = stats["bytes"].get(kind, 0) + 5 + left
                        pending = b""
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_one_byte_chunks_leave_as_few_large_ones(tls, certs, gateways, start_relay, token_file):
    bodies = []
    gw = gateways(gateway(bodies), certs.server_context() if tls else None)
    counter = RecordCounter(gw.port) if tls else None
    try:
        url = f"https://127.0.0.1:{counter.port}" if tls else gw.url
        relay = start_relay(url, token_file, ca_file=certs.ca_cert if tls else None)
        payload = os.urandom(PAYLOAD)
        digest = hashlib.sha256(payload).hexdigest().encode()
        upload = (b"POST http://example.com/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                  b"Trailer: x-sum, X-Count\r\n\r\n" + one_byte_chunks(payload) +
                  b"0\r\nX-Sum: " + digest + b"\r\nX-Undeclared: 1\r\nX-Count: %d\r\n\r\n" % PAYLOAD)

        # A tunnel beside the upload carries its bytes intact. It is open
        # before the upload starts, so that the gateway's first connection
        # is the tunnel's and its second the upload's.
        beside, opened = {}, threading.Event()

        def tunnel():
            s = relay.connect(timeout=30)
            s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
            beside["head"] = recv_until(s, b"\r\n\r\n", timeout=30)
            opened.set()
            beside["intact"] = echoes_intact(s)
            s.close()

        t = threading.Thread(target=tunnel, daemon=True)
        t.start()
        assert opened.wait(30)
        s = relay.connect(timeout=30)
        s.sendall(upload)
        assert recv_all(s, timeout=60) == REPLY
        s.close()
        t.join(60)
        assert beside == {"head": ESTABLISHED, "intact": True}

        assert len(bodies) == 1
        head, body = bodies[0]
        check_forwarded_head(head, TOKEN)
        assert b"\r\nTransfer-Encoding: chunked\r\nTrailer: X-Count,X-Sum\r\n" in head
        assert body.data == payload
        assert body.trailers == b"X-Count: %d\r\nX-Sum: %s\r\n" % (PAYLOAD, digest)
        wire = len(body.buf)
        if tls:
            assert len(counter.conns) == 2
            records, record_bytes = counter.conns[1]["records"].get(23, 0), counter.conns[1]["bytes"].get(23, 0)
        print(f"{'tls' if tls else 'tcp'}: {PAYLOAD} bytes in {PAYLOAD} chunks of 1 byte ({len(upload)} bytes) "
              f"reach the gateway as {len(body.sizes)} chunks in {wire} bytes ({wire / PAYLOAD:.3f} of the payload)"
              + (f", {records} TLS records of data in {record_bytes} bytes" if tls else ""))
        assert len(body.sizes) <= PAYLOAD // 100
        assert wire <= 1.1 * PAYLOAD
        if tls:
            # Records of application data (type 23): the head's, the chunks', the last chunk's.
            assert records <= PAYLOAD // 100
            assert record_bytes <= 1.1 * PAYLOAD
    finally:
        if counter:
            counter.close()
    assert gw.errors == [] and relay.records()[1:] == []
