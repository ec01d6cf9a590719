"""Reading the client's request, refusing origin form, the token and the dial."""
import os
import socket
import time

import pytest

from conftest import TOKEN
from harness import ask, free_port, plain_error, recv_all, recv_until, write_file

ORIGIN_FORM = plain_error(400, "Bad Request", "korvel-egress-relay is a proxy: origin-form requests are refused\n")
TOKEN_UNAVAILABLE = plain_error(502, "Bad Gateway", "session token unavailable\n")
UNREACHABLE = plain_error(502, "Bad Gateway", "gateway egress proxy unreachable\n")


def hold_open(conn):
    """A gateway that reads the CONNECT request and answers 200."""
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    conn.read_to_end()


def test_origin_form_refused_without_token_or_gateway(gateways, start_relay, tmpdir_path):
    gw = gateways(hold_open)
    relay = start_relay(gw.url, os.path.join(tmpdir_path, "missing-token"))
    assert ask(relay, b"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n") == ORIGIN_FORM
    # Neither the token nor the gateway was touched: no log line, no connection.
    time.sleep(0.2)
    assert relay.records()[1:] == []
    assert gw.conns == []


TRACE_REFUSED = plain_error(405, "Method Not Allowed",
                            "korvel-egress-relay refuses TRACE: its answer would show the session token\n")


