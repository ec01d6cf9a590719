"""Faults at every stage of a connection, from either side, over a plain and
a TLS gateway: every way a connection can end. After each one the relay is
still running, the next connection is served end to end, and the relay holds
exactly the descriptors it held before (sockets, pollers and files; pipes
only within their pool's bound). A reset, from either side, reaches the other
side as a reset, while a tunnel beside it keeps every byte."""
import hashlib
import os
import select
import socket
import ssl
import threading
import time

import pytest

from harness import GatewayConn, ending, recv_all, recv_until
from support import BAD_RESPONSE, ESTABLISHED, UNREACHABLE, WRITE_FAILED, Baseline, reset, wait_until

MIB = 1 << 20


class Sync:
    """Events that line up the client and the gateway side of a scenario."""

    def __init__(self):
        self._events = {}
        self._lock = threading.Lock()

    def __getitem__(self, name):
        with self._lock:
            return self._events.setdefault(name, threading.Event())


def healthy(conn, sync=None):
    """A gateway that opens the tunnel and answers ping with pong."""
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    conn.read_until(b"ping")
    conn.send(b"pong")
    conn.read_to_end()


def open_tunnel(relay, expect=b""):
    """A tunnel whose first download bytes are expect."""
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_until(s, ESTABLISHED + expect) == ESTABLISHED + expect
    return s


def round_trip(relay):
    s = open_tunnel(relay)
    s.sendall(b"ping")
    assert recv_until(s, b"pong") == b"pong"
    s.close()


def quietly(fn):
    """Runs a gateway step that may meet a connection the relay already
    dropped; that is the point of these tests, not an error."""
    try:
        fn()
    except (OSError, AssertionError):
        pass


# Each scenario: the gateway's part for the first connection, the client's
# part, and the log messages the fault must produce (beyond the start-up line).

# --- the client fails -------------------------------------------------------

def client_resets_before_request(relay, sync):
    reset(relay.connect())


def client_resets_during_request(relay, sync):
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: exa")
    time.sleep(0.1)
    reset(s)


def gw_answers_after_client_reset(conn, sync):
    conn.read_until(b"\r\n\r\n")
    sync["client gone"].wait(10)
    quietly(lambda: conn.send(b"HTTP/1.1 200 OK\r\n\r\n"))
    quietly(conn.read_to_end)  # ends when the relay closes its side
    sync["gateway released"].set()


def client_resets_after_request(relay, sync):
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    time.sleep(0.2)  # the relay is now waiting for the gateway's reply
    reset(s)
    sync["client gone"].set()
    assert sync["gateway released"].wait(10)


def gw_tunnel_until_closed(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\nfrom-gateway")
    conn.read_until(b"from-client")
    quietly(conn.read_to_end)
    sync["gateway released"].set()


def client_resets_mid_tunnel(relay, sync):
    s = open_tunnel(relay, b"from-gateway")
    s.sendall(b"from-client")
    reset(s)
    assert sync["gateway released"].wait(10)


def gw_streams_download(conn, sync):
    conn.read_until(b"\r\n\r\n")
    body = b"d" * MIB
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (64 * MIB))
    quietly(lambda: [conn.send(body) for _ in range(64)])  # fails once the relay lets go
    sync["gateway released"].set()


def client_resets_mid_download(relay, sync):
    s = relay.connect()
    s.sendall(b"GET http://example.com/big HTTP/1.1\r\n\r\n")
    got = 0
    while got < MIB:
        got += len(s.recv(65536))
    reset(s)
    assert sync["gateway released"].wait(10)


def gw_reads_upload(conn, sync):
    quietly(lambda: conn.read_to_end(timeout=10))
    sync["gateway released"].set()


