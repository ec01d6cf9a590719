"""Tunnels as HTTP/2 streams through real gateways: nghttpx and HAProxy.

Each test runs against both front proxies, on their TLS port (h2 by ALPN) and
on their cleartext one (h2 with prior knowledge), with the relay's
KORVEL_EGRESS_HTTP2=1 and, unless the test says otherwise, one event loop: the
front proxy's log then shows every stream of the test on one connection. The
scripted backend behind the front proxies sees each tunnel as the front proxy
passed it on, so what it records is what the relay sent, through the h2 hop.
"""

import collections
import hashlib
import os
import socket
import threading
import time

import pytest

import h2gateways
from h2gateways import read_to_end, unique
from harness import duplex, plain_error, recv_until

TOKEN = "tok-h2-" + os.urandom(8).hex()
ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
MIB = 1024 * 1024


@pytest.fixture(scope="module")
def h2(workdir):
    st = h2gateways.start(workdir / "h2gateways")
    yield st
    st.stop()


@pytest.fixture(params=h2gateways.GATEWAYS)
def gw(request, h2):
    return h2.gateway(request.param)


@pytest.fixture
def token_file(tmp_path):
    p = tmp_path / "token"
    p.write_text(TOKEN + "\n")
    return p


@pytest.fixture
def relay_for(h2, token_file):
    """relay_for(gw, allowed=(), http2=True, threads=1) -> a listening relay in front of gw."""
    started = []

    def start(gw, allowed=(), **kw):
        r = h2gateways.start_relay(gw, h2, token_file, **kw)
        started.append((r, allowed))
        return r

    yield start
    for r, allowed in started:
        alive = r.proc.poll() is None
        r.stop()
        assert alive, f"the relay died:\n{r.raw_stderr()}"
        assert TOKEN not in r.raw_stderr()
        # Nothing went wrong on any of the relay's connections, but what the
        # test brought about (allowed: messages).
        bad = [x for x in r.records() if x.get("level") not in ("INFO", "DEBUG") and x.get("msg") not in allowed]
        assert not bad, bad


def connect(relay, target, extra=b""):
    s = relay.connect(timeout=30)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode() + extra)
    return s


def assert_sent_upstream(t, target):
    """The CONNECT as it reached the backend: the relay's token and name, and
    nothing of the client's own fields."""
    assert t.request_line == f"CONNECT {target} HTTP/1.1"
    assert t.header("Proxy-Authorization") == [f"Bearer {TOKEN}"], t.headers
    assert t.header("User-Agent") == ["korvel-egress-relay"], t.headers
    # Host is the front proxy's own (HAProxy drops a :443 from it).
    names = {k.lower() for k, _ in t.headers}
    assert not names - {"host", "proxy-authorization", "user-agent"}, t.headers


def assert_one_h2_connection(gw, mark, streams, loops=1):
    """The front proxy saw the test's `streams` CONNECTs, all over HTTP/2, on
    at most one connection per event loop of the relay (`loops`)."""
    entries = gw.entries_since(mark, streams)
    assert len(entries) == streams, entries
    assert {e.protocol for e in entries} == {"HTTP/2"}, entries
    assert {e.method for e in entries} == {"CONNECT"}, entries
    ports = {e.client_port for e in entries}
    assert 1 <= len(ports) <= loops, f"{len(ports)} connections for {loops} loop(s): {sorted(ports)}"


def hello_exchange(relay, backend):
    """A tunnel to the backend's hello script, whose client sends its first
    bytes right behind its CONNECT head, with fields of its own that must not
    reach the gateway; the backend answers with bytes right behind its 200."""
    bmark = backend.mark()
    target = unique("hello")
    s = relay.connect()
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\nUser-Agent: curl/8\r\n"
              "Proxy-Authorization: Basic Zm9vOmJhcg==\r\nX-Secret: 1\r\n\r\nclient-hello".encode())
    assert recv_until(s, b"server-hello") == ESTABLISHED + b"server-hello"
    s.sendall(b"|more")
    assert recv_until(s, b"|bye") == b"|bye"
    s.close()
    t = backend.wait_tunnel(target, bmark)
    assert t.done.wait(10)
    assert t.results["complete"], t.payload()
    assert_sent_upstream(t, target)
    assert t.payload() == b"client-hello|more"


