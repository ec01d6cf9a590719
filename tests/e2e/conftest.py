import os
import tempfile
import shutil

import pytest

from harness import Certs, FakeGateway, Relay, write_file

TOKEN = "tok-3f9a-secret"


@pytest.fixture(scope="session")
def certs():
    c = Certs()
    yield c
    c.cleanup()


@pytest.fixture
def tmpdir_path():
    d = tempfile.mkdtemp(prefix="korvel-e2e-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def token_file(tmpdir_path):
    return write_file(tmpdir_path, "token", TOKEN + "\n")


@pytest.fixture
def start_relay():
    """start_relay(gateway_url, token_file, cpus=None, limits=None, **extra_env) -> a listening Relay."""
    started = []

    def start(gateway_url, token_file, ca_file=None, wait=True, cpus=None, limits=None, **env):
        e = {"KORVEL_EGRESS_PROXY_URL": gateway_url, "KORVEL_TOKEN_FILE": token_file}
        if ca_file:
            e["KORVEL_EGRESS_CA_FILE"] = ca_file
        e.update(env)
        r = Relay(e, cpus=cpus, limits=limits)
        started.append(r)
        if wait:
            r.wait_listening()
        return r

    yield start
    for r in started:
        r.stop()
        # The token must never reach the relay's own output.
        assert TOKEN not in r.raw_stderr()


@pytest.fixture
def gateways():
    """gateways(handler, tls_context=None) -> a FakeGateway, closed afterwards."""
    made = []

    def make(handler, tls_context=None, handshake=True):
        g = FakeGateway(handler, tls_context, handshake)
        made.append(g)
        return g

    yield make
    for g in made:
        g.close()
