"""Ready connections to the gateway (KORVEL_EGRESS_PRECONNECT): kept open
ahead of requests, with no byte of HTTP sent, taken by CONNECT and bodiless
requests, replaced when the gateway closes them, emptied when requests stop."""
import json
import socket
import ssl
import struct
import threading
import time

import pytest

from conftest import TOKEN
from harness import plain_error, recv_all, recv_until, run_once, write_file

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
GET = b"GET http://example.com/page HTTP/1.1\r\nHost: example.com\r\n\r\n"


def wait_until(predicate, timeout=10, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def reset(sock):
    """Closes with a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class Recorder:
    """What the gateway saw on every connection: when it came, what it
    carried, and whether the relay ended it first. Requests are answered
    (CONNECT with 200 and an echo, others with a short body); idle ones wait
    for the relay, unless the test tells them to go (how: "close", "reset"
    or "send")."""

    def __init__(self, first_request=None, every_request=None, idle_limit=None):
        self.lock = threading.Lock()
        self.conns = []
        self.kill = None  # how idle connections go, while set
        self.first_request = first_request  # how the first request is ended unanswered ("close" or "reset")
        self.every_request = every_request  # the same for every request
        self.idle_limit = idle_limit  # seconds after which the gateway closes an idle connection
        self.hold = None  # while set to an Event, requests are answered only once it is set
        self.requests = 0

    def __call__(self, conn):
        rec = {"at": time.time(), "conn": conn, "request": None, "ended_by_relay": None}
        with self.lock:
            self.conns.append(rec)
        conn.sock.settimeout(0.05)
        while True:
            try:
                chunk = conn.sock.recv(65536)
            except (socket.timeout, TimeoutError, ssl.SSLWantReadError):
                if conn.received:
                    continue
                if self.idle_limit and time.time() - rec["at"] >= self.idle_limit:
                    rec["ended_by_relay"] = False
                    return
                if self.kill:
                    rec["ended_by_relay"] = False
                    if self.kill == "reset":
                        reset(conn.sock)
                    elif self.kill == "send":
                        conn.send(b"HTTP/1.1 408 Request Timeout\r\n\r\n")
                    return
                continue
            except (ConnectionResetError, ssl.SSLError, OSError):
                rec["ended_at"] = time.time()
                rec["ended_by_relay"] = True
                return
            if not chunk:
                rec["ended_at"] = time.time()
                rec["ended_by_relay"] = True
                return
            conn.received += chunk
            if b"\r\n\r\n" in conn.received:
                break
        rec["request"] = bytes(conn.received)
        with self.lock:
            self.requests += 1
            first = self.requests == 1
        end = self.every_request or (self.first_request if first else None)
        if end:
            if end == "reset":
                reset(conn.sock)
            return
        hold = self.hold
        if hold:
            hold.wait(10)
        conn.sock.settimeout(10)
        if conn.received.startswith(b"CONNECT"):
            conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
            try:
                while True:
                    chunk = conn.sock.recv(65536)
                    if not chunk:
                        break
                    conn.send(chunk)
            except OSError:
                pass
        else:
            head, _, body = bytes(conn.received).partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            while len(body) < length:
                chunk = conn.sock.recv(65536)
                if not chunk:
                    break
                body += chunk
            rec["request"] = head + b"\r\n\r\n" + body
            conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    def count(self):
        with self.lock:
            return len(self.conns)

    def snapshot(self):
        with self.lock:
            return list(self.conns)

    def with_request(self):
        return [c for c in self.snapshot() if c["request"] is not None]


@pytest.fixture(params=["tcp", "tls"])
def gateway_kind(request):
    return request.param


@pytest.fixture
def pooled(gateway_kind, certs, gateways, start_relay, token_file):
    """pooled(recorder, count, **env) -> (gateway, relay) with count ready connections."""
    def make(recorder, count, **env):
        ctx = certs.server_context() if gateway_kind == "tls" else None
        gw = gateways(recorder, ctx)
        relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert,
                            KORVEL_EGRESS_PRECONNECT=str(count), **env)
        return gw, relay
    return make


def connect_through(relay, target="example.com:443"):
    s = relay.connect()
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    s.sendall(b"ping")
    assert recv_until(s, b"ping") == b"ping"
    return s


def warm_up(relay, recorder, count):
    """One request, which starts the pools, then every ready connection in
    place. Returns the ready connections."""
    connect_through(relay).close()
    wait_until(lambda: recorder.count() >= 1 + count, what=f"{count} ready connections")
    time.sleep(0.2)  # nothing more comes
    assert recorder.count() == 1 + count
    return idle(recorder)


def idle(recorder):
    """The connections that carry no request and are still open."""
    return [c for c in recorder.snapshot() if c["request"] is None and c["ended_by_relay"] is None]


def is_in(rec, recs):
    return any(rec is c for c in recs)


@pytest.mark.parametrize("setting", [None, "0", "4"])
def test_no_connection_before_a_request(setting, gateways, start_relay, token_file):
    rec = Recorder()
    gw = gateways(rec)
    env = {} if setting is None else {"KORVEL_EGRESS_PRECONNECT": setting}
    relay = start_relay(gw.url, token_file, **env)
    time.sleep(1.5)
    assert rec.count() == 0
    connect_through(relay).close()
    if setting in (None, "0"):
        time.sleep(1)
        assert rec.count() == 1
        assert rec.snapshot()[0]["request"].startswith(b"CONNECT example.com:443 ")
    else:
        wait_until(lambda: rec.count() == 5, what="four ready connections")


@pytest.mark.parametrize("request_bytes, reply", [
    (b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nping", ESTABLISHED + b"ping"),
    (GET, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"),
])
def test_request_takes_a_ready_connection_and_reads_the_token_then(request_bytes, reply, pooled, token_file):
    rec = Recorder()
    gw, relay = pooled(rec, 2)
    ready = warm_up(relay, rec, 2)
    assert len(ready) == 2 and not any(c["conn"].received for c in ready)
    # The token changes after the connections were made: the request carries the new one.
    write_file(token_file.rsplit("/", 1)[0], "token", "tok-rotated-7c1\n")
    s = relay.connect()
    s.sendall(request_bytes)
    got = recv_until(s, reply[-4:], timeout=10)
    s.close()
    assert got == reply
    wait_until(lambda: len(rec.with_request()) == 2, what="the request at the gateway")
    taken = [c for c in rec.with_request() if is_in(c, ready)]
    assert len(taken) == 1, "the request went out on a new connection"
    taken = taken[0]
    assert b"Proxy-Authorization: Bearer tok-rotated-7c1\r\n" in taken["request"]
    assert TOKEN.encode() not in taken["request"]
    # The one taken is replaced.
    wait_until(lambda: rec.count() == 4, what="a replacement")


def test_oldest_ready_connection_goes_first(pooled):
    """Two requests one after the other, each after the one taken before it
    was replaced: both go out on connections from the first fill, never on
    the replacement dialled last. The relay runs one event loop, which holds
    all four."""
    rec = Recorder()
    gw, relay = pooled(rec, 4, KORVEL_EGRESS_THREADS="1")
    ready = warm_up(relay, rec, 4)
    warm = rec.with_request()
    connect_through(relay).close()
    wait_until(lambda: rec.count() == 6, what="a replacement")
    time.sleep(0.2)  # the replacement's handshake long done
    connect_through(relay).close()
    wait_until(lambda: len(rec.with_request()) == 3, what="the second request at the gateway")
    taken = [c for c in rec.with_request() if not is_in(c, warm)]
    assert len(taken) == 2
    assert all(is_in(c, ready) for c in taken), "a request took the newest connection"


def test_refill_waits_for_the_requests_on_their_way(pooled):
    """A taken connection is not replaced while a request of its loop is
    still on its way to the gateway (the relay's one loop here): the
    replacement follows once the tunnel is open, or after about a second
    when the gateway never answers."""
    rec = Recorder()
    gw, relay = pooled(rec, 2, KORVEL_EGRESS_THREADS="1")
    warm_up(relay, rec, 2)
    answer = rec.hold = threading.Event()
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
    wait_until(lambda: len(rec.with_request()) == 2, what="the request at the gateway")
    time.sleep(0.5)
    assert rec.count() == 3, "a replacement went out beside the request"
    answer.set()
    assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    wait_until(lambda: rec.count() == 4, what="the replacement once the tunnel is open")

    never = rec.hold = threading.Event()
    try:
        t = relay.connect()
        t.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
        wait_until(lambda: len(rec.with_request()) == 3, what="the unanswered request at the gateway")
        asked = time.time()
        wait_until(lambda: rec.count() == 5, what="the replacement beside an unanswered request")
        assert 0.5 <= time.time() - asked <= 5
    finally:
        never.set()
    s.close()
    t.close()


def test_request_with_body_dials(gateways, start_relay, token_file):
    rec = Recorder()
    gw = gateways(rec)
    relay = start_relay(gw.url, token_file, KORVEL_EGRESS_PRECONNECT="2")
    ready = warm_up(relay, rec, 2)
    got = recv_all_of(relay, b"POST http://example.com/form HTTP/1.1\r\nHost: example.com\r\n"
                             b"Content-Length: 5\r\n\r\nhello")
    assert got.endswith(b"\r\n\r\nok")
    assert rec.count() == 4
    assert all(c["request"] is None for c in ready)
    posted = [c for c in rec.with_request() if c["request"].startswith(b"POST")]
    assert len(posted) == 1 and posted[0]["request"].endswith(b"\r\n\r\nhello")


def recv_all_of(relay, raw):
    s = relay.connect()
    try:
        s.sendall(raw)
        return recv_all(s)
    finally:
        s.close()


@pytest.mark.parametrize("how", ["close", "reset", "send"])
def test_ready_connection_the_gateway_ends_is_replaced(how, pooled):
    rec = Recorder()
    gw, relay = pooled(rec, 2)
    ready = warm_up(relay, rec, 2)
    time.sleep(1.1)  # old enough for a close not to count as a failed dial
    rec.kill = how
    wait_until(lambda: all(c["ended_by_relay"] is False for c in ready), what="the ends")
    if how == "send":
        # Anything the gateway sends on a ready connection is a failure,
        # whatever its age: the replacement waits for the backoff.
        rec.kill = None
        ended = time.time()
        wait_until(lambda: rec.count() >= 4, timeout=4, what="a replacement")
        assert time.time() - ended >= 0.8, "replaced without a backoff"
    else:
        # Replaced at once, not after a backoff.
        wait_until(lambda: rec.count() >= 5, timeout=3, what="replacements")
    rec.kill = None
    # The replacements the gateway ended young count as failed dials: the
    # pool is whole again after its backoff.
    wait_until(lambda: len(idle(rec)) == 2, timeout=8, what="a whole pool")
    time.sleep(0.2)
    now_ready = idle(rec)
    connect_through(relay).close()
    taken = rec.with_request()[-1]
    assert is_in(taken, now_ready), "no ready connection was taken"
    assert taken["request"].startswith(b"CONNECT example.com:443 ")
    assert not [r for r in relay.records() if r.get("level") != "INFO"]


@pytest.mark.parametrize("how", ["close", "reset"])
@pytest.mark.parametrize("request_bytes, reply", [
    (b"CONNECT example.com:443 HTTP/1.1\r\n\r\nping", ESTABLISHED + b"ping"),
    (GET, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"),
])
def test_connection_closed_as_it_is_taken_is_retried_once(how, request_bytes, reply, pooled):
    rec = Recorder()
    gw, relay = pooled(rec, 2)
    ready = warm_up(relay, rec, 2)
    warm = rec.with_request()
    # The gateway ends the next connection a request arrives on without a byte
    # of reply, as one that reached its idle limit just then would.
    rec.requests = 0
    rec.first_request = how
    s = relay.connect()
    s.sendall(request_bytes)
    got = recv_until(s, reply[-4:], timeout=10)
    s.close()
    assert got == reply
    asked = [c for c in rec.with_request() if not is_in(c, warm)]
    assert len(asked) == 2
    assert is_in(asked[0], ready) and not is_in(asked[1], ready)
    assert asked[1]["request"] == asked[0]["request"]
    assert not [r for r in relay.records() if r.get("level") != "INFO"]


def test_only_one_retry(pooled):
    rec = Recorder(every_request="close")
    gw, relay = pooled(rec, 2)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s) == plain_error(502, "Bad Gateway", "gateway egress proxy: bad response\n")
    s.close()
    wait_until(lambda: rec.count() >= 3, what="the pools")
    time.sleep(0.2)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s) == plain_error(502, "Bad Gateway", "gateway egress proxy: bad response\n")
    s.close()
    time.sleep(0.5)
    # The first request's one dial, then a ready connection and one retry.
    assert len(rec.with_request()) == 3


def test_pool_empties_without_requests(pooled):
    rec = Recorder()
    gw, relay = pooled(rec, 2, KORVEL_TEST_PRECONNECT_IDLE_MS="1500")
    ready = warm_up(relay, rec, 2)
    wait_until(lambda: all(c["ended_by_relay"] for c in ready), timeout=5, what="an empty pool")
    time.sleep(2)
    assert rec.count() == 3
    # The next request starts it again.
    connect_through(relay).close()
    wait_until(lambda: rec.count() == 6, what="a new pool")


def test_old_ready_connections_are_replaced(pooled):
    rec = Recorder()
    gw, relay = pooled(rec, 2, KORVEL_TEST_PRECONNECT_AGE_MS="800")
    first = warm_up(relay, rec, 2)
    wait_until(lambda: all(c["ended_by_relay"] for c in first), timeout=3, what="the old ones closed")
    wait_until(lambda: rec.count() >= 5, timeout=3, what="replacements")
    ended = [c for c in rec.snapshot()[1:] if c["ended_by_relay"] is not None]
    assert all(c["ended_by_relay"] for c in ended)



def test_old_ready_connection_goes_once_its_replacement_is_ready(pooled):
    """With a maximum age of 4 s, the replacement is made a quarter before
    (at 3 s), and the old one closed as soon as that is ready, instead of
    at 4 s with none ready meanwhile."""
    rec = Recorder()
    gw, relay = pooled(rec, 2, KORVEL_TEST_PRECONNECT_AGE_MS="4000")
    first = warm_up(relay, rec, 2)
    wait_until(lambda: all(c["ended_by_relay"] for c in first), timeout=8, what="the old ones closed")
    lives = [c["ended_at"] - c["at"] for c in first]
    # Before the age of 4 s, by which an old one would go in any case. How
    # long the replacement's dial takes depends on the machine's load, so
    # there is no tighter bound; nor can the gateway tell from its own clock
    # whether the relay held the old one until its replacement was ready,
    # since its handler may see the new connection late under load.
    assert all(2.7 < life < 3.95 for life in lives), lives
    # The replacements are connected by then, though the gateway's handlers
    # may list them a moment later.
    wait_until(lambda: len(idle(rec)) == 2, timeout=5, what="two ready replacements")


def test_age_adapts_below_the_gateway_idle_limit(gateways, start_relay, token_file):
    """A gateway that closes idle connections after 1.5 s: after it has done
    so twice, the relay closes its ready connections first."""
    rec = Recorder(idle_limit=1.5)
    gw = gateways(rec)
    relay = start_relay(gw.url, token_file, KORVEL_EGRESS_PRECONNECT="1")
    connect_through(relay).close()
    wait_until(lambda: len(idle(rec)) == 1, what="the ready connection")
    first = idle(rec)[0]
    time.sleep(6.5)
    assert first["ended_by_relay"] is False
    second = [c for c in rec.snapshot() if c["at"] > first["at"] + 1.0][0]
    assert second["ended_by_relay"] is False
    later = [c for c in rec.snapshot() if c["at"] > second["at"] + 1.0]
    assert later, "the relay made no new ready connection"
    ended = [c for c in later if c["ended_by_relay"] is not None]
    assert ended and all(c["ended_by_relay"] for c in ended), [c["ended_by_relay"] for c in later]
    # Not a churn: about one connection per second and a bit.
    assert len(rec.snapshot()) <= 2 + 6


def test_refill_backs_off_against_a_failing_gateway(certs, start_relay, token_file):
    """The gateway's certificate does not verify: every dial fails after the
    TCP connect, which the gateway counts."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    times = []
    ctx = certs.server_context("untrusted")

    def accept():
        while True:
            try:
                s, _ = listener.accept()
            except OSError:
                return
            times.append(time.time())
            try:
                s.settimeout(2)
                ctx.wrap_socket(s, server_side=True).close()
            except (OSError, ssl.SSLError):
                s.close()

    threading.Thread(target=accept, daemon=True).start()
    try:
        relay = start_relay(f"https://127.0.0.1:{port}", token_file, ca_file=certs.ca_cert,
                            KORVEL_EGRESS_PRECONNECT="1")
        s = relay.connect()
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        assert recv_all(s).startswith(b"HTTP/1.1 502 ")
        s.close()
        time.sleep(6.5)
        # The request's dial and the pool's at once, then the pool's after 1 s, 2 s (4 s more is past the end).
        assert 3 <= len(times) <= 5, [round(t - times[0], 2) for t in times]
        gaps = [b - a for a, b in zip(times[1:], times[2:])]
        assert all(g > 0.8 for g in gaps) and gaps[-1] > 1.6, gaps
        # One line: the request's own.
        warnings = [r for r in relay.records() if r.get("level") != "INFO"]
        assert [w["msg"] for w in warnings] == ["gateway unreachable"]
    finally:
        listener.close()


@pytest.mark.parametrize("value", ["-1", "65", "abc", "1.5", " 3", "3 ", "+3", "0x10", "99999999999", "٣"])
def test_bad_values(value, tmp_path):
    token = write_file(str(tmp_path), "token", "t\n")
    code, out, err = run_once([], {"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9", "KORVEL_TOKEN_FILE": token,
                                   "KORVEL_EGRESS_PRECONNECT": value})
    assert code == 2 and out == b""
    lines = err.decode().splitlines()
    assert len(lines) == 1
    rec = json.loads(lines[0])
    assert (rec["level"], rec["msg"]) == ("ERROR", "config")
    assert rec["err"].startswith("KORVEL_EGRESS_PRECONNECT: invalid count of ready connections \"")


@pytest.mark.parametrize("value", ["", "0", "007", "64"])
def test_good_values(value, gateways, start_relay, token_file):
    gw = gateways(Recorder())
    relay = start_relay(gw.url, token_file, KORVEL_EGRESS_PRECONNECT=value)
    connect_through(relay).close()
    assert relay.proc.poll() is None


@pytest.mark.parametrize("speech", ["408", "one byte"])
def test_gateway_that_speaks_on_every_connection_costs_a_dial_per_backoff(speech, pooled):
    """A gateway that answers every new connection at once, before any
    request: a 408 head and a close (as HAProxy answers idle connections),
    or one byte on a connection it then holds. Each such connection is a
    failure for the backoff, so after the first seconds the 64 ready
    connections cost a few dials, not thousands a second. The relay runs
    two loops, each of which backs off on its own."""
    accepted = []
    lock = threading.Lock()

    def gateway(conn):
        with lock:
            accepted.append(time.time())
        if speech == "408":
            conn.send(b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
            return
        conn.send(b"x")
        try:
            conn.read_to_end(timeout=20)  # held until the relay lets it go
        except OSError:
            pass

    gw, relay = pooled(gateway, 64, KORVEL_EGRESS_THREADS="2")
    started = time.time()
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
    time.sleep(0.3)
    s.close()
    time.sleep(6.5 - (time.time() - started))
    with lock:
        times = list(accepted)
    window = [t for t in times if 2.5 <= t - started < 6.5]
    # Two loops, each one dial per backoff (1 s, 2 s, 4 s: about 3 s and 7 s
    # into the run): a handful in these 4 s.
    assert len(window) <= 12, f"{len(window)} dials in 4 s, {len(times)} in all"
    assert relay.proc.poll() is None
    assert not [r for r in relay.records() if r.get("level") != "INFO"]