def test_connect_head_and_early_bytes(gw, h2, relay_for):
    """The client's first bytes ride right behind its CONNECT head; the
    backend's right behind its 200. Both arrive, in order, and the backend
    sees the relay's CONNECT with the token, none of the client's fields."""
    relay = relay_for(gw)
    mark = gw.mark()
    hello_exchange(relay, h2.backend)
    assert_one_h2_connection(gw, mark, 1)


@pytest.mark.parametrize("request_line, target", [
    ("CONNECT [::1]:8443 HTTP/1.1\r\n", "[::1]:8443"),
    ("CONNECT user:pw@example.com:8443/path?q=1 HTTP/1.1\r\nHost: x\r\n", "example.com:8443"),
    ("CONNECT /path HTTP/1.1\r\nHost: from-host.example:443\r\n", "from-host.example:443"),
], ids=["ipv6", "userinfo-and-path", "from-host"])
def test_target_reaches_the_backend_as_the_relay_names_it(request_line, target, gw, h2, relay_for):
    """The stream's :authority is the host and port the relay makes of the
    client's CONNECT, as over HTTP/1.1: the front proxy's CONNECT names it."""
    relay = relay_for(gw)
    mark, bmark = gw.mark(), h2.backend.mark()
    s = relay.connect()
    s.sendall(request_line.encode() + b"\r\nping\n")
    assert recv_until(s, b"ping\n") == ESTABLISHED + b"ping\n"
    s.sendall(b"bye\n")
    assert read_to_end(s) == (b"", "eof")
    s.close()
    t = h2.backend.wait_tunnel(target, bmark)
    assert_sent_upstream(t, target)
    assert_one_h2_connection(gw, mark, 1)


@pytest.mark.parametrize("status, reason, size", [
    (403, "Forbidden", 0),
    (407, "Proxy Authentication Required", 12),
    (403, "Forbidden", 6000),
])
def test_refusal_then_the_session_goes_on(status, reason, size, gw, h2, relay_for):
    """A refusal reaches the client as over HTTP/1.1: its status, the relay's
    framing and at most 4096 bytes of its body. The session outlives it: the
    next tunnel runs on the same connection."""
    relay = relay_for(gw)
    mark, bmark = gw.mark(), h2.backend.mark()
    target = unique(f"refuse-{status}-{size}")
    s = connect(relay, target)
    got, how = read_to_end(s, timeout=10)
    s.close()
    assert got == plain_error(status, reason, h2gateways.refusal_body(size)[:4096])
    assert how == "eof"
    assert_sent_upstream(h2.backend.wait_tunnel(target, bmark), target)

    target = unique("line")
    s = connect(relay, target, b"after-refusal\n")
    assert recv_until(s, b"after-refusal\n") == ESTABLISHED + b"after-refusal\n"
    s.sendall(b"bye\n")
    assert read_to_end(s) == (b"", "eof")
    s.close()
    assert_one_h2_connection(gw, mark, 2)


def test_client_half_close(gw, h2, relay_for):
    """The client ends its data and goes on reading: what the backend sends
    afterwards still arrives, and then the end of the tunnel."""
    relay = relay_for(gw)
    mark, bmark = gw.mark(), h2.backend.mark()
    target = unique("uphalf")
    s = connect(relay, target)
    assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    s.sendall(b"upload-then-eof")
    s.shutdown(socket.SHUT_WR)
    assert read_to_end(s) == (b"late-data;" * 3, "eof")
    s.close()
    t = h2.backend.wait_tunnel(target, bmark)
    assert t.done.wait(10)
    assert t.results["upload"] == b"upload-then-eof"
    if gw.forwards_client_end:
        # The relay's END_STREAM, as the front proxy passed it on.
        assert t.results["client ended"], t.results
    assert_one_h2_connection(gw, mark, 1)


