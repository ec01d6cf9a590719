"""What a request head costs the relay. 1,000 clients each send a head just
short of the 64 KiB cap and then wait: the relay holds about what it
received per connection (the target is at most 100 KiB each, all buffers and
task state included), however the head is cut into fields. Heads of 256 KiB
are refused at the cap and leave nothing behind. A few hundred whole heads
forwarded to a gateway that never answers cost each at most twice the head,
in 13,000 fields as in 20."""
import resource
import socket
import threading
import time

import pytest

from conftest import TOKEN
from harness import recv_until
from support import ESTABLISHED, Baseline, check_forwarded_head, echo_after_connect, echoes_intact, memory_kib

CONNECTIONS = 1000
HEAD_CAP = 64 << 10
PER_CONNECTION_KIB = 100
REQUEST_LINE = b"GET http://a/ HTTP/1.1\r\n"


def one_long_field(size):
    return REQUEST_LINE + b"X-Long: " + b"x" * (size - len(REQUEST_LINE) - 8)


def many_small_fields(size):
    head = REQUEST_LINE + b"a:b\r\n" * ((size - len(REQUEST_LINE)) // 5)
    return head + b"a" * (size - len(head))


def established_on(port):
    """rx_queue of every established TCP socket whose local port is port:
    what the kernel holds that the relay has not read yet."""
    queues = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                parts = line.split()
                local, state, queue = parts[1], parts[3], parts[4]
                if state == "01" and int(local.rsplit(":", 1)[1], 16) == port:
                    queues.append(int(queue.split(":")[1], 16))
    return queues


def wait_for(predicate, timeout, what):
    end = time.time() + timeout
    while not predicate():
        if time.time() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


@pytest.fixture(autouse=True)
def enough_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * CONNECTIONS)), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def send_from_many(relay, head, count, clients):
    """Sends head from count clients of their own, kept in clients."""
    for _ in range(count):
        s = relay.connect(timeout=10)
        s.sendall(head)
        clients.append(s)


def hold_open(conn):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    conn.read_to_end()


@pytest.mark.parametrize("make", [one_long_field, many_small_fields], ids=["one long field", "many small fields"])
def test_unfinished_heads_at_the_cap_cost_what_they_hold(make, request, gateways, start_relay, token_file):
    gw = gateways(hold_open)
    relay = start_relay(gw.url, token_file)
    base = Baseline(relay)
    rss_before, _ = memory_kib(relay.proc.pid)
    head = make(HEAD_CAP - 16)
    clients = []
    try:
        send_from_many(relay, head, CONNECTIONS, clients)
        # Every byte sent has been read by the relay (nothing left in its
        # receive queues) and every connection is still open.
        wait_for(lambda: (q := established_on(relay.port)) and len(q) == CONNECTIONS and not any(q), 60,
                 "the relay to read every head")
        time.sleep(0.5)
        rss_after, _ = memory_kib(relay.proc.pid)
        per = (rss_after - rss_before) / CONNECTIONS
        print(f"{request.node.callspec.id}: {CONNECTIONS} heads of {len(head)} bytes: "
              f"VmRSS {rss_before} -> {rss_after} KiB, {per:.1f} KiB per connection")
        assert per <= PER_CONNECTION_KIB, per
    finally:
        for s in clients:
            s.close()
    base.settled(timeout=20)
    assert gw.conns == [] and relay.records()[1:] == []
    # Still serving.
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    s.close()


