"""The 30 s deadline on reading the request head (a slow test on its own)."""
import time

from harness import recv_all


def test_silent_client_is_dropped_after_30s(gateways, start_relay, token_file):
    gw = gateways(lambda conn: None)
    relay = start_relay(gw.url, token_file)
    idle = relay.connect(timeout=60)
    slow = relay.connect(timeout=60)
    start = time.time()
    slow.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: exam")  # stops half-way
    assert recv_all(idle, timeout=60) == b""
    assert recv_all(slow, timeout=60) == b""
    elapsed = time.time() - start
    assert 29 <= elapsed <= 35, elapsed
    assert relay.records()[1:] == [] and gw.conns == []
