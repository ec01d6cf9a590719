"""A standard error that nobody reads. The relay's log lines pile up in a
full pipe, yet every event loop goes on: new connections are answered at
once and an open tunnel keeps flowing. Lines that find the logger's queue
full are dropped and counted, and once the pipe is drained the count
arrives in a WARN line of its own, with every kept line whole."""
import json
import os
import select
import socket
import subprocess
import threading
import time

from conftest import TOKEN
from harness import FakeGateway, RELAY_BIN, free_port, recv_until, write_file
from support import ESTABLISHED, TOKEN_UNAVAILABLE, ask

REQUESTS = 4000  # far more lines than the pipe and the logger's queue hold


def echo_tunnel(conn):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    while True:
        data = conn.sock.recv(65536)
        if not data:
            return
        conn.sock.sendall(data)


def read_line(fd, timeout):
    """One line from fd, read a byte at a time so nothing after it is taken."""
    line = b""
    end = time.time() + timeout
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], max(0, end - time.time()))
        assert ready, f"no line within {timeout} s; got {line!r}"
        byte = os.read(fd, 1)
        assert byte, f"end of output; got {line!r}"
        line += byte
    return line


def test_unread_stderr_blocks_no_loop(tmpdir_path):
    gw = FakeGateway(echo_tunnel)
    token = write_file(tmpdir_path, "token", TOKEN + "\n")
    port = free_port()
    proc = subprocess.Popen(
        [RELAY_BIN], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KORVEL_EGRESS_RELAY_LISTEN": f"127.0.0.1:{port}",
             "KORVEL_EGRESS_PROXY_URL": gw.url, "KORVEL_TOKEN_FILE": token})
    fd = proc.stderr.fileno()
    tunnel = None
    try:
        assert json.loads(read_line(fd, 10))["msg"] == "korvel-egress-relay listening"
        tunnel = socket.create_connection(("127.0.0.1", port), timeout=5)
        tunnel.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        assert recv_until(tunnel, b"\r\n\r\n") == ESTABLISHED

        # From here on nobody reads the relay's standard error. Every
        # request logs an ERROR line.
        os.unlink(token)
        slowest = 0.0
        started = time.time()
        for i in range(REQUESTS):
            t = time.monotonic()
            assert ask(_Target(port), b"CONNECT example.com:443 HTTP/1.1\r\n\r\n", timeout=5) == TOKEN_UNAVAILABLE
            slowest = max(slowest, time.monotonic() - t)
            if i % 500 == 0:  # the tunnel flows all along
                tunnel.sendall(b"ping%d" % i)
                assert recv_until(tunnel, b"ping%d" % i, timeout=1) == b"ping%d" % i
        print(f"{REQUESTS} answers in {time.time() - started:.1f} s with stderr unread, slowest {slowest * 1000:.1f} ms")
        assert slowest < 1.0, slowest

        # Drain the pipe: the kept lines, then the count of the dropped ones.
        out = bytearray()
        end = time.time() + 10
        while b'"msg":"log lines dropped"' not in out:
            ready, _, _ = select.select([fd], [], [], max(0, end - time.time()))
            assert ready, "no count of dropped lines within 10 s"
            out += os.read(fd, 65536)
        while select.select([fd], [], [], 0.3)[0]:  # the rest, if any
            out += os.read(fd, 65536)
        records = [json.loads(line) for line in bytes(out).splitlines()]
        kept = sum(1 for r in records if r["msg"] == "session token unavailable")
        counts = [r for r in records if r["msg"] == "log lines dropped"]
        assert all(r["level"] == "WARN" and list(r) == ["time", "level", "msg", "count"] for r in counts)
        dropped = sum(int(r["count"]) for r in counts)
        print(f"kept {kept} lines, dropped {dropped} in {len(counts)} count lines")
        assert kept + dropped == REQUESTS
        assert dropped > 0
        assert proc.poll() is None
    finally:
        if tunnel:
            tunnel.close()
        proc.kill()
        proc.wait(timeout=10)
        proc.stderr.close()
        gw.close()


class _Target:
    """What ask() needs of a relay: a way to connect."""

    def __init__(self, port):
        self.port = port

    def connect(self, timeout=20):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
