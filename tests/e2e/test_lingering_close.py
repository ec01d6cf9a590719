"""How the relay closes a connection after an error response of its own:
the answer, then the end of data, while what the client still sends is read
and dropped for a bounded time and amount, so that the client reads the
answer before any reset."""
import os
import select
import socket
import threading
import time

import pytest

from harness import free_port, plain_error

ORIGIN_FORM = plain_error(400, "Bad Request", "korvel-egress-relay is a proxy: origin-form requests are refused\n")
TOKEN_UNAVAILABLE = plain_error(502, "Bad Gateway", "session token unavailable\n")
UNREACHABLE = plain_error(502, "Bad Gateway", "gateway egress proxy unreachable\n")
REFUSED = plain_error(407, "Proxy Authentication Required", "no\n")
BODY = 8 << 20
PIECE = bytes(range(256)) * 256  # 64 KiB


def answer_length(got):
    """The length of the whole answer once its head is in, else None."""
    head, sep, _ = bytes(got).partition(b"\r\n\r\n")
    if not sep:
        return None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length":
            return len(head) + 4 + int(value)
    return len(head) + 4


def upload(port, head, size=BODY, keep_sending=False, piece=PIECE, pause=0.0, timeout=10):
    """Sends head and a body of size bytes, piece by piece (pause seconds
    apart, or as fast as the relay takes them), reading all the while and
    before each send, as curl does with an upload. Stops sending once the
    whole answer is in, unless keep_sending, in which case it sends on until
    the relay closes. Returns (what was read, how reading ended: "end" for
    the end of data, "reset" for a reset on reading or on sending before it,
    None at the timeout; the seconds after which a send failed, or None; and
    the bytes sent)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setblocking(False)
    started = time.time()
    pending, left = head, size
    got, how, send_failed, next_send, sent = bytearray(), None, None, started, 0
    try:
        while time.time() < started + timeout:
            length = answer_length(got)
            answered = length is not None and len(got) >= length
            sending = send_failed is None and bool(pending or left) and (keep_sending or not answered)
            if how is not None and not sending:
                break
            wait = max(0.0, next_send - time.time()) if sending else 0.2
            r, w, _ = select.select([s] if how is None else [], [s] if sending else [], [], min(wait, 0.2))
            if r:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    how = "reset"
                    continue
                if chunk:
                    got += chunk
                else:
                    how = "end"
                continue  # the answer may be whole now: look before sending more
            if w and time.time() >= next_send:
                if not pending:
                    pending = piece[:min(len(piece), left)]
                    left -= len(pending)
                try:
                    n = s.send(pending)
                    pending, sent = pending[n:], sent + n
                except (BrokenPipeError, ConnectionResetError):
                    send_failed = time.time() - started
                    # The error is taken: a read now would only see an end.
                    how = how or "reset"
                next_send = time.time() + pause
        return bytes(got), how, send_failed, sent
    finally:
        s.close()


@pytest.fixture
def answering(gateways, start_relay, tmpdir_path, token_file):
    """answering(case) -> (relay, request head, the answer): a relay set up
    so that the request draws one error response of the relay's own (or,
    for "refusal", the gateway's refusal of a tunnel) before its body is read."""
    def make(case):
        if case == "origin-form":
            relay = start_relay("http://127.0.0.1:9", token_file)
            return relay, b"PUT /upload HTTP/1.1\r\nHost: example.com\r\nContent-Length: %d\r\n\r\n" % BODY, ORIGIN_FORM
        head = b"PUT http://example.com/upload HTTP/1.1\r\nHost: example.com\r\nContent-Length: %d\r\n\r\n" % BODY
        if case == "token unavailable":
            return start_relay("http://127.0.0.1:9", os.path.join(tmpdir_path, "missing")), head, TOKEN_UNAVAILABLE
        if case == "gateway unreachable":
            return start_relay(f"http://127.0.0.1:{free_port()}", token_file), head, UNREACHABLE

        def refuse(conn):
            conn.read_until(b"\r\n\r\n")
            conn.send(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nno\n")
            conn.read_to_end(timeout=10)
            conn.ended_at = time.time()

        gw = gateways(refuse)
        relay = start_relay(gw.url, token_file)
        relay.gateway = gw
        # A client that streams its bytes behind the CONNECT without waiting.
        return relay, b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", REFUSED
    return make


@pytest.mark.parametrize("case", ["origin-form", "token unavailable", "gateway unreachable", "refusal"])
def test_answer_reaches_a_client_that_is_still_sending(case, answering):
    """An 8 MiB body behind the request: the answer, then the end of data,
    20 times out of 20, rather than a reset that may overtake the answer."""
    relay, head, answer = answering(case)
    upload(relay.port, head, size=0)  # whatever the first connection sets up stays
    time.sleep(0.2)
    baseline = relay.fd_count()
    outcomes = [upload(relay.port, head)[:2] for _ in range(20)]
    assert all(o == (answer, "end") for o in outcomes), [(o[0][:12], o[1]) for o in outcomes if o != (answer, "end")]
    # Each of those may have sent the relay more than the 1 MiB it reads:
    # the relay then lets the rest wait unread until its 2 s are up.
    assert fds_back_to(relay, baseline, within=3.5)
    # A client that closes once it has read the answer, and sent no more
    # than the relay reads, ends the linger at once.
    outcomes = [upload(relay.port, head, size=256 << 10)[:2] for _ in range(20)]
    assert all(o == (answer, "end") for o in outcomes)
    assert fds_back_to(relay, baseline, within=0.5)
    if case == "refusal":
        conns = relay.gateway.conns
        assert len(conns) == 41 and all(c.done.wait(5) for c in conns)
    assert relay.proc.poll() is None


def fds_back_to(relay, baseline, within):
    end = time.time() + within
    while relay.fd_count() > baseline and time.time() < end:
        time.sleep(0.02)
    return relay.fd_count() <= baseline


@pytest.mark.parametrize("pace, case", [("flood", "origin-form"), ("trickle", "origin-form"),
                                        ("trickle", "refusal")])
def test_linger_is_bounded(pace, case, answering):
    """A client that reads the answer and its end but never stops sending:
    the relay reads and drops at most 1 MiB of its input (then the flood
    stalls), and closes after 2 s. Meanwhile the gateway's connection is
    already closed, and the relay's other connections are served as ever."""
    relay, head, answer = answering(case)
    neighbours, stop = [], threading.Event()

    def neighbour():
        stop.wait(0.3)  # the lingering connection first
        while not stop.is_set():
            neighbours.append(upload(relay.port, head, size=4096)[:2])
            time.sleep(0.05)

    helper = threading.Thread(target=neighbour)
    if pace == "trickle":
        helper.start()
    started = time.time()
    try:
        if pace == "flood":
            got, how, failed_at, sent = upload(relay.port, head, size=1 << 30, keep_sending=True)
        else:
            got, how, failed_at, sent = upload(relay.port, head, keep_sending=True, piece=PIECE[:100], pause=0.05)
    finally:
        stop.set()
        if helper.is_alive():
            helper.join(10)
    assert (got, how) == (answer, "end")
    assert failed_at is not None, "the relay never closed"
    assert 1.5 <= failed_at < 4, failed_at
    # 1 MiB read, and what the two sockets' buffers hold besides.
    assert sent < 24 << 20, sent
    if pace == "trickle":
        assert neighbours and all(n == (answer, "end") for n in neighbours), neighbours
    if case == "refusal":
        first = relay.gateway.conns[0]
        assert first.done.is_set() and first.ended_at - started < 1, "the gateway's connection waited for the linger"
    assert relay.proc.poll() is None
