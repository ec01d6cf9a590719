"""One sandbox, one relay, reachable from that sandbox alone.

Two sandboxes, each a network namespace of its own, each with a relay whose
listening socket is bound at 127.0.0.1:3128 inside it, while both relays run
in the host's namespace and send to one recording gateway there. The relays
are started with the shipped command, as an operator would without systemd.
"""

import grp
import os
import pathlib
import pwd
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
from dataclasses import dataclass

import pytest

import netns
from netns import SANDBOX_ADDR, NetnsRelay, Namespace

sys.path.insert(0, str(netns.REPO / "tests" / "e2e"))
from harness import FakeGateway, recv_until  # noqa: E402


def _tunnel_gateway(conn):
    """Answers CONNECT with 200, then echoes until the relay closes."""
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
    conn.sock.settimeout(20)
    while True:
        data = conn.sock.recv(65536)
        if not data:
            return
        conn.send(data)


@dataclass
class Sandbox:
    label: str
    ns: Namespace
    token: str
    relay: NetnsRelay
    uid: int


# The second sandbox's relay runs as this user and group, as an operator
# runs it with --user; the first as the caller, root.
UNPRIVILEGED = pwd.getpwnam("nobody")
UNPRIVILEGED_GROUP = grp.getgrgid(UNPRIVILEGED.pw_gid).gr_name


@dataclass
class Setup:
    gateway: FakeGateway
    boxes: list
    tmp: pathlib.Path


