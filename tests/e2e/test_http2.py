"""KORVEL_EGRESS_HTTP2=1: tunnels as HTTP/2 CONNECT streams to the gateway.

The gateway is h2gateway's scripted one, which keeps every frame and header
block the relay sent. Where a case attacks one session, a neighbouring
tunnel runs on another session of the same gateway (its first connection
allows one stream, so the attacked tunnel lands on a second connection) and
its bytes are checked by SHA-256.
"""
import functools
import hashlib
import os
import socket
import struct
import threading
import time

import hpack
import pytest

from conftest import TOKEN
from h2gateway import (CANCEL, CONNECT_ERROR, FLOW_CONTROL_ERROR, INITIAL_WINDOW_SIZE, MAX_CONCURRENT_STREAMS,
                       PREFACE, REFUSED_STREAM, H2Gateway, Reply, Script, continuation_flood, header_block_frames,
                       hpack_bomb, hpack_literal, oversized_header_block, ping_flood, raw_frame, repeated,
                       settings_flood)
from harness import RELAY_BIN, duplex, ending, free_port, plain_error, recv_all, recv_until, run_once, write_file

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
UNREACHABLE = plain_error(502, "Bad Gateway", "gateway egress proxy unreachable\n")
MIB = 1 << 20


@pytest.fixture
def h2gateways():
    """h2gateways(script=None, tls_context=None, **kw) -> an H2Gateway, closed afterwards."""
    made = []

    def make(script=None, tls_context=None, **kw):
        g = H2Gateway(script, tls_context, **kw)
        made.append(g)
        return g

    yield make
    for g in made:
        g.close()


@pytest.fixture
def h2relay(start_relay, token_file, certs):
    """h2relay(gateway, **env) -> a relay with HTTP/2 on in front of it."""
    def start(gw, **env):
        env.setdefault("KORVEL_EGRESS_HTTP2", "1")
        return start_relay(gw.url, token_file, ca_file=certs.ca_cert, **env)
    return start


@pytest.fixture(params=["tcp", "tls"])
def transport(request):
    return request.param


def context_for(transport, certs):
    return certs.server_context() if transport == "tls" else None


def connect_head(target):
    t = target.encode() if isinstance(target, str) else target
    return b"CONNECT " + t + b" HTTP/1.1\r\nHost: " + t + b"\r\n\r\n"


def open_tunnel(relay, target, early=b"", sock=None):
    """A tunnel through the relay: (socket, tunnel bytes that came with the 200)."""
    s = sock or relay.connect()
    s.sendall(connect_head(target) + early)
    got = recv_until(s, b"\r\n\r\n")
    assert got.startswith(ESTABLISHED), got[:200]
    return s, got[len(ESTABLISHED):]


def echoes(sock, size=256 * 1024, timeout=60):
    """True when size random bytes sent into the tunnel all come back, by checksum."""
    data = os.urandom(size)
    digest = hashlib.sha256()
    return duplex(sock, data, size, digest, timeout) == size and digest.digest() == hashlib.sha256(data).digest()


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@functools.lru_cache(maxsize=None)
def sanitized():
    """Whether the relay under test was built with the sanitizers, whose
    shadow memory and quarantine make its memory figures meaningless."""
    with open(RELAY_BIN, "rb") as f:
        image = f.read()
    return b"__ubsan_default_options" in image or b"__tsan_default_options" in image


def assert_grown_less(relay, before_kib, limit, what=""):
    """The relay's peak memory grew by less than limit bytes since before_kib."""
    grown = (high_water_kib(relay) - before_kib) * 1024
    if not sanitized():
        assert grown < limit, f"the relay grew by {grown >> 20} MiB{what}"


def settled_fds(relay, timeout=5):
    """The relay's descriptors once their count has held still for 0.3 s."""
    end = time.time() + timeout
    count, since = relay.fd_count(), time.time()
    while time.time() < end:
        time.sleep(0.05)
        now = relay.fd_count()
        if now != count:
            count, since = now, time.time()
        elif time.time() - since >= 0.3:
            break
    return count


