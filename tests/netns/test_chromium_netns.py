"""Headless Chromium inside a sandbox's network namespace, with
--proxy-server=http://127.0.0.1:3128, loads a page through the relay bound
there, the real squid gateway and the nginx origin of the peers suite, all
three of which run in the host's namespace."""

import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

import netns
from netns import NetnsRelay

sys.path.insert(0, str(netns.REPO / "tests" / "peers"))
import stack  # noqa: E402


@pytest.fixture(scope="module")
def workdir():
    d = pathlib.Path(tempfile.mkdtemp(prefix="korvel-netns-peers-"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def peers(workdir):
    # Under CTest an install step comes first; run on its own, install here.
    if stack.missing_programs():
        subprocess.run([str(netns.REPO / "tests" / "peers" / "install-peers.sh")], check=True, timeout=900)
    st = stack.start_stack(workdir)
    yield st
    st.stop()


@pytest.fixture(scope="module")
def sandbox_relay(relay_bin, make_namespace, peers, workdir):
    ns = make_namespace("chromium")
    token_file = workdir / "sandbox.token"
    token_file.write_text(peers.tokens[0] + "\n")
    token_file.chmod(0o600)
    env = {"KORVEL_EGRESS_PROXY_URL": peers.gateway_url("plain"), "KORVEL_TOKEN_FILE": str(token_file)}
    r = NetnsRelay(relay_bin, ns, env, workdir / "relay.log")
    try:
        r.wait_bound()
        yield r
        alive = r.relay_pid() is not None
    finally:
        r.stop()
    assert alive, f"the relay died during the test:\n{r.log_text()}"
    # Nothing but the start-up line: nothing went wrong on its connections.
    lines = r.log_text().splitlines()
    assert len(lines) == 1 and netns.LISTENING_MSG in lines[0], lines


@pytest.mark.parametrize("scheme", ["https", "http"])
def test_chromium_in_sandbox_loads_page_through_relay(sandbox_relay, peers, workdir, scheme):
    home = workdir / "chromium-home"
    if not home.exists():
        stack.chromium_nss_home(home, peers.certs["ca"])
    before = len(peers.squid_log_lines())
    rc, dom, log = stack.chromium_dump_dom("http://127.0.0.1:3128", peers.url(scheme, "/page.html"), home,
                                           workdir / f"chromium-{scheme}", wrapper=sandbox_relay.ns.argv())
    # It went through the sandbox's relay: the gateway saw its token.
    stack.assert_page_loaded_through(peers, before, rc, dom, log, scheme, peers.tokens[0])
