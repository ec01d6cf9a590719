"""Fixtures of the end-to-end suite with real peers.

The stack (nginx origin, squid gateway, stunnel TLS front) is built once per
test session in a temporary folder, the relays once per gateway kind. All of
it is stopped by PID and removed at the end, whatever the outcome.
"""

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile

import pytest

import stack


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def pytest_configure(config):
    # A test runner that gives up on the suite sends SIGTERM: turn it into an
    # interrupt, so that the fixtures still stop their processes.
    signal.signal(signal.SIGTERM, _interrupt)
    # Run on its own (not under CTest, where an install step comes first),
    # the suite installs its peers itself.
    if stack.missing_programs():
        subprocess.run([str(pathlib.Path(__file__).parent / "install-peers.sh")], check=True)


@pytest.fixture(scope="session")
def relay_bin() -> str:
    b = os.environ.get("KORVEL_RELAY_BIN", "")
    if not b or not os.access(b, os.X_OK):
        pytest.fail(f"KORVEL_RELAY_BIN must name the built korvel-egress-relay executable (got {b!r})")
    return b


@pytest.fixture(scope="session")
def workdir():
    d = pathlib.Path(tempfile.mkdtemp(prefix="korvel-peers-"))
    yield d
    if os.environ.get("KORVEL_PEERS_KEEP"):
        print(f"\nkept {d}")
    else:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def peers(workdir) -> stack.Stack:
    st = stack.start_stack(workdir)
    yield st
    st.stop()


def _start_relay(relay_bin, peers, name, gateway_url, token, ca_file):
    return stack.Relay(relay_bin, peers.root / name, gateway_url, token, ca_file)


@pytest.fixture(scope="session", params=["plain", "tls"])
def relay(request, relay_bin, peers) -> stack.Relay:
    """The relay in front of the plain gateway or of its TLS front."""
    kind = request.param
    ca = peers.certs["ca"] if kind == "tls" else None
    r = _start_relay(relay_bin, peers, f"relay-{kind}", peers.gateway_url(kind), peers.tokens[0], ca)
    r.kind = kind
    yield r
    alive = r.proc.alive()
    r.stop()
    assert alive, f"the relay ({kind} gateway) died during the tests:\n{r.proc.log_text()}"
    # Nothing but the start-up line: the relay logs no line per request, and
    # nothing went wrong on this relay's connections.
    records = r.log_records()
    assert [x.get("msg") for x in records] == ["korvel-egress-relay listening"], records


@pytest.fixture
def make_relay(relay_bin, peers):
    """Starts extra relays for a single test, with a gateway URL, token and CA of its choice."""
    made = []

    def make(name, gateway_url, token, ca_file=None):
        r = _start_relay(relay_bin, peers, name, gateway_url, token, ca_file)
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()