def high_water_kib(relay):
    with open(f"/proc/{relay.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def one_stream_each(index, rest=None):
    """Connection 0 takes one stream at a time; the others behave as rest says."""
    if index == 0:
        return Script(settings={MAX_CONCURRENT_STREAMS: 1, INITIAL_WINDOW_SIZE: MIB})
    return rest(index) if rest else Script()


def holding(conn, st):
    """on_stream: a gateway that keeps the CONNECT waiting (no reply) when the target is hold.*."""
    return st.kind == "hold"


# --- the request ---------------------------------------------------------------

TARGETS = [
    ("tcp", b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: curl/8\r\n"
            b"Proxy-Authorization: Basic Zm9vOmJhcg==\r\nX-Secret: 1\r\n\r\n", b"example.com:443"),
    ("tls", b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", b"example.com:443"),
    ("tcp", b"CONNECT user:pw@example.com:8443/path?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", b"example.com:8443"),
    ("tcp", b"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", b"[::1]:443"),
    ("tcp", b"CONNECT caf%C3%A9.example:443 HTTP/1.1\r\n\r\n", "café.example:443".encode()),
]


@pytest.mark.parametrize("kind, request_bytes, authority", TARGETS,
                         ids=["plain", "tls", "userinfo-and-path", "ipv6", "escaped"])
def test_connect_header_block(kind, request_bytes, authority, certs, h2gateways, h2relay):
    """:method and :authority only, the token as a never-indexed literal,
    our user agent, nothing of the client's; the refusal comes back framed
    as over HTTP/1.1."""
    gw = h2gateways(Script(reply=lambda c, st: Reply(403)), context_for(kind, certs))
    relay = h2relay(gw)
    s = relay.connect()
    s.sendall(request_bytes)
    assert recv_all(s) == plain_error(403, "Forbidden", "")
    conn = gw.conns[0]
    assert conn.protocol == "h2" and conn.violations == []
    [(stream_id, block)] = conn.header_blocks
    pseudo = [(n, v) for n, v in block if n.startswith(b":")]
    assert block[:len(pseudo)] == pseudo == [(b":method", b"CONNECT"), (b":authority", authority)]
    fields = sorted((n, v) for n, v in block if not n.startswith(b":"))
    assert fields == [(b"proxy-authorization", b"Bearer " + TOKEN.encode()), (b"user-agent", b"korvel-egress-relay")]
    auth = [f for f in block if f[0] == b"proxy-authorization"][0]
    assert isinstance(auth, hpack.NeverIndexedHeaderTuple)
    if kind == "tls":
        assert conn.alpn_offered == ["h2", "http/1.1"] and conn.alpn == "h2"
    assert not [r for r in relay.records() if r.get("level") != "INFO"]


def test_token_read_fresh_for_each_tunnel(h2gateways, h2relay, token_file):
    """A token rotated between two tunnels on the same session: each stream
    carries the token as it was when its tunnel opened."""
    gw = h2gateways()
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1")
    first, _ = open_tunnel(relay, "echo.first:443")
    write_file(os.path.dirname(token_file), "token", "tok-rotated-7c1e\n")
    second, _ = open_tunnel(relay, "echo.second:443")
    assert echoes(first, 4096) and echoes(second, 4096)
    [conn] = gw.conns
    auths = [[f for f in block if f[0] == b"proxy-authorization"][0] for _, block in conn.header_blocks]
    assert [a[1] for a in auths] == [b"Bearer " + TOKEN.encode(), b"Bearer tok-rotated-7c1e"]
    assert all(isinstance(a, hpack.NeverIndexedHeaderTuple) for a in auths)
    first.close()
    second.close()
    assert "tok-rotated-7c1e" not in relay.raw_stderr()


# --- the tunnel ----------------------------------------------------------------

def test_early_bytes_reach_the_gateway_first(transport, certs, h2gateways, h2relay):
    """Bytes right behind the client's CONNECT head are held until the 200
    (which the gateway delays) and reach the gateway first, in order."""
    early = b"client-hello" + os.urandom(40000)
    gw = h2gateways(Script(reply=lambda c, st: Reply(delay=0.3)), context_for(transport, certs))
    relay = h2relay(gw)
    s, rest = open_tunnel(relay, "echo.early:443", early)
    s.sendall(b"|more")
    assert rest + recv_until(s, b"|more") == early + b"|more"
    s.close()
    st = gw.wait_stream("echo.early:443")
    gw.wait(lambda: st.peer_ended or st.peer_reset is not None, what="the end of the stream")
    assert st.data_before_reply == 0
    assert bytes(st.received) == early + b"|more"


def test_client_half_close_ends_the_stream_and_the_gateway_goes_on(h2gateways, h2relay):
    """The client shuts down its sending side: END_STREAM reaches the
    gateway, whose bytes after that still reach the client, then its
    END_STREAM ends the client's download with a FIN."""
    def late_answer(conn, st):
        if st.kind != "late":
            return False
        conn.answer(st, Reply())
        conn.when(lambda c: st.peer_ended, lambda c: c.send_data(st, b"late-data;" * 3, end=True))
        return True

    gw = h2gateways(Script(on_stream=late_answer))
    relay = h2relay(gw)
    s, _ = open_tunnel(relay, "late.x:443")
    s.sendall(b"upload-then-eof")
    s.shutdown(socket.SHUT_WR)
    assert recv_all(s) == b"late-data;" * 3
    s.close()
    st = gw.wait_stream("late.x:443")
    assert bytes(st.received) == b"upload-then-eof" and st.peer_ended
    gw.wait(lambda: st.local_ended)
    time.sleep(0.2)
    assert st.peer_reset is None and st.conn.violations == []


def test_gateway_end_stream_half_closes_the_client(h2gateways, h2relay):
    """The gateway's END_STREAM reaches the client as a FIN after every
    byte; the client's bytes after that still reach the gateway."""
    gw = h2gateways()
    relay = h2relay(gw)
    s, rest = open_tunnel(relay, "source.half:300000")
    got = rest + recv_all(s, timeout=10)
    st = gw.wait_stream("source.half:300000")
    assert len(got) == 300000 and hashlib.sha256(got).hexdigest() == st.sent_sha
    s.sendall(b"after-the-end")
    s.shutdown(socket.SHUT_WR)
    gw.wait(lambda: st.peer_ended, what="the client's END_STREAM")
    assert bytes(st.received) == b"after-the-end" and st.peer_reset is None
    s.close()


REFUSALS = [
    (Reply(407, headers=(("proxy-authenticate", "Bearer"),), body=b"bad token!!\n"),
     plain_error(407, "Proxy Authentication Required", b"bad token!!\n")),
    (Reply(599, body=b"who"), plain_error(599, "", b"who")),
    (Reply(204), plain_error(204, "No Content", b"")),
    (Reply(503, body=bytes(range(256)) * 40), plain_error(503, "Service Unavailable", (bytes(range(256)) * 40)[:4096])),
    # The body stops short and the stream stays open: what arrived, within about a second.
    (Reply(407, body=bytes(range(100)), end=False), plain_error(407, "Proxy Authentication Required", bytes(range(100)))),
]


@pytest.mark.parametrize("reply, client_gets", REFUSALS, ids=["407", "599", "204", "cut-at-4096", "stalled-body"])
def test_refusals(reply, client_gets, h2gateways, h2relay):
    gw = h2gateways(Script(reply=lambda c, st: reply))
    relay = h2relay(gw)
    s = relay.connect()
    s.sendall(connect_head("refused.example:443"))
    st = gw.wait_stream("refused.example:443")
    gw.wait(lambda: st.replied_at)
    assert recv_all(s, timeout=5) == client_gets
    waited = time.time() - st.replied_at
    assert waited < 2.5, f"the client waited {waited:.1f} s after the gateway's reply"
    s.close()
    # The stream ends with the client's connection, stalled body or not.
    gw.wait(lambda: st.closed, what="the refused stream's end")


# --- sessions ------------------------------------------------------------------

@pytest.mark.parametrize("loops, max_streams, tunnels, sessions", [
    (1, None, 20, {1}),
    (2, None, 20, {1, 2}),
    (1, 1, 3, {3}),
], ids=["one-loop", "two-loops", "one-stream-per-session"])
def test_sessions(loops, max_streams, tunnels, sessions, h2gateways, h2relay):
    """One session per event loop, opened at its first tunnel; another once
    the gateway's SETTINGS_MAX_CONCURRENT_STREAMS is reached."""
    settings = {MAX_CONCURRENT_STREAMS: max_streams or 1000, INITIAL_WINDOW_SIZE: MIB}
    gw = h2gateways(Script(settings=settings))
    relay = h2relay(gw, KORVEL_EGRESS_THREADS=str(loops))
    time.sleep(0.2)
    assert gw.conns == []  # no session before a tunnel
    if max_streams:  # each waits for the one before, whose SETTINGS the relay then knows
        clients = [open_tunnel(relay, f"echo.t{i}:443")[0] for i in range(tunnels)]
    else:
        clients = [relay.connect() for _ in range(tunnels)]
        for i, s in enumerate(clients):
            s.sendall(connect_head(f"echo.t{i}:443"))
        for s in clients:
            assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    for s in clients:
        assert echoes(s, 64 * 1024)
    assert len(gw.conns) in sessions, gw.conns
    assert sum(len(c.streams) for c in gw.conns) == tunnels
    assert all(c.violations == [] for c in gw.conns), gw.conns
    for s in clients:
        s.close()


def test_session_closes_once_idle(h2gateways, h2relay):
    """A session stays while a tunnel is on it, however long, and closes
    (GOAWAY, then the connection) once none has been for its idle time; the
    relay is back at its descriptors, and the next tunnel opens a new one."""
    gw = h2gateways()
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1", KORVEL_TEST_H2_IDLE_MS="500")
    before = settled_fds(relay)
    s, _ = open_tunnel(relay, "echo.a:443")
    assert echoes(s, 4096)
    time.sleep(1.2)  # more than the idle time, with the tunnel open
    conn = gw.conns[0]
    assert not conn.ended.is_set()
    assert echoes(s, 4096)
    s.close()
    closed = time.time()
    assert conn.wait_ended(5), conn
    assert 0.3 < conn.ended_at - closed < 3, conn.ended_at - closed
    assert conn.end_reason == "closed by the relay" and conn.goaway_received[1] == 0, conn
    gw.wait(lambda: relay.fd_count() == before, what=f"{before} descriptors (holding {relay.fd_count()})")
    s, _ = open_tunnel(relay, "echo.b:443")
    assert echoes(s, 4096)
    s.close()
    assert len(gw.conns) == 2


def test_goaway_streams_above_the_last_id_sent_again(h2gateways, h2relay):
    """The first session takes three CONNECTs, answers GOAWAY naming the
    first as the last it processes, and serves only that one; the other two
    go out again on a new session and succeed, once each."""
    def first_conn(index):
        if index > 0:
            return Script()

        def on_stream(conn, st):
            if len(conn.streams) == 1:
                conn.when(lambda c: len(c.streams) >= 3,
                          lambda c: (c.goaway(st.id), c.answer(st)))
            return True
        return Script(on_stream=on_stream)

    gw = h2gateways(first_conn)
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1")
    clients = [relay.connect() for _ in range(3)]
    for i, s in enumerate(clients):
        s.sendall(connect_head(f"echo.g{i}:443"))
    for s in clients:
        assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
        assert echoes(s, 64 * 1024)
        s.close()
    first = gw.conns[0]
    assert len(first.streams) == 3 and first.violations == []
    for i in range(3):
        attempts = gw.streams(f"echo.g{i}:443")
        assert len([a for a in attempts if a.status == 200]) == 1, attempts
        assert len(attempts) == (1 if attempts[0].processed else 2), attempts
    assert [c.index for c in gw.conns if any(s.status == 200 for s in c.stream_list())] == [0, 1]


def test_goaway_lets_open_streams_finish(h2gateways, h2relay):
    """After GOAWAY the open tunnel carries on to its end and the next
    tunnel goes to a new session."""
    def first_conn(index):
        # The relay answers the PING after it has read the GOAWAY before it.
        on_reply = (lambda conn, st: (conn.goaway(st.id), conn.ping())) if index == 0 else None
        return Script(on_reply=on_reply)

    gw = h2gateways(first_conn)
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1")
    a, _ = open_tunnel(relay, "echo.a:443")
    gw.wait(lambda: [f for f in gw.conns[0].frames_of("PING") if "ACK" in f.flags], what="the PING's ACK")
    b, _ = open_tunnel(relay, "echo.b:443")
    assert echoes(a, 2 * MIB) and echoes(b, 256 * 1024)
    a.close()
    b.close()
    assert [s.authority for s in gw.conns[0].stream_list()] == ["echo.a:443"]
    assert [s.authority for s in gw.conns[1].stream_list()] == ["echo.b:443"]


@pytest.mark.parametrize("refusals", [1, 2])
def test_refused_stream_sent_again_once(refusals, h2gateways, h2relay):
    """REFUSED_STREAM: the CONNECT goes out once more, on a new session; a
    second refusal is the end of it."""
    def refusing(index):
        if index >= refusals:
            return Script()
        return Script(on_stream=lambda conn, st: (conn.rst(st.id, REFUSED_STREAM), True)[1])

    gw = h2gateways(refusing)
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1")
    s = relay.connect()
    s.sendall(connect_head("echo.r:443"))
    if refusals == 1:
        assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
        assert echoes(s, 4096)
    else:
        assert recv_all(s, timeout=10).startswith(b"HTTP/1.1 502 ")
    s.close()
    time.sleep(0.5)
    attempts = gw.streams("echo.r:443")
    assert len(attempts) == 2 and attempts[0].conn is not attempts[1].conn, attempts


# --- resets ----------------------------------------------------------------------

def gateway_resets(relay, gw):
    s, _ = open_tunnel(relay, "echo.x:443")
    assert echoes(s, 4096)
    st = gw.wait_stream("echo.x:443")
    st.conn.post(lambda c: c.rst(st.id, CANCEL))
    assert ending(s) == "reset"


def client_resets(relay, gw):
    s, _ = open_tunnel(relay, "echo.x:443")
    assert echoes(s, 4096)
    reset(s)
    st = gw.wait_stream("echo.x:443")
    gw.wait(lambda: st.peer_reset is not None, what="RST_STREAM")
    assert st.conn.rst_codes(st.id) == [CONNECT_ERROR]


def client_leaves_before_the_200(how):
    def client(relay, gw):
        s = relay.connect()
        s.sendall(connect_head("hold.x:443"))
        st = gw.wait_stream("hold.x:443")
        reset(s) if how == "reset" else s.close()
        gw.wait(lambda: st.peer_reset is not None, what="RST_STREAM")
        assert st.conn.rst_codes(st.id) == [CANCEL]
    return client


@pytest.mark.parametrize("client", [gateway_resets, client_resets, client_leaves_before_the_200("close"),
                                    client_leaves_before_the_200("reset")],
                         ids=["gateway-resets", "client-resets", "client-closes-before-200",
                              "client-resets-before-200"])
def test_stream_resets(client, h2gateways, h2relay):
    """A reset passes on either way, and ends that stream only: the next
    tunnel goes on the same session."""
    gw = h2gateways(Script(on_stream=holding))
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1")
    client(relay, gw)
    s, _ = open_tunnel(relay, "echo.next:443")
    assert echoes(s, 64 * 1024)
    s.close()
    assert len(gw.conns) == 1 and gw.conns[0].violations == []


def test_gateway_connection_reset_under_50_tunnels(h2gateways, h2relay):
    """The session's connection is reset with 50 tunnels open and 5 waiting
    for their 200: the open ones are reset, the waiting ones get 502, the
    next tunnel opens a new session, and the relay is back at the
    descriptors it held before."""
    gw = h2gateways(Script(on_stream=holding))
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1")
    warm, _ = open_tunnel(relay, "echo.warm:443")
    warm.close()
    gw.wait(lambda: gw.wait_stream("echo.warm:443").closed)
    baseline = settled_fds(relay)
    clients = [relay.connect() for _ in range(50)]
    for i, s in enumerate(clients):
        s.sendall(connect_head(f"echo.n{i}:443"))
    for s in clients:
        assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
        assert echoes(s, 1024)
    waiting = [relay.connect() for _ in range(5)]
    for i, s in enumerate(waiting):
        s.sendall(connect_head(f"hold.w{i}:443"))
    gw.wait(lambda: len(gw.conns[0].streams) == 56)
    gw.conns[0].post(lambda c: c.reset_tcp())
    assert [ending(s) for s in clients] == ["reset"] * 50
    for s in waiting:
        assert recv_all(s, timeout=10).startswith(b"HTTP/1.1 502 ")
    for s in clients + waiting:
        s.close()
    nxt, _ = open_tunnel(relay, "echo.next:443")
    assert echoes(nxt, 64 * 1024)
    nxt.close()
    assert len(gw.conns) == 2
    gw.wait(lambda: relay.fd_count() == baseline, what=f"{baseline} descriptors (holding {relay.fd_count()})")


# --- flow control ----------------------------------------------------------------

def raise_by_settings(conn, st):
    conn.settings({INITIAL_WINDOW_SIZE: 4 * MIB})
    conn.window_update(0, 32 * MIB)


def raise_by_window_update(conn, st):
    conn.window_update(st.id, 4 * MIB)
    conn.window_update(0, 32 * MIB)


@pytest.mark.parametrize("raise_window", [raise_by_settings, raise_by_window_update], ids=["settings", "window-update"])
def test_tiny_window_then_a_large_one(raise_window, h2gateways, h2relay):
    """The gateway's window starts at 16 bytes and stays there for half a
    second: the relay sends no more than that; once raised, 2 MiB go both
    ways intact."""
    def on_reply(conn, st):
        def open_up(c):
            st.before_raise = len(st.received)
            raise_window(c, st)
            c.script.auto_window = True
        conn.later(0.5, open_up)

    gw = h2gateways(Script(settings={INITIAL_WINDOW_SIZE: 16}, connection_window=0, auto_window=False,
                           on_reply=on_reply))
    relay = h2relay(gw)
    s, _ = open_tunnel(relay, "echo.w:443")
    assert echoes(s, 2 * MIB)
    s.close()
    st = gw.wait_stream("echo.w:443")
    assert st.before_raise <= 16 and st.conn.violations == []


def test_stalled_client_does_not_slow_its_session(h2gateways, h2relay):
    """A client that stops reading a large download holds no more than its
    stream's window in the relay, and a tunnel beside it on the same session
    moves megabytes meanwhile; the stalled download then completes intact."""
    gw = h2gateways()
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1")
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", relay.port))
    size = 48 * MIB
    stalled, rest = open_tunnel(relay, f"source.big:{size}", sock=stalled)
    st = gw.wait_stream(f"source.big:{size}")
    conn = st.conn
    window = conn.peer_initial_window
    assert window >= MIB, f"the relay's stream window is {window}"
    # The gateway stops once the window is used up (and the client buffers full).
    before = high_water_kib(relay)
    gw.wait(lambda: st.send_window <= 0, timeout=20, what="the stalled stream's window to fill")
    neighbour, _ = open_tunnel(relay, "echo.beside:443")
    started = time.time()
    assert echoes(neighbour, 8 * MIB, timeout=30)
    took = time.time() - started
    neighbour.close()
    assert conn is gw.wait_stream("echo.beside:443").conn
    assert_grown_less(relay, before, window + 16 * MIB, f" beside a window of {window >> 20} MiB")
    digest = hashlib.sha256(rest)
    got = len(rest)
    stalled.settimeout(30)
    while got < size:
        chunk = stalled.recv(1 << 20)
        if not chunk:
            break
        digest.update(chunk)
        got += len(chunk)
    stalled.close()
    assert got == size and digest.hexdigest() == st.sent_sha
    assert took < 20, took


# --- a hostile gateway ----------------------------------------------------------
# Each attack: when it starts (at the CONNECT, before any reply, or right
# after the 200), what the gateway does, what the attacked client does and
# must see, and whether the attacked session must end.

def data_beyond_the_window(conn, st):
    """DATA far past what the relay's windows allow, to a client that does not read."""
    total = max(conn.peer_initial_window, conn.send_window) + 8 * MIB
    conn.flood(repeated(raw_frame(0x0, 0, st.id, b"w" * 16384), total // 16384), seconds=15)


def frames_on_stream(closed):
    """Once the stream has closed (or at once, on a stream never opened):
    DATA, WINDOW_UPDATE, HEADERS and DATA with END_STREAM on it."""
    def attack(conn, st):
        def inject(c):
            target = st.id if closed else st.id + 100
            c.send_raw(raw_frame(0x0, 0, target, b"INJECTED" * 64))
            c.send_raw(raw_frame(0x8, 0, target, struct.pack(">I", 1000)))
            c.send_raw(header_block_frames(target, b"\x88"))
            c.send_raw(raw_frame(0x0, 0x1, target, b"INJECTED"))
            st.injected = True
        conn.when(lambda c: st.closed or not closed, inject, timeout=15)
    return attack


def sees_502(sock, gw):
    assert recv_all(sock, timeout=15).startswith(b"HTTP/1.1 502 ")


def sees_200(sock, gw):
    assert recv_until(sock, b"\r\n\r\n").startswith(ESTABLISHED)


def sees_reset(sock, gw):
    sees_200(sock, gw)
    conn = gw.wait(lambda: gw.conns[1])
    [st] = conn.stream_list()
    gw.wait(lambda: (st.peer_reset == FLOW_CONTROL_ERROR or conn.ended.is_set()
                     or (conn.goaway_received or (0, 0))[1] == FLOW_CONTROL_ERROR),
            timeout=15, what="the relay to refuse DATA beyond its window")
    assert ending(sock, timeout=20) == "reset"


def reads_all_then_closes(sock, gw):
    got = recv_all(sock, timeout=10)
    assert got.startswith(ESTABLISHED) and len(got) == len(ESTABLISHED) + 1000
    sock.close()
    st = gw.wait_stream("source.attacked:1000")
    gw.wait(lambda: getattr(st, "injected", False), what="the frames on the closed stream")
    time.sleep(0.2)


def gets_bytes_then_goaway(sock, gw):
    """Tunnel bytes reach the client; then the gateway says GOAWAY with a
    last stream id of 0 and closes: the stream must not go out again."""
    sees_200(sock, gw)
    sock.sendall(b"ping")
    assert recv_until(sock, b"ping") == b"ping"
    gw.conns[1].post(lambda c: (c.goaway(0), c.later(0.3, lambda c: c.close())))
    assert ending(sock, timeout=10) == "reset"


def nothing(conn, st):
    pass


ATTACKS = {
    "header block over 64 KiB": ("connect", lambda c, st: c.send_raw(
        header_block_frames(st.id, oversized_header_block(80 * 1024))), sees_502, False),
    "HPACK bomb": ("connect", lambda c, st: c.send_raw(header_block_frames(st.id, hpack_bomb(60000))),
                   sees_502, False),
    "CONTINUATION flood": ("connect", lambda c, st: c.flood(
        continuation_flood(st.id, hpack_literal(b"x-c", b"c" * 1000)), seconds=15), sees_502, True),
    "CONTINUATION flood of empty frames": ("connect", lambda c, st: c.flood(continuation_flood(st.id, b""), seconds=15),
                                           sees_502, True),
    "PING flood, unread": ("200", lambda c, st: c.flood(ping_flood(6_000_000), read=False, seconds=10),
                           sees_200, False),
    "SETTINGS flood, unread": ("200", lambda c, st: c.flood(settings_flood(6_000_000), read=False, seconds=10),
                               sees_200, False),
    "DATA beyond the window": ("200", data_beyond_the_window, sees_reset, False),
    "frames on a closed stream": ("200", frames_on_stream(closed=True), reads_all_then_closes, False),
    "DATA on an idle stream": ("200", frames_on_stream(closed=False), sees_200, False),
    "GOAWAY mid-flight, then close": ("200", nothing, gets_bytes_then_goaway, True),
}


def neighbour_echo(sock, stop, outcome):
    """64 KiB pieces both ways until stop is set (at least 16 of them);
    every byte must come back, in order."""
    sent, got = hashlib.sha256(), hashlib.sha256()
    try:
        rounds, end = 0, time.time() + 40
        while (rounds < 16 or not stop.is_set()) and time.time() < end:
            piece = os.urandom(65536)
            sock.sendall(piece)
            sent.update(piece)
            back = bytearray()
            sock.settimeout(20)
            while len(back) < len(piece):
                chunk = sock.recv(len(piece) - len(back))
                if not chunk:
                    raise AssertionError("the neighbour's tunnel ended")
                back += chunk
            got.update(back)
            rounds += 1
        outcome["rounds"] = rounds
        outcome["intact"] = sent.digest() == got.digest()
    except (OSError, AssertionError) as e:
        outcome["error"] = repr(e)


@pytest.mark.parametrize("name", list(ATTACKS))
def test_hostile_gateway_session(name, h2gateways, h2relay):
    """The attack ends at most its own session: a tunnel on another session
    keeps every byte, the relay's memory stays bounded, and the next tunnel
    works."""
    when, attack, client, session_ends = ATTACKS[name]
    target = {"connect": "hold.attacked:443", "200": "echo.attacked:443"}[when]
    if client is reads_all_then_closes:
        target = "source.attacked:1000"

    def on_stream(conn, st):
        if st.authority == target and when == "connect":
            attack(conn, st)
            return True
        return False

    def on_reply(conn, st):
        if st.authority == target:
            attack(conn, st)

    # Every connection after the first attacks the target, so that the
    # attacked tunnel meets the attack wherever it goes.
    attacked_script = Script(on_stream=on_stream, on_reply=on_reply)
    gw = h2gateways(lambda i: one_stream_each(i, lambda i: attacked_script))
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1")
    neighbour, _ = open_tunnel(relay, "echo.neighbour:443")
    assert echoes(neighbour, 64 * 1024)
    before = high_water_kib(relay)
    stop, outcome = threading.Event(), {}
    beside = threading.Thread(target=neighbour_echo, args=(neighbour, stop, outcome), daemon=True)
    beside.start()
    attacked = socket.socket()
    attacked.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    attacked.settimeout(20)
    try:
        attacked.connect(("127.0.0.1", relay.port))
        attacked.sendall(connect_head(target))
        client(attacked, gw)
        conn = gw.wait(lambda: gw.conns[1])
        if session_ends:
            assert conn.wait_ended(15), f"the attacked session lives on: {conn}"
        gw.wait(lambda: not conn.flooding, timeout=20, what="the flood to end")
    finally:
        stop.set()
        beside.join(45)
        attacked.close()
    assert outcome.get("intact") and "error" not in outcome, outcome
    assert_grown_less(relay, before, 64 * MIB)
    assert relay.proc.poll() is None
    nxt, _ = open_tunnel(relay, "echo.next:443")
    assert echoes(nxt, 256 * 1024)  # by checksum: nothing injected reached it
    nxt.close()
    neighbour.close()
    assert gw.conns[0].violations == []
    # Asked once: a broken session's waiting tunnels get their 502, and a
    # tunnel whose client has had bytes is never asked again.
    assert len(gw.streams(target)) == 1, gw.streams(target)


# --- ALPN, h2c and the setting -------------------------------------------------

@pytest.mark.parametrize("alpn", [("http/1.1",), None], ids=["http1.1-only", "no-alpn"])
def test_tls_gateway_without_h2_gets_http1(alpn, certs, h2gateways, h2relay):
    """The relay offers h2 and HTTP/1.1; a gateway that takes HTTP/1.1 (or
    no ALPN at all) gets the plain CONNECT it would get without the setting."""
    received = []

    def http1(conn):
        head = conn.read_until(b"\r\n\r\n")
        received.append(head)
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        conn.sock.settimeout(20)
        while chunk := conn.sock.recv(65536):
            conn.send(chunk)

    gw = h2gateways(None, certs.server_context(), alpn=alpn, http1=http1)
    relay = h2relay(gw)
    s, _ = open_tunnel(relay, "example.com:443")
    assert echoes(s, 64 * 1024)
    s.close()
    [conn] = gw.conns
    assert conn.alpn_offered == ["h2", "http/1.1"] and conn.protocol == "http/1.1"
    assert received == [b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
                        b"Proxy-Authorization: Bearer " + TOKEN.encode() + b"\r\n"
                        b"User-Agent: korvel-egress-relay\r\n\r\n"]


def test_a_gateway_that_picked_http1_is_offered_h2_again_later(certs, h2gateways, h2relay):
    """Once the gateway has picked HTTP/1.1, the loop's tunnels dial as
    without the setting (no h2 offered) for the idle time, then one offers h2
    again."""
    def http1(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        conn.sock.settimeout(20)
        while chunk := conn.sock.recv(65536):
            conn.send(chunk)

    gw = h2gateways(None, certs.server_context(), alpn=("http/1.1",), http1=http1)
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1", KORVEL_TEST_H2_IDLE_MS="1500")
    for target in ("a.example:443", "b.example:443"):
        s, _ = open_tunnel(relay, target)
        assert echoes(s, 1024)
        s.close()
    time.sleep(2)
    s, _ = open_tunnel(relay, "c.example:443")
    assert echoes(s, 1024)
    s.close()
    offered = [c.alpn_offered for c in gw.conns]
    assert offered == [["h2", "http/1.1"], None, ["h2", "http/1.1"]], offered


def test_forwarded_requests_keep_http1_on_their_own_connections(certs, h2gateways, h2relay):
    """Beside an h2 session, an absolute-form request goes out over HTTP/1.1
    on a connection of its own, whose handshake offers no h2."""
    def http1(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        conn.read_to_end(timeout=5)

    gw = h2gateways(None, certs.server_context(), http1=http1)
    relay = h2relay(gw, KORVEL_EGRESS_THREADS="1")
    s, _ = open_tunnel(relay, "echo.t:443")
    assert echoes(s, 4096)
    c = relay.connect()
    c.sendall(b"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n")
    assert recv_until(c, b"ok").startswith(b"HTTP/1.1 200 OK\r\n")
    c.close()
    s.close()
    assert [(g.protocol, "h2" in (g.alpn_offered or [])) for g in gw.conns] == [("h2", True), ("http/1.1", False)]


def test_h2c_gateway_that_speaks_only_http1(gateways, start_relay, token_file):
    """A plain gateway that does not speak HTTP/2 answers the preface with
    HTTP/1.1 and closes: the client gets 502 unreachable, and the relay logs
    the failed dial."""
    def http1_only(conn):
        conn.read_exactly(len(PREFACE), timeout=5)
        conn.send(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")

    gw = gateways(http1_only)
    relay = start_relay(gw.url, token_file, KORVEL_EGRESS_HTTP2="1")
    s = relay.connect()
    s.sendall(connect_head("example.com:443"))
    assert recv_all(s) == UNREACHABLE
    s.close()
    assert gw.conns[0].received.startswith(PREFACE)
    rec = relay.wait_for_record(lambda r: r["msg"] == "gateway unreachable")
    assert rec["level"] == "WARN"


def test_gateway_that_resets_every_connection_at_once(gateways, start_relay, token_file):
    """A gateway that resets each connection as it takes it breaks a session
    before, during or after its first write: every tunnel still gets its 502
    and its WARN line, none is left without an answer."""
    def reset_at_once(conn):
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.sock.close()

    gw = gateways(reset_at_once)
    relay = start_relay(gw.url, token_file, KORVEL_EGRESS_HTTP2="1", KORVEL_EGRESS_THREADS="1")
    answers = []
    for i in range(30):
        s = relay.connect()
        s.sendall(connect_head(f"r{i}.example:443"))
        answers.append(recv_all(s))
        s.close()
    assert answers == [UNREACHABLE] * 30

    def warned():
        return [r for r in relay.records() if r["msg"] == "gateway unreachable"]
    deadline = time.time() + 5  # the last lines may still be on their way
    while len(warned()) < 30 and time.time() < deadline:
        time.sleep(0.05)
    assert len(warned()) == 30 and all(r["level"] == "WARN" for r in warned())


@pytest.mark.parametrize("value", ["2", "yes", "true", "on", "01", " 1", "1 ", "-1", "0x1"])
def test_setting_junk_is_a_config_error(value, tmp_path):
    env = {"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9", "KORVEL_TOKEN_FILE": str(tmp_path / "token"),
           "KORVEL_EGRESS_RELAY_LISTEN": f"127.0.0.1:{free_port()}", "KORVEL_EGRESS_HTTP2": value}
    (tmp_path / "token").write_text("t\n")
    code, out, err = run_once([], env, timeout=5)
    lines = err.decode().splitlines()
    assert code == 2 and out == b"" and len(lines) == 1, (code, out, err)
    assert '"level":"ERROR","msg":"config"' in lines[0] and "KORVEL_EGRESS_HTTP2" in lines[0], lines[0]


def test_setting_switches_http2(certs, h2gateways, start_relay, token_file):
    """Unset and 0 change nothing (no h2 offered, HTTP/1.1 CONNECT); 1 makes
    the tunnel a stream, to the same gateway."""
    gw = h2gateways(None, certs.server_context())
    for value in (None, "0", "1"):
        relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert, KORVEL_EGRESS_HTTP2=value)
        s, _ = open_tunnel(relay, "echo.s:443")
        assert echoes(s, 4096)
        s.close()
        relay.stop()
    assert [(c.protocol, c.alpn_offered) for c in gw.conns] == [
        ("http/1.1", None), ("http/1.1", None), ("h2", ["h2", "http/1.1"])]
