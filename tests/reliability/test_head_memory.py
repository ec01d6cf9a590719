"""What an unfinished request head costs the relay. 1,000 clients each send
a head just short of the 64 KiB cap and then wait: the relay holds about
what it received per connection (the target is at most 100 KiB each, all
buffers and task state included), however the head is cut into fields.
Heads of 256 KiB are refused at the cap and leave nothing behind."""
import os
import resource
import socket
import time

import pytest

from harness import recv_until
from support import ESTABLISHED, Baseline, memory_kib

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
        for _ in range(CONNECTIONS):
            s = relay.connect(timeout=10)
            s.sendall(head)
            clients.append(s)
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
