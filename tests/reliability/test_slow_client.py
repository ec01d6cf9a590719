"""Slow clients and the 30 s request deadline (a slow file of its own, about
35 s; every wait runs at the same time)."""
import socket
import threading
import time

from harness import recv_all, recv_until
from support import ESTABLISHED, Baseline


def test_request_deadline_is_counted_from_accept(gateways, start_relay, token_file):
    """Three clients connect at the same moment:
    - one stops half-way through its header: closed at 30 s, silently;
    - one trickles an endless header, a byte every half second, so it is never
      idle: still closed at 30 s, since the deadline runs from the accept and
      is not an idle timeout;
    - one trickles a complete request that ends at about 25 s: it is served,
      and its tunnel lives on past the 30 s mark, since the deadline is
      cleared once the head is in.
    Afterwards the relay holds what it held before."""

    def gateway(conn):
        conn.read_until(b"\r\n\r\n", timeout=60)
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        conn.read_until(b"ping", timeout=60)
        conn.send(b"pong")
        conn.read_to_end(timeout=60)

    gw = gateways(gateway)
    relay = start_relay(gw.url, token_file)
    base = Baseline(relay)
    results = {}

    def half_way():
        s = relay.connect(timeout=60)
        start = time.time()
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: exam")
        results["half-way"] = (recv_all(s, timeout=60), time.time() - start)
        s.close()

    def endless():
        s = relay.connect(timeout=60)
        start = time.time()
        s.sendall(b"GET http://example.com/ HTTP/1.1\r\nX-Slow: ")
        closed_at = None
        while time.time() - start < 45:
            try:
                s.send(b"z")
            except (BrokenPipeError, ConnectionResetError):
                closed_at = time.time() - start
                break
            s.settimeout(0.5)
            try:
                if s.recv(1024) == b"":
                    closed_at = time.time() - start
                    break
            except socket.timeout:
                pass
            except ConnectionResetError:
                closed_at = time.time() - start
                break
        results["endless"] = closed_at
        s.close()

    def just_in_time():
        s = relay.connect(timeout=60)
        start = time.time()
        request = b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"
        pause = 25 / len(request)
        for i in range(len(request)):
            s.send(request[i:i + 1])
            time.sleep(pause)
        got = recv_until(s, b"\r\n\r\n", timeout=10)
        # Past the deadline the tunnel still carries bytes both ways.
        time.sleep(max(0, 33 - (time.time() - start)))
        s.sendall(b"ping")
        results["just-in-time"] = (got, recv_until(s, b"pong", timeout=10), time.time() - start)
        s.close()

    threads = [threading.Thread(target=f) for f in (half_way, endless, just_in_time)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(70)

    answer, elapsed = results["half-way"]
    assert answer == b"" and 29 <= elapsed <= 35, elapsed
    assert results["endless"] is not None and 29 <= results["endless"] <= 35, results["endless"]
    established, pong, elapsed = results["just-in-time"]
    assert established == ESTABLISHED and pong == b"pong" and elapsed >= 33
    assert len(gw.conns) == 1
    base.settled()
    assert relay.records()[1:] == []
