"""A connection that has ended must never act on the descriptor numbers it
held: the kernel hands a freed number to the next socket the relay opens, a
new client or a new gateway dial. With a TLS gateway, a stale number under
an SSL object reads another connection's bytes (which that one then misses)
or writes records and alerts into it. Each round here ends connections in
ways that free or hold numbers at awkward moments (a client that half-closes
and reads late; an upload the gateway answers early and ends) while new
tunnels take the freed numbers and check every byte of their echo. No byte may be lost or foreign,
and no client may get a TLS record, an alert or a 502 that is not its own."""
import hashlib
import os
import select
import socket
import threading
import time

from support import ESTABLISHED, WRITE_FAILED

MIB = 1 << 20
ECHO_BYTES = 16 * MIB
REPLY_BYTES = 8 * MIB
# The reply the gateway streams to a GET: a pattern in which every offset
# shows, so that a foreign byte anywhere in what a client gets stands out.
REPLY_BODY = b"".join(b"%015d\n" % i for i in range(REPLY_BYTES // 16))
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(REPLY_BODY) + REPLY_BODY
EARLY_REPLY = b"HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large"


def gateway(conn):
    """Echoes a tunnel, streams REPLY to a GET, and answers an upload with
    413 once it has read 1 MiB of the body, then ends its side and reads the
    rest."""
    head = conn.read_until(b"\r\n\r\n")
    early = head[head.index(b"\r\n\r\n") + 4:]
    if head.startswith(b"CONNECT "):
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n" + early)
        while True:
            chunk = conn.sock.recv(65536)
            if not chunk:
                return
            conn.sock.sendall(chunk)
    elif head.startswith(b"GET "):
        try:
            conn.send(REPLY)
        except OSError:
            pass  # the relay let go of a client that left
    else:
        got = len(early)
        while got < MIB:
            chunk = conn.sock.recv(65536)
            if not chunk:
                return
            got += len(chunk)
        # Answered and ended while the body still streams in: the relay's
        # copy of the reply ends while its sending of the body is busy.
        conn.send(EARLY_REPLY)
        conn.sock.shutdown(socket.SHUT_WR)
        try:
            while conn.sock.recv(262144):
                pass
        except OSError:
            pass


def exchange(sock, data, deadline):
    """Sends data while reading whatever comes back, half-closes once all is
    sent and reads to the end, all before deadline; returns (bytes read,
    their digest, an error or None)."""
    digest = hashlib.sha256()
    sent = got = 0
    sock.setblocking(False)
    try:
        while time.time() < deadline:
            want_write = sent < len(data)
            r, w, _ = select.select([sock], [sock] if want_write else [], [], 0.2)
            if r:
                chunk = sock.recv(262144)
                if not chunk:
                    return got, digest, None
                digest.update(chunk)
                got += len(chunk)
            if w:
                sent += sock.send(data[sent:sent + 262144])
                if sent == len(data):
                    sock.shutdown(socket.SHUT_WR)
        return got, digest, "timed out"
    except OSError as e:
        return got, digest, repr(e)


def read_head(sock, deadline):
    """The response head, or everything up to the end if there is none."""
    data = b""
    while b"\r\n\r\n" not in data and time.time() < deadline:
        sock.settimeout(max(0.01, deadline - time.time()))
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def tunnel_echo(relay, payload, problems, deadline):
    """A tunnel whose echo must come back whole and unchanged."""
    try:
        s = relay.connect()
    except OSError as e:
        problems.append(f"tunnel: connect failed: {e!r}")
        return
    try:
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        head = read_head(s, deadline)
        if head != ESTABLISHED:
            problems.append(f"tunnel: got {head[:120]!r} instead of its 200")
            return
        got, digest, err = exchange(s, payload, deadline)
        if got != len(payload) or digest.digest() != hashlib.sha256(payload).digest():
            what = f"{len(payload) - got} bytes lost" if got < len(payload) else "foreign bytes"
            problems.append(f"tunnel: {what}: {got} of {len(payload)} came back"
                            f"{', digest differs' if got == len(payload) else ''}{f' ({err})' if err else ''}")
    except OSError as e:
        problems.append(f"tunnel: {e!r}")
    finally:
        s.close()


def late_reader(relay, resume, problems, deadline):
    """A GET whose client half-closes at once and starts reading only when
    resume is set. A half-close is no departure: the whole of the gateway's
    reply must arrive, byte for byte."""
    s = relay.connect()
    try:
        s.sendall(b"GET http://example.com/stream HTTP/1.1\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        resume.wait(max(0, deadline - time.time()))
        data = bytearray()
        while time.time() < deadline:
            s.settimeout(max(0.01, deadline - time.time()))
            try:
                chunk = s.recv(262144)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        if not REPLY.startswith(data):
            at = next(i for i in range(len(data)) if data[i] != REPLY[i])
            problems.append(f"reader: foreign bytes at offset {at} of {len(data)}: {bytes(data[at:at + 40])!r}")
        elif len(data) < len(REPLY):
            problems.append(f"reader: the reply ended after {len(data)} of {len(REPLY)} bytes")
    except OSError as e:
        problems.append(f"reader: {e!r}")
    finally:
        s.close()


def early_answered_upload(relay, size, outcomes, problems, deadline):
    """A POST that the gateway answers with 413 while the body is still on
    its way. The client gets that reply, or (should the gateway's reset
    overtake it) the relay's own 502; never anything else."""
    s = relay.connect()
    try:
        s.sendall(b"POST http://example.com/upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size)
        body = b"u" * size
        got = bytearray()
        sent = 0
        ended = None
        s.setblocking(False)
        while time.time() < deadline:
            r, w, _ = select.select([s], [s] if sent < size else [], [], 0.2)
            if w:
                try:
                    sent += s.send(body[sent:sent + 262144])
                except (BrokenPipeError, ConnectionResetError) as e:
                    ended = e
                    sent = size  # nothing more goes out; what came is still to be read
            if r:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError as e:
                    ended = e
                    break
                if not chunk:
                    break
                got += chunk
        else:
            problems.append(f"upload: not ended by its deadline; got {bytes(got)[:120]!r}")
            return
        got = bytes(got)
        if got in (EARLY_REPLY, WRITE_FAILED):
            outcomes[got] = outcomes.get(got, 0) + 1
        else:
            problems.append(f"upload: got {got[:120]!r} after sending {sent} ({ended!r})")
    except OSError as e:
        problems.append(f"upload: {e!r}")
    finally:
        s.close()


def run_threads(targets, deadline):
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.1, deadline - time.time()))
    return [t for t in threads if t.is_alive()]


def test_late_reader_never_touches_a_new_connection(certs, gateways, start_relay, token_file):
    """Reading side: GETs whose clients half-closed and do not read yet, while
    the copies of their replies wait to write to them. New tunnels open at
    that moment; then the clients read."""
    gw = gateways(gateway, certs.server_context())
    relay = start_relay(f"https://localhost:{gw.port}", token_file, ca_file=certs.ca_cert)
    payload = os.urandom(ECHO_BYTES)
    rounds, broken, report = 0, 0, []
    end = time.time() + 60
    while rounds < 6 and time.time() < end - 20:
        rounds += 1
        problems = []
        deadline = time.time() + 20
        resume = threading.Event()
        readers = [threading.Thread(target=late_reader, args=(relay, resume, problems, deadline), daemon=True)
                   for _ in range(2)]
        for t in readers:
            t.start()
        # Past the relay's hang-up check, which ended with the replies' first
        # bytes: both replies wait to be written.
        time.sleep(0.6)
        victims = [threading.Thread(target=tunnel_echo, args=(relay, payload, problems, deadline), daemon=True)
                   for _ in range(4)]
        for t in victims:
            t.start()
        time.sleep(0.2)  # the tunnels are open and mid-echo
        resume.set()
        for t in readers + victims:
            t.join(max(0.1, deadline - time.time()))
        assert not [t for t in readers + victims if t.is_alive()], "a client hung past its deadline"
        assert relay.proc.poll() is None, "the relay died"
        if problems:
            broken += 1
            report.append(f"round {rounds}: " + "; ".join(problems))
    assert broken == 0, f"{broken} of {rounds} rounds broke:\n" + "\n".join(report)


def test_early_answered_uploads_never_touch_a_new_connection(certs, gateways, start_relay, token_file):
    """Writing side: uploads over 2 MiB, answered with 413 while their body is
    still being sent, end beside tunnels that open and echo all the while."""
    gw = gateways(gateway, certs.server_context())
    relay = start_relay(f"https://localhost:{gw.port}", token_file, ca_file=certs.ca_cert)
    payload = os.urandom(256 * 1024)
    waves, broken, report, outcomes = 0, 0, [], {}
    end = time.time() + 40
    while waves < 40 and time.time() < end - 20:
        waves += 1
        problems = []
        deadline = time.time() + 20
        # Short tunnels, many of them: each takes new numbers as it opens.
        targets = [lambda: early_answered_upload(relay, 8 * MIB, outcomes, problems, deadline)] * 8
        targets += [lambda: tunnel_echo(relay, payload, problems, deadline)] * 16
        assert not run_threads(targets, deadline), "a client hung past its deadline"
        assert relay.proc.poll() is None, "the relay died"
        if problems:
            broken += 1
            report.append(f"wave {waves}: " + "; ".join(problems))
    print(f"{waves} waves; uploads answered: {outcomes.get(EARLY_REPLY, 0)} with 413, "
          f"{outcomes.get(WRITE_FAILED, 0)} with the relay's 502")
    assert broken == 0, f"{broken} of {waves} waves broke:\n" + "\n".join(report)