def test_gateway_half_close(gw, h2, relay_for):
    """The backend ends its data: the client reads everything, then the end
    of data, not a reset. Where the front proxy keeps the stream open for the
    client's direction (HAProxy), the client's bytes sent after that still
    reach the backend, followed by the end of its data."""
    relay = relay_for(gw)
    mark, bmark = gw.mark(), h2.backend.mark()
    target = unique("downhalf")
    s = connect(relay, target)
    assert read_to_end(s) == (ESTABLISHED + b"download-done", "eof")
    t = h2.backend.wait_tunnel(target, bmark)
    if not gw.resets_after_end:
        s.sendall(b"after-gateway-eof")
        s.shutdown(socket.SHUT_WR)
        assert t.done.wait(10)
        assert t.results == {"client ended": True, "after": b"after-gateway-eof"}, t.results
    s.close()
    assert t.done.wait(10)
    assert_one_h2_connection(gw, mark, 1)


def test_bulk_both_ways_at_once(gw, h2, relay_for):
    """Four tunnels each move 8 MiB up and 8 MiB down at the same time; every
    byte arrives, by SHA-256, within a bounded time."""
    size, count = 8 * MIB, 4
    relay = relay_for(gw)
    mark, bmark = gw.mark(), h2.backend.mark()
    targets = [unique(f"duplex-{size}") for _ in range(count)]
    outcomes, errors = {}, {}

    def client(target):
        try:
            s = connect(relay, target)
            first = recv_until(s, b"\r\n\r\n", timeout=30)
            assert first.startswith(ESTABLISHED), first[:200]
            data = os.urandom(size)
            got = hashlib.sha256(first[len(ESTABLISHED):])
            n = len(first) - len(ESTABLISHED)
            n += duplex(s, data, size - n, got, timeout=90)
            rest, how = read_to_end(s, timeout=30)
            s.close()
            outcomes[target] = (hashlib.sha256(data).hexdigest(), got.hexdigest(), n, rest, how)
        except Exception as e:  # noqa: BLE001 (recorded for the assertion below)
            errors[target] = repr(e)

    started = time.monotonic()
    threads = [threading.Thread(target=client, args=(t,)) for t in targets]
    for th in threads:
        th.start()
    for th in threads:
        th.join(150)
    took = time.monotonic() - started
    assert len(outcomes) == count, f"{count - len(outcomes)} tunnels failed: {errors}"
    for target in targets:
        t = h2.backend.wait_tunnel(target, bmark)
        assert t.done.wait(30)
        sent_up, got_down, n, rest, how = outcomes[target]
        assert (n, rest, how) == (size, b"", "eof")
        assert t.results["count"] == size
        assert t.results["received"] == sent_up
        assert got_down == t.results["sent"]
    assert took < 120, f"{count} x {size} bytes each way took {took:.1f} s"
    assert_one_h2_connection(gw, mark, count)


@pytest.mark.parametrize("direction", ["download", "upload"])
def test_one_way_bulk_then_the_end(direction, gw, h2, relay_for):
    """16 MiB one way, then the sender ends at once. Download: the client
    holds off reading for a while, so that the relay still holds bytes for it
    when the backend's end arrives; every one of them still reaches it, then
    the end of data. Upload: the client ends its data right after its last
    byte; the backend gets them all."""
    size = 16 * MIB
    relay = relay_for(gw)
    mark, bmark = gw.mark(), h2.backend.mark()
    target = unique(f"{direction}-{size}")
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.settimeout(30)
    s.connect(("127.0.0.1", relay.port))
    s.sendall(f"CONNECT {target} HTTP/1.1\r\n\r\n".encode())
    if direction == "download":
        time.sleep(1.5)
        got, how = read_to_end(s, timeout=60)
        assert got.startswith(ESTABLISHED), got[:100]
        body = got[len(ESTABLISHED):]
        t = h2.backend.wait_tunnel(target, bmark)
        assert (len(body), how) == (size, "eof")
        assert hashlib.sha256(body).hexdigest() == t.results["sent"]
    else:
        assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
        data = os.urandom(size)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        got, how = read_to_end(s, timeout=60)
        t = h2.backend.wait_tunnel(target, bmark)
        assert (got, how) == (hashlib.sha256(data).hexdigest().encode(), "eof")
        assert t.results["count"] == size
    s.close()
    assert_one_h2_connection(gw, mark, 1)