def client_resets_mid_upload(relay, sync):
    s = relay.connect()
    s.sendall(b"POST http://example.com/up HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (10 * MIB))
    s.sendall(b"u" * MIB)
    time.sleep(0.2)
    reset(s)
    assert sync["gateway released"].wait(10)


def gw_silent_until_released(conn, sync):
    conn.read_until(b"\r\n\r\n")
    sync["request in"].set()
    quietly(conn.read_to_end)  # never answers; ends when the relay lets go
    sync["gateway released"].set()


def client_closes_before_reply(relay, sync):
    s = relay.connect()
    s.sendall(b"GET http://example.com/ HTTP/1.1\r\n\r\n")
    assert sync["request in"].wait(10)
    s.close()
    assert sync["gateway released"].wait(10)


def client_half_closes_then_leaves(relay, sync):
    # A half-close is no departure: the reply streams on to this client, past
    # the relay's hang-up check. Once the client really leaves (closing with
    # the reply unread, which resets), the failing write lets go of both sides.
    s = relay.connect()
    s.sendall(b"GET http://example.com/big HTTP/1.1\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    time.sleep(0.6)
    s.settimeout(10)
    got = 0
    while got < 16 * MIB:  # more than the sockets on the way hold
        chunk = s.recv(65536)
        assert chunk, f"the reply ended after {got} bytes"
        got += len(chunk)
    s.close()
    assert sync["gateway released"].wait(10)


def client_closes_mid_upload(relay, sync):
    s = relay.connect()
    s.sendall(b"POST http://example.com/up HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (10 * MIB))
    s.sendall(b"u" * MIB)
    time.sleep(0.2)
    s.close()
    assert sync["gateway released"].wait(10)


# --- the gateway fails ------------------------------------------------------

def client_meets_refused_gateway(relay, sync):
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s) == UNREACHABLE
    s.close()


def gw_resets_at_once(conn, sync):
    conn.read_until(b"\r\n\r\n")
    reset(conn.sock)


def gw_resets_in_reply_head(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 Conn")
    time.sleep(0.2)
    reset(conn.sock)


def client_gets_bad_response(relay, sync):
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s) == BAD_RESPONSE
    s.close()


def gw_resets_in_refusal_body(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 407 Auth\r\nContent-Length: 100\r\n\r\n0123456789")
    time.sleep(0.3)
    reset(conn.sock)


def client_gets_partial_refusal(relay, sync):
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s) == (b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/plain\r\n"
                           b"Connection: close\r\nContent-Length: 10\r\n\r\n0123456789")
    s.close()


def gw_resets_mid_tunnel(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\nfrom-gateway")
    conn.read_until(b"from-client")
    sync["client has data"].wait(10)
    reset(conn.sock)


def client_sees_tunnel_end(relay, sync):
    s = open_tunnel(relay, b"from-gateway")
    s.sendall(b"from-client")
    sync["client has data"].set()
    # The gateway's end reaches the client as the end of the download ...
    s.settimeout(10)
    try:
        assert s.recv(65536) == b""
    except ConnectionResetError:
        pass
    # ... and its next upload fails on the dead gateway, which ends the tunnel.
    try:
        s.sendall(b"more")
        recv_all(s)
    except OSError:
        pass
    s.close()


def gw_resets_mid_reply(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial")
    sync["client has data"].wait(10)
    reset(conn.sock)


def client_gets_partial_reply(relay, sync):
    s = relay.connect()
    s.sendall(b"GET http://example.com/ HTTP/1.1\r\n\r\n")
    head = recv_until(s, b"partial")
    sync["client has data"].set()
    assert head + recv_all(s) == b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial"
    s.close()


def gw_resets_during_upload(conn, sync):
    conn.read_until(b"\r\n\r\n")
    reset(conn.sock)
    sync["gateway gone"].set()


def client_upload_fails(relay, sync):
    s = relay.connect()
    s.sendall(b"POST http://example.com/up HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + b"u" * 1000)
    assert sync["gateway gone"].wait(10)
    time.sleep(0.1)
    s.sendall(b"u" * 1000)
    assert recv_all(s) == WRITE_FAILED
    s.close()


def gw_closes_mid_reply(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial")
    sync["client has data"].wait(10)
    conn.sock.close()  # a FIN (over TLS without the closure alert)


def gw_ends_its_side_during_upload(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.sock.shutdown(socket.SHUT_WR)  # a FIN (over TLS without the closure alert)
    sync["gateway gone"].set()
    quietly(conn.read_to_end)  # whatever still comes, until the relay lets go


EARLY_REPLY = b"HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big\n"


def gw_answers_early(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.send(EARLY_REPLY)
    conn.sock.shutdown(socket.SHUT_WR)
    quietly(conn.read_to_end)  # the body sent so far, until the relay lets go


def client_gets_early_reply(relay, sync):
    s = relay.connect()
    s.sendall(b"POST http://example.com/up HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (8 * MIB))
    s.sendall(b"u" * (256 * 1024))
    assert recv_all(s) == EARLY_REPLY
    s.close()


def gw_answers_garbage_and_stays(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"garbage\r\n\r\n")
    quietly(conn.read_to_end)  # the relay must let go of its own accord


# --- TLS only ---------------------------------------------------------------

def gw_resets_in_handshake(conn, sync):
    conn.sock.recv(100)  # the start of the ClientHello
    reset(conn.sock)


def gw_closes_without_close_notify(conn, sync):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\nfrom-gateway")
    conn.read_until(b"from-client")
    sync["client has data"].wait(10)
    conn.sock.close()  # TCP FIN without the TLS closure alert


BOTH = ("tcp", "tls")
SCENARIOS = {
    "client resets before its request": (healthy, client_resets_before_request, BOTH, []),
    "client resets during its request": (healthy, client_resets_during_request, BOTH, []),
    "client resets while the gateway is asked": (gw_answers_after_client_reset, client_resets_after_request,
                                                 BOTH, []),
    "client resets mid-tunnel": (gw_tunnel_until_closed, client_resets_mid_tunnel, BOTH, []),
    "client resets mid-download": (gw_streams_download, client_resets_mid_download, BOTH, []),
    "client resets mid-upload": (gw_reads_upload, client_resets_mid_upload, BOTH, []),
    "client closes mid-upload": (gw_reads_upload, client_closes_mid_upload, BOTH, []),
    "client closes before the reply": (gw_silent_until_released, client_closes_before_reply, BOTH, []),
    "client half-closes, takes part of the reply, leaves": (gw_streams_download, client_half_closes_then_leaves,
                                                            BOTH, []),
    "gateway refuses the connection": (None, client_meets_refused_gateway, ("tcp",), ["gateway unreachable"]),
    "gateway resets before replying": (gw_resets_at_once, client_gets_bad_response, BOTH, []),
    "gateway resets in its reply head": (gw_resets_in_reply_head, client_gets_bad_response, BOTH, []),
    "gateway resets in its refusal body": (gw_resets_in_refusal_body, client_gets_partial_refusal, BOTH, []),
    "gateway resets mid-tunnel": (gw_resets_mid_tunnel, client_sees_tunnel_end, BOTH, []),
    "gateway resets mid-reply": (gw_resets_mid_reply, client_gets_partial_reply, BOTH, []),
    "gateway resets during the upload": (gw_resets_during_upload, client_upload_fails, BOTH, []),
    "gateway ends mid-reply": (gw_closes_mid_reply, client_gets_partial_reply, BOTH, []),
    "gateway ends its side during the upload": (gw_ends_its_side_during_upload, client_upload_fails, BOTH, []),
    "gateway answers early": (gw_answers_early, client_gets_early_reply, BOTH, []),
    "gateway answers garbage and stays": (gw_answers_garbage_and_stays, client_gets_bad_response, BOTH, []),
    "gateway resets in the TLS handshake": (gw_resets_in_handshake, client_meets_refused_gateway, ("tls",),
                                            ["gateway unreachable"]),
    "gateway ends the tunnel without close_notify": (gw_closes_without_close_notify, client_sees_tunnel_end,
                                                     ("tls",), []),
}
CASES = [(name, kind) for name, s in SCENARIOS.items() for kind in s[2]]


@pytest.mark.parametrize("name, kind", CASES, ids=[f"{n}-{k}" for n, k in CASES])
def test_fault_leaves_relay_whole(name, kind, certs, gateways, start_relay, token_file):
    gateway_part, client_part, _, messages = SCENARIOS[name]
    sync = Sync()
    ctx = certs.server_context() if kind == "tls" else None
    first_seen = threading.Event()

    def handler(conn):
        # The first connection meets the fault; later ones are served normally.
        first = not first_seen.is_set()
        first_seen.set()
        if first and gateway_part is gw_resets_in_handshake:
            return gateway_part(conn, sync)
        if ctx is not None:
            conn.sock.settimeout(10)
            conn.sock = ctx.wrap_socket(conn.sock, server_side=True)
        return gateway_part(conn, sync) if first else healthy(conn)

    if gateway_part is None:
        # A port that is bound but not listening refuses connections; it
        # starts to listen once the fault has been seen.
        port_holder = socket.socket()
        port_holder.bind(("127.0.0.1", 0))
        relay = start_relay(f"http://127.0.0.1:{port_holder.getsockname()[1]}", token_file)
    else:
        # The handshake is done in the handler, so that one scenario can break it.
        gw = gateways(handler, ctx, handshake=False)
        relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert)
    base = Baseline(relay)

    client_part(relay, sync)
    if gateway_part is None:
        port_holder.listen(1)
        serving = threading.Thread(target=lambda: healthy(GatewayConn(port_holder.accept()[0])), daemon=True)
        serving.start()
    elif gw.conns:
        assert gw.conns[0].done.wait(10), "the relay kept the gateway connection"

    round_trip(relay)
    if gateway_part is None:
        serving.join(10)
        port_holder.close()
    base.settled()
    # Lines reach standard error from the logger's own thread: wait for as
    # many as expected (at most 5 s), then compare them all.
    end = time.time() + 5
    while len(relay.records()) - 1 < len(messages) and time.time() < end:
        time.sleep(0.02)
    assert [r["msg"] for r in relay.records()[1:]] == messages


# --- a reset passes on, beside a tunnel that must stay intact ----------------
# A reset on one side of a connection reaches the other side as a reset (in
# forward mode from the gateway, in a tunnel both ways), never as an orderly
# end that would pass a cut-off download for a complete one. Each attack runs while a neighbouring tunnel
# through the same relay echoes bytes, which must all come back unchanged.

STREAMED = 300_000
NEIGHBOUR = b"CONNECT neighbour.example:443 HTTP/1.1\r\n\r\n"
def recv_exactly(sock, n, timeout=10):
    sock.settimeout(timeout)
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(65536, n - len(data)))
        if not chunk:
            raise AssertionError(f"ended after {len(data)} of {n} bytes")
        data += chunk
    return bytes(data)


def gw_streams_then_resets(conn, sync):
    head = conn.read_until(b"\r\n\r\n")
    tunnel = head.startswith(b"CONNECT ")
    conn.send((b"HTTP/1.1 200 OK\r\n\r\n" if tunnel else b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
              + sync.download)
    if sync["client has it all"].wait(10):
        reset(conn.sock)


def client_sees_reset(request, head):
    def client(relay, sync):
        s = relay.connect()
        s.sendall(request)
        got = recv_exactly(s, len(head) + STREAMED)
        assert got == head + sync.download
        sync["client has it all"].set()
        sync.seen = ending(s)
        s.close()
    return client


def gw_tunnel_sees(streams):
    """Opens the tunnel, reads the client's bytes, then (streaming without
    pause, if asked) looks at how the relay ends the connection."""
    def gateway(conn, sync):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n" + sync.download)
        conn.read_until(b"from-client")
        sync["gateway ready"].set()
        if not streams:
            sync.seen = ending(conn.sock)
            return
        # Bytes go out whenever there is room, but the relay's end is looked
        # at first whenever it can be read.
        conn.sock.setblocking(False)
        piece = b"s" * 65536
        end = time.time() + 10
        while time.time() < end:
            r, w, _ = select.select([conn.sock], [conn.sock], [], 0.5)
            if r:
                conn.sock.setblocking(True)
                sync.seen = ending(conn.sock)
                return
            if w:
                try:
                    conn.sock.send(piece)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except OSError:
                    conn.sock.setblocking(True)
                    sync.seen = ending(conn.sock)  # what came before the failure
                    return
        sync.seen = "nothing"
    return gateway


def client_resets_in_tunnel(relay, sync):
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\nfrom-client")
    assert recv_exactly(s, len(ESTABLISHED) + STREAMED) == ESTABLISHED + sync.download
    assert sync["gateway ready"].wait(10)
    time.sleep(0.1)  # the relay's buffers toward this client fill up, if the gateway streams
    reset(s)


RESETS = {
    "gateway resets mid-reply": (gw_streams_then_resets,
                                 client_sees_reset(b"GET http://example.com/big HTTP/1.1\r\n\r\n",
                                                   b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")),
    "gateway resets mid-tunnel": (gw_streams_then_resets,
                                  client_sees_reset(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n", ESTABLISHED)),
    "client resets mid-tunnel": (gw_tunnel_sees(streams=False), client_resets_in_tunnel),
    "client resets mid-tunnel while the gateway streams": (gw_tunnel_sees(streams=True), client_resets_in_tunnel),
}
RESET_CASES = [(name, kind) for name in RESETS for kind in BOTH]


def neighbour_echo(relay, stop, outcome):
    """A tunnel beside the attack: 64 KiB pieces both ways until stop is set
    (at least 16 of them); every byte sent must come back, in order."""
    sent_digest, got_digest = hashlib.sha256(), hashlib.sha256()
    s = relay.connect()
    try:
        s.sendall(NEIGHBOUR)
        assert recv_until(s, ESTABLISHED) == ESTABLISHED
        outcome["open"] = True
        rounds, end = 0, time.time() + 20
        while (rounds < 16 or not stop.is_set()) and time.time() < end:
            piece = os.urandom(65536)
            s.sendall(piece)
            sent_digest.update(piece)
            got_digest.update(recv_exactly(s, len(piece)))
            rounds += 1
        outcome["rounds"] = rounds
        outcome["intact"] = sent_digest.digest() == got_digest.digest()
    except (OSError, AssertionError) as e:
        outcome["error"] = repr(e)
    finally:
        s.close()


@pytest.mark.parametrize("name, kind", RESET_CASES, ids=[f"{n}-{k}" for n, k in RESET_CASES])
def test_reset_passes_on(name, kind, certs, gateways, start_relay, token_file):
    gateway_part, client_part = RESETS[name]
    sync = Sync()
    sync.download = os.urandom(STREAMED)
    sync.seen = None

    def handler(conn):
        head = conn.read_until(b"\r\n\r\n")
        if b" neighbour.example:443 " in head.split(b"\r\n", 1)[0]:
            conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
            conn.sock.settimeout(30)
            while chunk := conn.sock.recv(65536):
                conn.sock.sendall(chunk)
        else:
            gateway_part(conn, sync)

    gw = gateways(handler, certs.server_context() if kind == "tls" else None)
    relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert)
    base = Baseline(relay)
    stop, outcome = threading.Event(), {}
    neighbour = threading.Thread(target=neighbour_echo, args=(relay, stop, outcome), daemon=True)
    neighbour.start()
    wait_until(lambda: outcome, what="the neighbouring tunnel")
    try:
        client_part(relay, sync)
        wait_until(lambda: sync.seen is not None, what="the end of the attacked connection")
    finally:
        stop.set()
        neighbour.join(30)
    assert sync.seen == "reset", sync.seen
    assert outcome.get("intact") and "error" not in outcome, outcome
    for c in gw.conns:
        assert c.done.wait(10), "the relay kept a gateway connection"
    base.settled()
    assert [r["msg"] for r in relay.records()[1:]] == []
