"""The run command's embedded default: scripts/local-gateway.sh.

It starts a squid gateway of its own with a fresh token and the relay in
front of it, prints how to use them, and stops both on Ctrl-C.
"""

import os
import re
import signal
import stat
import time

import pytest

import stack

SCRIPT = stack.REPO / "scripts" / "local-gateway.sh"
READY = re.compile(r"curl -x http://(\S+) .*gateway: local squid (http://\S+) .*token file: (\S+)")


@pytest.fixture
def local_gateway(relay_bin, peers, tmp_path):
    listen = f"127.0.0.1:{stack.free_port()}"
    env = {k: v for k, v in stack.CLEAN_ENV.items() if not k.startswith("KORVEL_")}
    # Where the script makes its private folder: one that squid's own user
    # can reach when the tests run as root (pytest's tmp_path is not).
    state_parent = peers.root / f"local-gateway-{stack.free_port()}"
    state_parent.mkdir()
    env.update(KORVEL_EGRESS_RELAY_LISTEN=listen, TMPDIR=str(state_parent))
    out = tmp_path / "stdout"
    with open(out, "wb") as f:
        proc = stack.Proc("local-gateway", [str(SCRIPT), relay_bin], tmp_path / "stderr", env=env, stdout=f)
    try:
        deadline = time.monotonic() + 60
        m = None
        while m is None and time.monotonic() < deadline and proc.alive():
            m = READY.search(out.read_text())
            time.sleep(0.1)
        assert m, f"no usage line:\n{out.read_text()}\n{proc.log_text()}"
        assert m.group(1) == listen
        assert len(out.read_text().splitlines()) == 1
        yield proc, m.group(1), m.group(2), m.group(3)
    finally:
        proc.stop()


def gateway_state(proc, token_file):
    return stack.descendants(proc.pid), os.path.dirname(token_file)


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
def test_local_gateway_works_and_stops(local_gateway, peers, tmp_path, how):
    proc, listen, gateway, token_file = local_gateway
    st = os.stat(token_file)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.getuid()
    token = open(token_file).read()
    assert re.fullmatch(r"[0-9a-f]{64}\n", token), token

    # A working proxy: any destination, here the test origin by its address.
    url = f"http://127.0.0.1:{peers.http_port}/page.html"
    r = stack.curl(f"http://{listen}", url, peers.certs["ca"], tmp_path / "ok")
    assert (r.rc, r.code) == (0, 200), f"{r}\n{proc.log_text()}"
    assert r.body() == (peers.root / "origin/www/page.html").read_bytes()

    # The gateway wants the token: without it, or with another one, 407.
    r = stack.curl(gateway, url, peers.certs["ca"], tmp_path / "direct")
    assert r.code == 407, str(r)
    with open(token_file, "w") as f:
        f.write("0" * 64 + "\n")
    r = stack.curl(f"http://{listen}", url, peers.certs["ca"], tmp_path / "wrong")
    assert r.code == 407, str(r)

    kids, state_dir = gateway_state(proc, token_file)
    assert len(kids) >= 2, kids  # squid and the relay
    if how == "ctrl-c":
        # What a terminal does: SIGINT to the whole foreground process group.
        os.killpg(proc.pid, signal.SIGINT)
    else:
        os.kill(proc.pid, signal.SIGTERM)
    proc.popen.wait(timeout=20)
    assert proc.popen.returncode == (130 if how == "ctrl-c" else 143)
    for k in kids:
        assert not os.path.exists(f"/proc/{k}") or open(f"/proc/{k}/stat").read().split()[2] == "Z", k
    assert not os.path.exists(state_dir)
    for port in (int(listen.rsplit(":", 1)[1]), int(gateway.rsplit(":", 1)[1])):
        with pytest.raises(OSError):
            stack.socket.create_connection(("127.0.0.1", port), timeout=1).close()
