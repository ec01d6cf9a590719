"""Helpers of the reliability suite: what a relay process holds (descriptors
by kind, memory), raw clients that reset or trickle, and checks on what the
relay wrote to the gateway."""
import collections
import contextlib
import hashlib
import os
import selectors
import socket
import struct
import subprocess
import sys
import time

from conftest import LOOPS, TOKEN
from harness import Relay, ask, duplex, plain_error, recv_all  # noqa: F401 (ask is used by the test files)

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
ORIGIN_FORM = plain_error(400, "Bad Request", "korvel-egress-relay is a proxy: origin-form requests are refused\n")
TOKEN_UNAVAILABLE = plain_error(502, "Bad Gateway", "session token unavailable\n")
UNREACHABLE = plain_error(502, "Bad Gateway", "gateway egress proxy unreachable\n")
BAD_RESPONSE = plain_error(502, "Bad Gateway", "gateway egress proxy: bad response\n")
WRITE_FAILED = plain_error(502, "Bad Gateway", "gateway egress proxy: write failed\n")


def loops_of(relay):
    """The event loops relay runs, as its environment sets them."""
    return int(relay.env["KORVEL_EGRESS_THREADS"])


def pipe_pool_fds(relay):
    """The per-thread pools of splice pipes keep at most 16 pipes per event
    loop thread."""
    return 2 * 16 * loops_of(relay)


HOP_BY_HOP = ["connection", "proxy-connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
              "te", "trailer", "transfer-encoding", "upgrade"]


def fd_kinds(pid):
    """Open descriptors of pid by kind: socket, pipe, anon (epoll, eventfd,
    timerfd), file."""
    kinds = collections.Counter()
    d = f"/proc/{pid}/fd"
    for name in os.listdir(d):
        try:
            target = os.readlink(os.path.join(d, name))
        except FileNotFoundError:
            continue  # closed while we looked
        if target.startswith("socket:"):
            kinds["socket"] += 1
        elif target.startswith("pipe:"):
            kinds["pipe"] += 1
        elif target.startswith("anon_inode:"):
            kinds["anon"] += 1
        else:
            kinds["file"] += 1
    return kinds


def memory_kib(pid):
    """(VmRSS, VmHWM) of pid in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


class Baseline:
    """The descriptors a relay holds at rest, to compare against after a fault.

    Sockets and anonymous descriptors must come back exactly; pipes belong to
    the bounded splice pools, which may keep a few more after traffic. Every
    event loop sets up its poller at start; a few refused origin-form
    requests (no token read, no gateway, no log) before the count is taken
    make sure the relay is serving. The relay closes each of them only once
    it has seen the client's close (it lingers after its own answers), a
    moment after the client saw the end: the count is taken once it holds
    still."""

    def __init__(self, relay, warm_up=True):
        self.relay = relay
        if warm_up:
            for _ in range(2 * loops_of(relay)):
                assert ask(relay, b"GET / HTTP/1.1\r\n\r\n") == ORIGIN_FORM
        self.kinds = fd_kinds(relay.proc.pid)
        end = time.time() + 3
        while time.time() < end:
            time.sleep(0.1)
            now = fd_kinds(relay.proc.pid)
            if now == self.kinds:
                break
            self.kinds = now

    def settled(self, timeout=5):
        """Waits until the relay is back at its resting descriptors; fails
        with what it holds if that does not happen within timeout."""
        end = time.time() + timeout
        while True:
            now = fd_kinds(self.relay.proc.pid)
            if self._ok(now):
                return now
            if time.time() > end:
                raise AssertionError(f"descriptors did not settle: before {dict(self.kinds)}, now {dict(now)}")
            time.sleep(0.05)

    def _ok(self, now):
        return (now["socket"] == self.kinds["socket"] and now["anon"] == self.kinds["anon"]
                and now["file"] == self.kinds["file"] and now["pipe"] <= pipe_pool_fds(self.relay))


def reset(sock):
    """Closes sock with a TCP reset instead of an orderly FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def head_lines(head):
    """The lines of a request head up to its empty line, checked for line
    ends: every line must end in CRLF and hold no other CR or LF."""
    assert head.endswith(b"\r\n\r\n"), head[-40:]
    lines = head[:-4].split(b"\r\n")
    for line in lines:
        assert b"\r" not in line and b"\n" not in line, line
    return lines


def check_forwarded_head(head, token):
    """What every request the relay forwards must satisfy, whatever the
    client sent: exactly one Proxy-Authorization (ours), exactly one
    "Connection: close", and no other hop-by-hop field except the framing
    fields the relay writes itself."""
    lines = head_lines(head)
    fields = [line.split(b":", 1) for line in lines[1:]]
    names = [n.decode("latin-1").lower() for n, _ in fields]
    assert names.count("proxy-authorization") == 1
    assert f"Proxy-Authorization: Bearer {token}".encode() in lines
    assert names.count("connection") == 1 and b"Connection: close" in lines
    for name in ("proxy-connection", "keep-alive", "proxy-authenticate", "te", "upgrade"):
        assert name not in names, name
    assert names.count("host") == 1
    return lines


def echo_after_connect(conn, timeout=30):
    """The gateway's side of a tunnel once its CONNECT is read: agreed, then
    every byte sent back until the relay ends the connection."""
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    conn.sock.settimeout(timeout)
    while data := conn.sock.recv(65536):
        conn.sock.sendall(data)


def echoes_intact(sock, size=1 << 20, timeout=60):
    """Sends size random bytes through the open tunnel sock; true when all of
    them came back, by checksum."""
    data = os.urandom(size)
    echoed = hashlib.sha256()
    got = duplex(sock, data, size, echoed, timeout)
    return got == size and echoed.digest() == hashlib.sha256(data).digest()


def wait_until(predicate, timeout=10, interval=0.02, what="condition"):
    end = time.time() + timeout
    while not predicate():
        if time.time() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loadpeers.py")


def peer(*args, stdin=None):
    return subprocess.Popen([sys.executable, PEERS, *args], stdin=stdin, stdout=subprocess.PIPE, text=True)


def read_line(proc, timeout):
    """One line from a peer, within timeout (the peers print only a few)."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    try:
        if not sel.select(timeout):
            raise AssertionError(f"peer {proc.args[2]} said nothing within {timeout} s")
        return proc.stdout.readline().strip()
    finally:
        sel.close()


@contextlib.contextmanager
def relay_behind_peer_gateway(token_file):
    """A relay with LOOPS event loops in front of the load peers' gateway,
    which runs as a process of its own. On the way out both are stopped, and
    the relay must have written nothing but its start-up line and never the
    token."""
    gateway = peer("gateway")
    relay = None
    try:
        gateway_port = int(read_line(gateway, 30))
        relay = Relay({"KORVEL_EGRESS_PROXY_URL": f"http://127.0.0.1:{gateway_port}",
                       "KORVEL_TOKEN_FILE": str(token_file), "KORVEL_EGRESS_THREADS": str(LOOPS)})
        relay.wait_listening()
        yield relay
    finally:
        gateway.kill()
        gateway.wait()
        if relay is not None:
            relay.stop()
            assert TOKEN not in relay.raw_stderr() and relay.proc_stdout == b""
            assert relay.records()[1:] == [], relay.raw_stderr()[-2000:]