@pytest.fixture(scope="module")
def tmp():
    d = pathlib.Path(tempfile.mkdtemp(prefix="korvel-netns-"))
    # Open to the unprivileged user; the token files in it are not.
    d.chmod(0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def public_copy(tmp, relay_bin):
    """The command and the relay where an unprivileged user can run them."""
    d = tmp / "public"
    d.mkdir()
    d.chmod(0o755)
    for src in (netns.NETNS_COMMAND, pathlib.Path(relay_bin)):
        shutil.copy(src, d / src.name)
        (d / src.name).chmod(0o755)
    return d


@pytest.fixture(scope="module")
def gateway():
    gw = FakeGateway(_tunnel_gateway)
    yield gw
    gw.close()


@pytest.fixture(scope="module")
def setup(relay_bin, make_namespace, gateway, tmp, public_copy):
    boxes = []
    try:
        for label in ("sandbox1", "sandbox2"):
            ns = make_namespace(label)
            token = f"{label}-{secrets.token_hex(8)}"
            token_file = tmp / f"{label}.token"
            token_file.write_text(token + "\n")
            token_file.chmod(0o600)
            env = {"KORVEL_EGRESS_PROXY_URL": gateway.url, "KORVEL_TOKEN_FILE": str(token_file)}
            if label == "sandbox1":
                relay, uid = NetnsRelay(relay_bin, ns, env, tmp / f"{label}.log"), 0
            else:
                # Readable through the group alone, as with korvel-token.
                os.chown(token_file, 0, UNPRIVILEGED.pw_gid)
                token_file.chmod(0o640)
                relay = NetnsRelay(str(public_copy / "korvel-egress-relay"), ns, env, tmp / f"{label}.log",
                                   ("--user", f"{UNPRIVILEGED.pw_name}:{UNPRIVILEGED_GROUP}"))
                uid = UNPRIVILEGED.pw_uid
            boxes.append(Sandbox(label, ns, token, relay, uid))
        for b in boxes:
            b.relay.wait_bound()
        yield Setup(gateway, boxes, tmp)
    finally:
        for b in boxes:
            b.relay.stop()


def tunnel(sock_factory, gateway, label):
    """A CONNECT through whatever answers at 127.0.0.1:3128 for sock_factory's
    sockets; returns what the gateway received for it."""
    target = f"{label}-{secrets.token_hex(4)}.example:443"
    s = sock_factory()
    try:
        s.settimeout(10)
        s.connect(SANDBOX_ADDR)
        s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        head = recv_until(s, b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 "), head
        payload = secrets.token_bytes(64)
        s.sendall(payload)
        echo = b""
        while len(echo) < len(payload):
            chunk = s.recv(65536)
            assert chunk, f"closed after {len(echo)} bytes of the echo"
            echo += chunk
        assert echo == payload
    finally:
        s.close()
    found = [c for c in list(gateway.conns) if f"CONNECT {target} ".encode() in c.received]
    assert len(found) == 1, f"the gateway saw {len(found)} requests for {target}"
    return bytes(found[0].received)


def started_relay(box):
    """The relay process of a sandbox, once a connection has started it."""
    return netns.wait_for(box.relay.relay_pid, 10, f"the relay of {box.label}")


@pytest.mark.parametrize("index", [0, 1], ids=["sandbox1", "sandbox2"])
def test_client_in_sandbox_reaches_its_own_relay(setup, index):
    box, other = setup.boxes[index], setup.boxes[1 - index]
    received = tunnel(box.ns.socket, setup.gateway, box.label)
    assert f"\r\nProxy-Authorization: Bearer {box.token}\r\n".encode() in received, received
    assert other.token.encode() not in received
    records = [line for line in box.relay.log_text().splitlines() if netns.LISTENING_MSG in line]
    assert len(records) == 1 and '"addr":"127.0.0.1:3128"' in records[0], box.relay.log_text()


def test_relays_run_in_host_namespace_and_listen_only_in_their_sandbox(setup):
    host_ns = netns.net_ns_of("self")
    host_listeners = netns.listening_sockets()
    for box in setup.boxes:
        tunnel(box.ns.socket, setup.gateway, box.label)
        pid = started_relay(box)
        assert netns.net_ns_of(pid) == host_ns, f"the relay of {box.label} is not in the host's namespace"
        uid, cap_eff = netns.credentials(pid)
        assert uid == box.uid, f"the relay of {box.label} runs as uid {uid}"
        if box.uid != 0:
            assert cap_eff == 0, f"the relay of {box.label} has capabilities {cap_eff:#x}"
        inodes = netns.socket_inodes(pid)
        assert not inodes & set(host_listeners), (
            f"the relay of {box.label} listens in the host's namespace: "
            f"{[host_listeners[i] for i in inodes & set(host_listeners)]}")
        inside = [addr for inode, addr in box.ns.listeners().items() if inode in inodes]
        assert inside == ["127.0.0.1:3128"], inside


def test_sandbox1_relay_unreachable_from_sandbox2_and_host(setup):
    box1, box2 = setup.boxes
    tunnel(box1.ns.socket, setup.gateway, "warm-up")
    relay1 = netns.socket_inodes(started_relay(box1))

    # A TCP socket is reachable only from the namespace it belongs to: the
    # relay's listening socket belongs to sandbox 1's and to no other.
    assert set(box1.ns.listeners()) & relay1
    assert not set(box2.ns.listeners()) & relay1, "sandbox 1's relay listens in sandbox 2"
    assert not set(netns.listening_sockets()) & relay1, "sandbox 1's relay listens in the host's namespace"

    # From sandbox 2 the same address is sandbox 2's relay, with its token.
    received = tunnel(box2.ns.socket, setup.gateway, "from-sandbox2")
    assert box2.token.encode() in received and box1.token.encode() not in received, received

    # From the host, the address leads to no relay of ours: the connection is
    # refused, or (on a machine where something else uses the port) whatever
    # answers there does not reach our gateway.
    before = len(setup.gateway.conns)
    target = f"from-host-{secrets.token_hex(4)}.example:443"
    try:
        with socket.create_connection(SANDBOX_ADDR, timeout=3) as s:
            s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
            s.settimeout(3)
            try:
                s.recv(4096)
            except OSError:
                pass
    except ConnectionRefusedError:
        pass
    conns = list(setup.gateway.conns)[before:]
    assert not [c for c in conns if target.encode() in c.received or box1.token.encode() in c.received]


# --- the command itself --------------------------------------------------


def _run_command(argv, env=None, user=None, timeout=20):
    """Runs the shipped command in a session of its own; returns (status, stderr, session id)."""
    prefix = []
    if user is not None:
        prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
    full_env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), **(env or {})}
    p = subprocess.Popen([*prefix, *argv], env=full_env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate(timeout=10)
        raise AssertionError(f"the command did not exit within {timeout} s: {err.decode()}")
    return p.returncode, out.decode(), err.decode(), p.pid


@pytest.mark.parametrize("case", ["missing name", "missing path", "not a namespace",
                                  "own namespace", "unprivileged"])
def test_command_refuses_and_leaves_nothing_running(case, relay_bin, make_namespace, public_copy, tmp):
    plain_file = tmp / "not-a-namespace"
    plain_file.write_text("")
    target, user, expect = {
        "missing name": (f"korvel-absent-{netns.RUN_ID}", None, "does not exist"),
        "missing path": (str(tmp / "absent" / "net"), None, "does not exist"),
        "not a namespace": (str(plain_file), None, "cannot enter network namespace"),
        "own namespace": ("/proc/self/ns/net", None, "own network namespace"),
        "unprivileged": (None, UNPRIVILEGED.pw_uid, "needs root or CAP_SYS_ADMIN"),
    }[case]
    if target is None:
        target = make_namespace("unpriv").name
    env = {"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9", "KORVEL_TOKEN_FILE": str(tmp / "sandbox1.token")}
    status, out, err, sid = _run_command(
        [str(public_copy / "korvel-egress-relay-netns"), "--relay", relay_bin, target], env=env, user=user)
    print(f"{case}: exit status {status}: {err.strip()}")
    assert status == 1, (status, err)
    assert err.startswith("korvel-egress-relay-netns: ") and expect in err, err
    assert len(err.strip().splitlines()) == 1, err
    assert out == ""
    assert netns.session_members(sid) == [], "processes left running"


@pytest.mark.parametrize("sig, status", [("SIGTERM", 143), ("SIGKILL", -9)])
@pytest.mark.parametrize("as_user", [False, True], ids=["caller", "user"])
def test_stopping_the_command_stops_the_relay(sig, status, as_user, relay_bin, make_namespace, gateway, tmp,
                                              public_copy):
    ns = make_namespace("stop")
    token_file = tmp / "stop.token"
    token_file.write_text("stop-token\n")
    token_file.chmod(0o644)
    env = {"KORVEL_EGRESS_PROXY_URL": gateway.url, "KORVEL_TOKEN_FILE": str(token_file)}
    if as_user:
        r = NetnsRelay(str(public_copy / "korvel-egress-relay"), ns, env, tmp / f"stop-{sig}-user.log",
                       ("--user", UNPRIVILEGED.pw_name))
    else:
        r = NetnsRelay(relay_bin, ns, env, tmp / f"stop-{sig}.log")
    try:
        r.wait_bound()
        tunnel(ns.socket, gateway, "stop")
        pid = netns.wait_for(r.relay_pid, 10, "the relay")
        if sig == "SIGTERM":
            got = r.stop()
        else:
            r.proc.kill()
            got = r.proc.wait(timeout=10)
        assert got == status, r.log_text()
        # SIGKILL cannot be passed on: the relay gets SIGTERM as its parent dies.
        netns.wait_for(lambda: netns.gone(pid), 10, "the relay to end")
        assert netns.session_members(r.proc.pid) == []
        assert "127.0.0.1:3128" not in ns.listeners().values()
    finally:
        r.stop()


def test_metrics_socket_is_the_hosts_not_the_sandboxs(relay_bin, make_namespace, gateway, tmp):
    """KORVEL_EGRESS_METRICS_LISTEN binds where the relay runs, the host's
    namespace: the host scrapes it, and the sandbox cannot reach it."""
    ns = make_namespace("metrics1")
    token_file = tmp / "metrics1.token"
    token_file.write_text(f"metrics1-{secrets.token_hex(8)}\n")
    token_file.chmod(0o600)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = {"KORVEL_EGRESS_PROXY_URL": gateway.url, "KORVEL_TOKEN_FILE": str(token_file),
           "KORVEL_EGRESS_METRICS_LISTEN": f"127.0.0.1:{port}"}
    relay = NetnsRelay(relay_bin, ns, env, tmp / "metrics1.log")
    try:
        relay.wait_bound()
        tunnel(ns.socket, gateway, "metrics1")  # starts the relay
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200]
        assert b'\nkorvel_egress_requests_total{mode="tunnel",outcome="opened"} 1\n' in reply, reply
        inside = ns.socket()
        inside.settimeout(5)
        with pytest.raises(ConnectionRefusedError):
            inside.connect(("127.0.0.1", port))
        inside.close()
    finally:
        relay.stop()