def tunnels_at_once(relay, backend, count):
    """count tunnels open together (the backend holds each until all are
    open), each echoing its own line; asserts that every one worked and that
    all were open at once, within a bounded time."""
    bmark = backend.mark()
    backend.reset_peak()
    all_open = threading.Barrier(count + 1)
    results, targets = {}, [unique("line") for _ in range(count)]

    def client(i):
        line = f"{i}:{os.urandom(16).hex()}\n".encode()
        try:
            s = connect(relay, targets[i], line)
            try:
                got = recv_until(s, line, timeout=60)
                all_open.wait(60)
                s.sendall(b"bye\n")
                results[i] = (got == ESTABLISHED + line, read_to_end(s, timeout=30))
            finally:
                s.close()
        except Exception as e:  # noqa: BLE001 (recorded for the assertion below)
            results[i] = (False, repr(e))
            all_open.abort()

    started = time.monotonic()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for th in threads:
        th.start()
    try:
        all_open.wait(90)
    except threading.BrokenBarrierError:
        pass  # a client failed; its record says how
    peak = backend.open_max
    for th in threads:
        th.join(60)
    took = time.monotonic() - started
    failed = {i: r for i, r in results.items() if r != (True, (b"", "eof"))}
    # The first to fail first; the others then gave up at the barrier.
    first = [(i, r) for i, r in failed.items() if "BrokenBarrier" not in str(r)]
    assert len(results) == count and not failed, f"{len(failed)} failed, e.g. {(first or list(failed.items()))[:3]}"
    assert peak >= count, f"only {peak} tunnels were open at once"
    assert took < 60, f"{count} tunnels took {took:.1f} s"
    for target in targets:
        assert_sent_upstream(backend.wait_tunnel(target, bmark), target)


@pytest.mark.parametrize("loops", [1, 2])
def test_200_tunnels_at_once(loops, gw, h2, relay_for):
    """200 tunnels at once go on one gateway connection per event loop."""
    relay = relay_for(gw, threads=loops)
    mark = gw.mark()
    tunnels_at_once(relay, h2.backend, 200)
    assert_one_h2_connection(gw, mark, 200, loops=loops)


@pytest.mark.parametrize("front", ["tls", "h2c"])
def test_second_session_beyond_the_gateways_stream_limit(front, h2, relay_for):
    """A gateway that takes 100 streams per connection (nghttpx's default):
    150 tunnels at once on one event loop go on two connections, and every
    one of them works."""
    count = h2gateways.LIMITED_STREAMS * 3 // 2
    gw = h2.gateway(f"nghttpx_limited-{front}")
    relay = relay_for(gw)
    mark = gw.mark()
    tunnels_at_once(relay, h2.backend, count)
    entries = gw.entries_since(mark, count)
    assert len(entries) == count and {e.protocol for e in entries} == {"HTTP/2"}, entries
    per_connection = sorted(collections.Counter(e.client_port for e in entries).values())
    assert per_connection == [count - h2gateways.LIMITED_STREAMS, h2gateways.LIMITED_STREAMS], per_connection