def test_heads_over_the_cap_are_refused_and_cost_nothing(gateways, start_relay, token_file):
    gw = gateways(hold_open)
    relay = start_relay(gw.url, token_file)
    base = Baseline(relay)
    rss_before, hwm_before = memory_kib(relay.proc.pid)
    head = one_long_field(256 << 10)
    clients = []
    try:
        for _ in range(CONNECTIONS):
            s = relay.connect(timeout=10)
            s.settimeout(10)
            try:
                s.sendall(head)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused at the cap before the rest was sent
            clients.append(s)
        wait_for(lambda: not established_on(relay.port), 30, "the relay to close every connection")
        rss_after, hwm_after = memory_kib(relay.proc.pid)
        print(f"{CONNECTIONS} heads of 256 KiB: VmRSS {rss_before} -> {rss_after} KiB, "
              f"VmHWM {hwm_before} -> {hwm_after} KiB")
        assert (hwm_after - hwm_before) / CONNECTIONS <= PER_CONNECTION_KIB
    finally:
        for s in clients:
            s.close()
    base.settled(timeout=20)
    assert gw.conns == [] and relay.records()[1:] == []


WAITING = 300
WAITING_HEAD = 65060  # under the cap


def head_with_fields(count, size=WAITING_HEAD):
    """A forwarded GET of exactly size bytes whose header section holds
    count fields of about equal length, their names cycling through the
    letters (so that the gateway's sorted order differs from the client's)."""
    line = b"GET http://example.com/ HTTP/1.1\r\n"
    each, extra = divmod(size - len(line) - 2, count)
    fields = [b"%c:%s\r\n" % (ord("a") + i % 26, b"v" * (each + (i < extra) - 4)) for i in range(count)]
    head = line + b"".join(fields) + b"\r\n"
    assert len(head) == size
    return head


def silent_but_tunnels(stop):
    """A gateway that reads every forwarded request and never answers one,
    and opens a tunnel that echoes for a CONNECT."""
    def handler(conn):
        if conn.read_until(b"\r\n\r\n", timeout=60).startswith(b"CONNECT "):
            echo_after_connect(conn)
            return
        conn.sock.settimeout(1)
        end = time.time() + 300
        while not stop.is_set() and time.time() < end:
            try:
                if not conn.sock.recv(65536):
                    return
            except (socket.timeout, TimeoutError):
                pass
    return handler


@pytest.mark.parametrize("fields", [13000, 20])
def test_waiting_forwarded_requests_cost_at_most_twice_their_head(fields, request, gateways, start_relay,
                                                                  token_file):
    stop = threading.Event()
    gw = gateways(silent_but_tunnels(stop))
    relay = start_relay(gw.url, token_file)
    base = Baseline(relay)
    head = head_with_fields(fields)
    rss_before, _ = memory_kib(relay.proc.pid)
    clients = []
    try:
        send_from_many(relay, head, WAITING, clients)
        # Every head has reached the gateway whole, and waits for its reply.
        wait_for(lambda: len(gw.conns) == WAITING and all(c.received.endswith(b"\r\n\r\n") for c in gw.conns),
                 60, "every head to reach the gateway")
        time.sleep(2.5)  # what was only needed on the way is given back after a second
        rss_after, _ = memory_kib(relay.proc.pid)
        per = (rss_after - rss_before) * 1024 / WAITING
        print(f"{request.node.callspec.id}: {WAITING} waiting heads of {len(head)} bytes in {fields} fields: "
              f"VmRSS {rss_before} -> {rss_after} KiB, {per / 1024:.1f} KiB ({per / len(head):.2f} heads) "
              f"per request")
        assert per <= 2 * len(head), per / len(head)

        # The head went out whole: each field of the client's, sorted by name
        # and a name's values in the order sent, beside the relay's own four.
        lines = check_forwarded_head(bytes(gw.conns[0].received), TOKEN)
        assert len(lines) == 1 + 4 + fields  # request line, Host, User-Agent, Connection, Proxy-Authorization
        sent = [line[:1].upper() + b": " + line[2:] for line in head.split(b"\r\n")[1:-2]]
        assert [line for line in lines if line[1:2] == b":"] == sorted(sent, key=lambda line: line[:1])

        # A tunnel beside the waiting requests carries its bytes intact.
        s = relay.connect(timeout=10)
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
        assert echoes_intact(s)
        s.close()
    finally:
        stop.set()
        for s in clients:
            s.close()
    base.settled(timeout=30)
    assert gw.errors == [] and relay.records()[1:] == []
