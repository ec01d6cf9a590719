"""The session token goes to the gateway and nowhere else, on every path
that carries it: a plain and a TLS dial, an open tunnel, a refused tunnel,
a forwarded request and its reply, and a dial that fails after the token
has been read."""
import pytest

from conftest import TOKEN
from harness import ask, free_port, plain_error, recv_until

SIGNED = f"Proxy-Authorization: Bearer {TOKEN}\r\n".encode()
CLIENT_CREDENTIALS = b"Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n"


def gateway(conn):
    head = conn.read_until(b"\r\n\r\n")
    if head.startswith(b"CONNECT refuse.example"):
        conn.send(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied")
    elif head.startswith(b"CONNECT "):
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        conn.send(conn.sock.recv(100))  # echo one piece
        conn.read_to_end()
    else:
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_token_reaches_the_gateway_and_nothing_else(tls, certs, gateways, start_relay, token_file):
    ca = certs.ca_cert if tls else None
    gw = gateways(gateway, certs.server_context() if tls else None)
    relay = start_relay(gw.url, token_file, ca_file=ca)
    client = bytearray()

    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n" + CLIENT_CREDENTIALS + b"\r\n")
    client += recv_until(s, b"\r\n\r\n")
    s.sendall(b"ping")
    client += recv_until(s, b"ping")
    s.close()

    refused = ask(relay, b"CONNECT refuse.example:443 HTTP/1.1\r\n\r\n")
    assert refused == plain_error(407, "Proxy Authentication Required", "denied")
    client += refused

    forwarded = ask(relay, b"GET http://example.com/ HTTP/1.1\r\n" + CLIENT_CREDENTIALS + b"\r\n")
    assert forwarded == b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    client += forwarded

    # The same token file, and a gateway that cannot be reached: the dial
    # fails after the token was read, and its failure is logged.
    if tls:
        bad_gw = gateways(gateway, certs.server_context("untrusted"))
        bad_url = f"https://localhost:{bad_gw.port}"
    else:
        bad_url = f"http://127.0.0.1:{free_port()}"  # nothing listens there
    bad = start_relay(bad_url, token_file, ca_file=ca)
    client += ask(bad, b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert bad.wait_for_record(lambda r: r["msg"] == "gateway unreachable")["level"] == "WARN"

    # Each request took the token to the gateway, once, in place of the client's.
    assert len(gw.conns) == 3
    for conn in gw.conns:
        assert conn.done.wait(10)
        assert bytes(conn.received).count(SIGNED) == 1, bytes(conn.received)
        assert CLIENT_CREDENTIALS not in conn.received
    assert b"Connection Established" in client and b"ping" in client  # the tunnel did carry bytes
    secret = TOKEN.encode()
    assert secret not in client
    for r in (relay, bad):
        r.stop()
        assert secret not in r.proc_stdout
        assert TOKEN not in r.raw_stderr()