@pytest.mark.parametrize("front", ["tls", "h2c"])
def test_gateway_goaway_after_its_quota_of_streams(front, h2, relay_for, tmp_path):
    """An nghttpx that sends GOAWAY once a connection has carried 10 streams
    (and lets a few more through): 80 tunnels, 8 at a time, all work, on new
    sessions as the old ones go away."""
    quota, batch, count = 10, 8, 80
    proxy = h2.own_proxy("nghttpx", tmp_path / "nghttpx", extra=(f"--frontend-max-requests={quota}",))
    try:
        gw = h2.gateway(f"nghttpx-{front}", proxy)
        relay = relay_for(gw)
        for _ in range(count // batch):
            tunnels_at_once(relay, h2.backend, batch)
        entries = gw.entries_since(0, count)
        assert len(entries) == count and {e.protocol for e in entries} == {"HTTP/2"}, entries
        per_connection = collections.Counter(e.client_port for e in entries).values()
        assert len(per_connection) >= count // (2 * quota), sorted(per_connection)
    finally:
        proxy.stop()


KILL_ROUNDS = 40


@pytest.mark.parametrize("name", h2gateways.GATEWAYS)
def test_gateway_killed_then_back(name, h2, relay_for, tmp_path):
    """The gateway process dies under live tunnels and one waiting for its
    200, and comes back on the same port; many times over, since what the
    relay meets as the process goes (its dial refused, or connected and reset
    at once) varies. Each time the open tunnels' clients are reset, the
    waiting one gets a 502, and the next tunnel works on a new session."""
    kind = name.partition("-")[0]
    proxy = h2.own_proxy(kind, tmp_path / kind)
    try:
        gw = h2.gateway(name, proxy)
        # The waiting tunnel's request may go once more, and find the gateway gone.
        relay = relay_for(gw, allowed=("gateway unreachable",))
        for round_ in range(KILL_ROUNDS):
            bmark = h2.backend.mark()
            live = []
            for i in range(5):
                line = f"{round_}.{i}\n".encode()
                s = connect(relay, unique("line"), line)
                assert recv_until(s, line) == ESTABLISHED + line
                live.append(s)
            waiting_target = unique("silent")
            waiting = connect(relay, waiting_target)
            h2.backend.wait_tunnel(waiting_target, bmark)
            proxy.kill()
            ends = [read_to_end(s, timeout=10) for s in live]
            answer, how = read_to_end(waiting, timeout=20)
            for s in (*live, waiting):
                s.close()
            assert ends == [(b"", "reset")] * len(live), f"round {round_}: {ends}"
            assert answer.startswith(b"HTTP/1.1 502 Bad Gateway\r\n") and how == "eof", \
                f"round {round_}: the tunnel waiting for its 200 got {answer!r} ({how})"
            proxy.restart()
            mark = gw.mark()
            s = connect(relay, unique("line"), b"back\n")
            assert recv_until(s, b"back\n") == ESTABLISHED + b"back\n", f"round {round_}"
            s.sendall(b"bye\n")
            assert read_to_end(s) == (b"", "eof")
            s.close()
            assert_one_h2_connection(gw, mark, 1)
    finally:
        proxy.stop()


@pytest.mark.parametrize("name", ["nghttpx-tls", "haproxy-tls"])
def test_setting_off_speaks_http1_to_the_same_gateway(name, h2, relay_for):
    """Without KORVEL_EGRESS_HTTP2, the same front proxies get one HTTP/1.1
    CONNECT per TLS connection, as before, with the same results."""
    gw = h2.gateway(name)
    relay = relay_for(gw, http2=False)
    mark = gw.mark()
    hello_exchange(relay, h2.backend)

    refused = unique("refuse-407-12")
    s = connect(relay, refused)
    got, _ = read_to_end(s, timeout=10)
    s.close()
    assert got == plain_error(407, "Proxy Authentication Required", h2gateways.refusal_body(12))

    entries = gw.entries_since(mark, 2)
    assert [e.protocol for e in entries] == ["HTTP/1.1", "HTTP/1.1"], entries
    assert len({e.client_port for e in entries}) == 2, entries