@pytest.mark.parametrize("raw, answer, reaches_gateway", [
    (b"TRACE http://a/ HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n", TRACE_REFUSED, False),
    (b"TRACE / HTTP/1.1\r\nHost: a\r\n\r\n", TRACE_REFUSED, False),
    (b"TRACE http://a/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", TRACE_REFUSED, False),
    # Methods are case-sensitive: this is some other method, forwarded as any.
    (b"trace http://a/ HTTP/1.1\r\n\r\n", b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", True),
])
def test_trace_refused_without_token_or_gateway(raw, answer, reaches_gateway, gateways, start_relay, tmpdir_path):
    def reply(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        conn.sock.shutdown(socket.SHUT_WR)
        conn.read_to_end()

    gw = gateways(reply)
    # The token file is a FIFO: reading it would fail with a log line, so a
    # refusal that touched it would show.
    path = os.path.join(tmpdir_path, "token")
    if reaches_gateway:
        write_file(tmpdir_path, "token", TOKEN)
    else:
        os.mkfifo(path)
    relay = start_relay(gw.url, path)
    assert ask(relay, raw) == answer
    time.sleep(0.2)
    assert relay.records()[1:] == []
    assert len(gw.conns) == (1 if reaches_gateway else 0)


def test_unreadable_requests_close_silently(gateways, start_relay, token_file):
    # The parser's unit table holds the shapes it refuses; these show that a
    # refusal of each kind (the request line, the fields, the framing) ends
    # in silence: no response, no log line, no gateway.
    gw = gateways(hold_open)
    relay = start_relay(gw.url, token_file)
    for raw in [
        b"CONNECT example.com:https HTTP/1.1\r\n\r\n",
        b"GET http://a/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        b"POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
    ]:
        assert ask(relay, raw) == b"", raw
    time.sleep(0.1)
    assert relay.records()[1:] == [] and gw.conns == []


ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"

# The Host field: a control byte makes any request unreadable; other odd
# bytes only where the value is used, as the target of a CONNECT that names
# none. Each row: the request, then what the client gets and the first line
# and Host the gateway sees (None: the gateway is never contacted).
HOST_FIELD = [
    ("odd Host beside an absolute-form target", b"GET http://example.com/ HTTP/1.1\r\nHost: user@example.com\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", b"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n"),
    ("odd Host beside a CONNECT authority", b"CONNECT example.com:443 HTTP/1.1\r\nHost: a b/c\r\n\r\n",
     ESTABLISHED, b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"),
    ("odd Host with origin form", b"HEAD /p HTTP/1.1\r\nHost: http://h.example/\r\n\r\n", ORIGIN_FORM, None),
    ("odd Host naming a CONNECT target", b"CONNECT /x HTTP/1.1\r\nHost: user@h.example:443\r\n\r\n", b"", None),
    ("tab in Host, absolute form", b"GET http://example.com/ HTTP/1.1\r\nHost: a\tb\r\n\r\n", b"", None),
    ("tab in Host, origin form", b"GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", b"", None),
    ("NUL in Host", b"CONNECT example.com:443 HTTP/1.1\r\nHost: a\x00b\r\n\r\n", b"", None),
]


@pytest.mark.parametrize("raw, answer, seen", [c[1:] for c in HOST_FIELD], ids=[c[0] for c in HOST_FIELD])
def test_host_field(raw, answer, seen, gateways, start_relay, token_file):
    def gateway(conn):
        head = conn.read_until(b"\r\n\r\n")
        if head.startswith(b"CONNECT "):
            conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        else:
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            conn.sock.shutdown(socket.SHUT_WR)
        conn.read_to_end()

    gw = gateways(gateway)
    relay = start_relay(gw.url, token_file)
    s = relay.connect()
    s.sendall(raw)
    if answer == ESTABLISHED:
        assert recv_until(s, b"\r\n\r\n") == answer
        s.close()
    else:
        assert recv_all(s) == answer
        s.close()
    if seen is None:
        time.sleep(0.1)
        assert gw.conns == []
    else:
        conn = gw.wait_conn()
        assert conn.done.wait(5)
        assert bytes(conn.received).startswith(seen)
    assert relay.records()[1:] == []


def test_client_that_closes_early_is_dropped_silently(gateways, start_relay, token_file):
    gw = gateways(hold_open)
    relay = start_relay(gw.url, token_file)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: exa")
    s.shutdown(socket.SHUT_WR)
    assert recv_all(s) == b""
    s.close()
    assert relay.records()[1:] == []


@pytest.mark.parametrize("content, err", [
    (None, "open {path}: No such file or directory"),
    ("", "token file is empty"),
    ("  \n\t \r\n", "token file is empty"),
])
def test_token_unavailable(content, err, gateways, start_relay, tmpdir_path):
    gw = gateways(hold_open)
    path = os.path.join(tmpdir_path, "token")
    if content is not None:
        write_file(tmpdir_path, "token", content)
    relay = start_relay(gw.url, path)
    assert ask(relay, b"CONNECT example.com:443 HTTP/1.1\r\n\r\n") == TOKEN_UNAVAILABLE
    rec = relay.wait_for_record(lambda r: r["msg"] == "session token unavailable")
    assert list(rec) == ["time", "level", "msg", "err"]
    assert rec["level"] == "ERROR" and rec["err"] == err.format(path=path)
    assert gw.conns == []


def connect_token(gw):
    conn = gw.wait_conn()
    head = conn.read_until(b"\r\n\r\n")
    return head.split(b"Proxy-Authorization: Bearer ")[1].split(b"\r\n")[0].decode()


def test_token_trimmed_and_reread_for_every_connection(gateways, start_relay, tmpdir_path):
    def answer(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")

    gw = gateways(answer)
    path = write_file(tmpdir_path, "token", " \t first-token\n\n")
    relay = start_relay(gw.url, path)
    ask(relay, b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert connect_token(gw) == "first-token"
    # Rotation: replace the file atomically; the next connection uses the new token.
    write_file(tmpdir_path, "token.new", "second-token\r\n")
    os.rename(os.path.join(tmpdir_path, "token.new"), path)
    ask(relay, b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert connect_token(gw) == "second-token"
    # A token file that goes away and comes back heals the relay without a restart.
    os.unlink(path)
    assert ask(relay, b"CONNECT example.com:443 HTTP/1.1\r\n\r\n") == TOKEN_UNAVAILABLE
    write_file(tmpdir_path, "token", "third-token")
    ask(relay, b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert connect_token(gw) == "third-token"


def test_unreachable_gateway(start_relay, token_file):
    port = free_port()  # nothing listens there
    relay = start_relay(f"http://127.0.0.1:{port}", token_file)
    assert ask(relay, b"CONNECT example.com:443 HTTP/1.1\r\n\r\n") == UNREACHABLE
    rec = relay.wait_for_record(lambda r: r["msg"] == "gateway unreachable")
    assert rec["level"] == "WARN"
    assert rec["err"] == f"dial tcp 127.0.0.1:{port}: connect: Connection refused"
    # The relay lives on and serves the next connection the same way.
    assert ask(relay, b"GET http://example.com/ HTTP/1.1\r\n\r\n") == UNREACHABLE


def test_unresolvable_gateway_name(start_relay, token_file):
    relay = start_relay("http://no-such-host.invalid", token_file)
    assert ask(relay, b"CONNECT example.com:443 HTTP/1.1\r\n\r\n") == UNREACHABLE
    rec = relay.wait_for_record(lambda r: r["msg"] == "gateway unreachable")
    assert rec["err"].startswith("dial tcp: lookup no-such-host.invalid: ")


def test_gateway_name_is_resolved(gateways, start_relay, token_file):
    gw = gateways(hold_open)
    relay = start_relay(f"http://localhost:{gw.port}", token_file)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_until(s, b"\r\n\r\n") == b"HTTP/1.1 200 Connection Established\r\n\r\n"
    s.close()
    conn = gw.wait_conn()
    conn.done.wait(10)
    assert bytes(conn.received).startswith(b"CONNECT example.com:443 HTTP/1.1\r\n")


def test_lower_case_connect_goes_to_forward_mode(gateways, start_relay, token_file):
    # "connect example.com:443" parses with "example.com" as the scheme: absolute form.
    def reply(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 204 No Content\r\n\r\n")

    gw = gateways(reply)
    relay = start_relay(gw.url, token_file)
    assert ask(relay, b"connect example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n") == \
        b"HTTP/1.1 204 No Content\r\n\r\n"
    # The target is opaque ("443" after the scheme), so it is written as that part alone.
    assert gw.conns[0].received.startswith(b"connect 443 HTTP/1.1\r\nHost: example.com\r\n")


def test_many_connections_leak_no_descriptors(gateways, start_relay, token_file):
    gw = gateways(hold_open)
    relay = start_relay(gw.url, token_file)
    ask(relay, b"GET /x HTTP/1.1\r\n\r\n")
    time.sleep(0.2)  # the relay closes once it has seen the client's close
    before = relay.fd_count()
    for i in range(200):
        ask(relay, b"GET /x HTTP/1.1\r\n\r\n" if i % 2 else b"bogus\r\n\r\n")
    time.sleep(0.2)
    assert relay.fd_count() == before
