"""The 15 s deadline on dialling a TLS gateway that never finishes its handshake."""
import time

from harness import plain_error, recv_all


def test_stalled_handshake_gives_502_after_15s(gateways, start_relay, token_file, certs):
    # Accepts TCP, never speaks TLS.
    gw = gateways(lambda conn: conn.done.wait(40), tls_context=certs.server_context(), handshake=False)
    relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert)
    s = relay.connect(timeout=60)
    start = time.time()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s, timeout=60) == plain_error(502, "Bad Gateway", "gateway egress proxy unreachable\n")
    elapsed = time.time() - start
    assert 14 <= elapsed <= 20, elapsed
    rec = relay.wait_for_record(lambda r: r["msg"] == "gateway unreachable")
    assert rec["level"] == "WARN" and "timeout" in rec["err"]
