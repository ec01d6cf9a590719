"""The 15 s deadline on dialling a TLS gateway that never finishes its
handshake, and the share of the dial each address of the gateway gets."""
import shlex
import shutil
import socket
import subprocess
import time

import pytest

import harness
from harness import plain_error, recv_all


def test_stalled_handshake_gives_502_after_15s(gateways, start_relay, token_file, certs):
    # Accepts TCP, never speaks TLS.
    gw = gateways(lambda conn: conn.done.wait(40), tls_context=certs.server_context(), handshake=False)
    relay = start_relay(gw.url, token_file, ca_file=certs.ca_cert)
    s = relay.connect(timeout=60)
    start = time.time()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_all(s, timeout=60) == plain_error(502, "Bad Gateway", "gateway egress proxy unreachable\n")
    elapsed = time.time() - start
    assert 14 <= elapsed <= 20, elapsed
    rec = relay.wait_for_record(lambda r: r["msg"] == "gateway unreachable")
    assert rec["level"] == "WARN" and "timeout" in rec["err"]


def blackhole():
    """A listener on 127.0.0.1 whose accept queue is full, so that the kernel
    drops every further SYN to it: a connect there hangs as it would to a
    host that has gone. Returns its port and the sockets to close afterwards."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(0)
    port = lst.getsockname()[1]
    held = [lst]
    for _ in range(2):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        held.append(c)
    time.sleep(0.1)
    probe = socket.socket()
    probe.settimeout(0.5)
    try:
        with pytest.raises((socket.timeout, TimeoutError)):
            probe.connect(("127.0.0.1", port))
    finally:
        probe.close()
    return port, held


def private_hosts_relay(hosts_file, env):
    """The relay in a mount namespace of its own, where hosts_file stands in
    for /etc/hosts; None when this machine does not allow one."""
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return None
    script = f"mount --bind {shlex.quote(hosts_file)} /etc/hosts && exec {shlex.quote(harness.RELAY_BIN)}"
    real = harness.RELAY_BIN
    harness.RELAY_BIN = shutil.which("unshare")
    try:
        return harness.Relay(env, args=("-m", "--propagation", "private", "sh", "-c", script))
    finally:
        harness.RELAY_BIN = real


def test_second_address_reached_when_the_first_is_blackholed(tmpdir_path, token_file):
    """A gateway name with two addresses of one family: the first never
    answers, so it gets half of the 10 s and the second is dialled after
    about 5 s instead of never."""
    port, held = blackhole()
    gw = harness.FakeGateway(lambda conn: (conn.read_until(b"\r\n\r\n"),
                                           conn.send(b"HTTP/1.1 200 OK\r\n\r\n"), conn.read_to_end()),
                             bind="127.0.0.2", port=port)
    hosts = harness.write_file(tmpdir_path, "hosts", "127.0.0.1 gw.test\n127.0.0.2 gw.test\n")
    relay = private_hosts_relay(hosts, {"KORVEL_EGRESS_PROXY_URL": f"http://gw.test:{gw.port}",
                                        "KORVEL_TOKEN_FILE": token_file})
    if relay is None:
        gw.close()
        for h in held:
            h.close()
        pytest.skip("no private mount namespace here to give the relay a hosts file of its own")
    try:
        relay.wait_listening()
        s = relay.connect(timeout=30)
        started = time.time()
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        assert harness.recv_until(s, b"\r\n\r\n", timeout=20) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
        elapsed = time.time() - started
        s.close()
        print(f"second address reached after {elapsed:.2f} s")
        assert 4.0 <= elapsed <= 6.5, elapsed
        assert relay.records()[1:] == []
    finally:
        relay.stop()
        gw.close()
        for h in held:
            h.close()
