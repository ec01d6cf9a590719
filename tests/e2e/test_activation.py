"""Socket activation (a listening socket passed as descriptor 3) and the
readiness notification to NOTIFY_SOCKET."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import TOKEN
from harness import RELAY_BIN, free_port, recv_until

# Puts the socket passed as argv[1] on descriptor 3 and sets LISTEN_PID to its
# own pid, which the relay keeps across the exec, as a service manager does.
# A wrapper rather than preexec_fn, which is unsafe while the fake gateway's
# threads run.
ACTIVATE = (
    "import os, sys\n"
    "fd = int(sys.argv[1])\n"
    "if fd != 3:\n"
    "    os.dup2(fd, 3)\n"
    "    os.close(fd)\n"
    "os.environ['LISTEN_PID'] = str(os.getpid())\n"
    "os.execv(sys.argv[2], sys.argv[2:])\n")


class Started:
    """A relay process whose standard error goes to a file, so that what it
    wrote before any other event can be read at that moment."""

    def __init__(self, env, inherited=None):
        self.err = tempfile.TemporaryFile()
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        argv, pass_fds = [RELAY_BIN], ()
        if inherited is not None:
            full_env.update(LISTEN_FDS="1", LISTEN_FDNAMES="relay")
            argv = [sys.executable, "-c", ACTIVATE, str(inherited.fileno()), RELAY_BIN]
            pass_fds = (inherited.fileno(),)
        full_env.update(env)
        self.proc = subprocess.Popen(argv, env=full_env, pass_fds=pass_fds, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.err)

    def lines(self):
        self.err.seek(0)
        return [json.loads(line) for line in self.err.read().decode().splitlines()]

    def wait_listening(self, timeout=10):
        end = time.time() + timeout
        while time.time() < end and self.proc.poll() is None:
            found = [r for r in self.lines() if r["msg"] == "korvel-egress-relay listening"]
            if found:
                return found[0]
            time.sleep(0.02)
        raise AssertionError(f"not listening; stderr: {self.lines()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.err.close()


@pytest.fixture
def started():
    made = []

    def start(*args, **kwargs):
        r = Started(*args, **kwargs)
        made.append(r)
        return r

    yield start
    for r in made:
        r.stop()


def listening_socket():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def test_activated_relay_serves_a_connect(request, gateways, token_file, started):
    def gateway(conn):
        conn.read_until(b"\r\n\r\n")
        conn.send(b"HTTP/1.1 200 OK\r\n\r\nhello from gateway")
        conn.read_to_end()

    gw = gateways(gateway)
    inherited = listening_socket()
    addr = "127.0.0.1:%d" % inherited.getsockname()[1]
    # The configured address is taken, so a relay that tried to listen on it
    # would fail instead of serving.
    taken = listening_socket()
    request.addfinalizer(taken.close)
    configured = "127.0.0.1:%d" % taken.getsockname()[1]
    relay = started({"KORVEL_EGRESS_PROXY_URL": gw.url, "KORVEL_TOKEN_FILE": token_file,
                     "KORVEL_EGRESS_RELAY_LISTEN": configured}, inherited=inherited)
    # The relay holds its own copy now; ours must not take its connections.
    inherited.close()
    line = relay.wait_listening()
    print("start-up line:", json.dumps(line))
    assert line["addr"] == addr

    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nclient-hello")
        got = recv_until(s, b"hello from gateway")
        print("client got:", got)
        assert got == b"HTTP/1.1 200 Connection Established\r\n\r\nhello from gateway"
    conn = gw.wait_conn()
    assert conn.done.wait(10)
    print("gateway got:", bytes(conn.received))
    assert bytes(conn.received) == (
        b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
        b"Proxy-Authorization: Bearer " + TOKEN.encode() + b"\r\n"
        b"User-Agent: korvel-egress-relay\r\n\r\nclient-hello")


@pytest.mark.parametrize("name", ["path", "abstract"])
def test_ready_after_the_start_up_line(name, tmp_path, token_file, started):
    gateway = "http://user:secret@127.0.0.1:9"
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    address = str(tmp_path / "notify") if name == "path" else "@korvel-notify-test-%d" % os.getpid()
    notify.bind(address if name == "path" else "\0" + address[1:])
    listen = "127.0.0.1:%d" % free_port()
    relay = started({"KORVEL_EGRESS_PROXY_URL": gateway, "KORVEL_TOKEN_FILE": token_file,
                     "KORVEL_EGRESS_RELAY_LISTEN": listen, "NOTIFY_SOCKET": address})
    notify.settimeout(10)
    try:
        message = notify.recv(4096)
        # The relay logs before it notifies; the line must be there already.
        logged = [r["msg"] for r in relay.lines()]
    finally:
        notify.close()
    assert message == f"READY=1\nSTATUS=listening on {listen}, gateway http://user:xxxxx@127.0.0.1:9".encode()
    assert logged == ["korvel-egress-relay listening"]


def unix_listener():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind("\0korvel-activation-test-%d" % os.getpid())
    s.listen(1)
    return s


def bound(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    return s


NOT_LISTENING = "socket activation: descriptor 3 is %s, not a listening TCP socket"


@pytest.mark.parametrize("make, env, err", [
    (lambda: bound(socket.SOCK_DGRAM), {}, NOT_LISTENING % "a datagram socket"),
    (lambda: bound(socket.SOCK_STREAM), {}, NOT_LISTENING % "a TCP socket that is not listening"),
    (unix_listener, {}, NOT_LISTENING % "not an IPv4 or IPv6 socket"),
    (lambda: open(os.devnull, "rb"), {}, NOT_LISTENING % "not a socket"),
    (listening_socket, {"LISTEN_FDS": "2"},
     'socket activation: LISTEN_FDS is "2"; the relay takes exactly one listening socket'),
], ids=["udp", "tcp-not-listening", "unix", "file", "two-fds"])
def test_inherited_descriptor_that_cannot_serve(make, env, err, token_file, started):
    with make() as inherited:
        relay = started({"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9", "KORVEL_TOKEN_FILE": token_file,
                         **env}, inherited=inherited)
        assert relay.proc.wait(timeout=10) == 2
    assert relay.proc.stdout.read() == b""
    [line] = relay.lines()
    assert (line["level"], line["msg"], line["err"]) == ("ERROR", "config", err)


def test_variables_for_another_process_are_ignored(token_file, started):
    listen = "127.0.0.1:%d" % free_port()
    # LISTEN_PID 1 is never the relay: the variables were passed on by
    # mistake, and the relay listens as configured.
    relay = started({"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9", "KORVEL_TOKEN_FILE": token_file,
                     "KORVEL_EGRESS_RELAY_LISTEN": listen, "LISTEN_PID": "1", "LISTEN_FDS": "1"})
    assert relay.wait_listening()["addr"] == listen


def full_datagram_socket(address):
    """A datagram socket bound to address that is never read, filled until a
    new sender would block: the kernel bounds a datagram socket's queue by
    its length, whoever sends. Returns the socket and the senders, which
    must stay open with it."""
    sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    sink.bind(address)
    senders = []
    for _ in range(1000):  # every round queues at least one datagram
        sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        senders.append(sender)
        try:
            sender.sendto(b"X=1", socket.MSG_DONTWAIT, address)
        except BlockingIOError:
            # Full for a sender that has queued nothing yet, as the relay's is.
            return sink, senders
        try:
            while True:
                sender.sendto(b"X=1", socket.MSG_DONTWAIT, address)
        except BlockingIOError:
            pass
    raise AssertionError("the notification socket never filled up")


def test_full_notification_socket_does_not_stop_the_relay(gateways, token_file, started):
    name = "korvel-notify-full-%d" % os.getpid()
    sink, senders = full_datagram_socket("\0" + name)
    try:
        def gateway(conn):
            conn.read_until(b"\r\n\r\n")
            conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
            conn.send(conn.sock.recv(100))  # echo one piece
            conn.read_to_end()

        gw = gateways(gateway)
        listen = "127.0.0.1:%d" % free_port()
        relay = started({"KORVEL_EGRESS_PROXY_URL": gw.url, "KORVEL_TOKEN_FILE": token_file,
                         "KORVEL_EGRESS_RELAY_LISTEN": listen, "NOTIFY_SOCKET": "@" + name})
        relay.wait_listening()
        host, port = listen.rsplit(":", 1)
        # A relay stuck in its notification still takes the connection into
        # its backlog, but never answers it.
        with socket.create_connection((host, int(port)), timeout=5) as s:
            s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
            try:
                assert recv_until(s, b"\r\n\r\n", timeout=5) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
            except TimeoutError:
                raise AssertionError(f"no answer within 5 s; stderr: {relay.lines()}") from None
            s.sendall(b"ping")
            assert recv_until(s, b"ping", timeout=5) == b"ping"
        # Said once, with the reason; nothing reached the full socket.
        end = time.time() + 5
        while time.time() < end and not [r for r in relay.lines() if r["msg"] != "korvel-egress-relay listening"]:
            time.sleep(0.02)
        time.sleep(0.3)  # a second line, if there were one, would be out by now
        warnings = [r for r in relay.lines() if r["msg"] == "readiness notification failed"]
        assert len(warnings) == 1, relay.lines()
        assert warnings[0]["level"] == "WARN" and isinstance(warnings[0].get("err"), str) and warnings[0]["err"]
        assert sorted(r["msg"] for r in relay.lines()) == ["korvel-egress-relay listening",
                                                           "readiness notification failed"]
    finally:
        sink.close()
        for s in senders:
            s.close()
