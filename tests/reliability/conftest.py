"""Fixtures of the reliability suite.

The suite drives the real executable with the end-to-end harness, which lives
in ../e2e and is imported from there rather than copied. Its fixtures are
re-exported here; start_relay is our own, stricter one: besides the token
check on standard error it checks standard output, and it fails a test whose
relay died before the test ended.
"""
import importlib.util
import os
import socket
import sys

import pytest

_E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e")
if _E2E not in sys.path:
    sys.path.insert(0, _E2E)

# The e2e conftest is loaded under a name of its own, so that it does not
# clash with this module, which pytest imports as "conftest".
_spec = importlib.util.spec_from_file_location("e2e_conftest", os.path.join(_E2E, "conftest.py"))
e2e_conftest = importlib.util.module_from_spec(_spec)
sys.modules["e2e_conftest"] = e2e_conftest
_spec.loader.exec_module(e2e_conftest)

from e2e_conftest import TOKEN, certs, gateways, tmpdir_path, token_file  # noqa: E402,F401
from harness import Relay  # noqa: E402

# The event loops of every relay these tests start (KORVEL_EGRESS_THREADS),
# whatever the machine: their budgets of descriptors and memory are those of
# a relay with this many.
LOOPS = 2


class WatchedSocket(socket.socket):
    """A client socket that checks everything it receives from the relay for
    the secrets of its relay, as it arrives (keeping only a short tail, so
    that a secret split across two reads is still seen)."""

    def watch(self, relay):
        self._relay = relay
        self._tail = b""
        return self

    def recv(self, *args):
        data = super().recv(*args)
        window = self._tail + data
        for secret in self._relay.secrets:
            if secret.encode() in window:
                self._relay.leaks.append(window[:200])
        keep = max(len(s) for s in self._relay.secrets)
        self._tail = window[-keep:]
        return data


def watch_clients(relay):
    """Makes relay.connect() hand out watched sockets."""
    plain_connect = relay.connect

    def connect(timeout=20):
        s = plain_connect(timeout)
        watched = WatchedSocket(fileno=s.detach())
        watched.settimeout(timeout)
        return watched.watch(relay)

    relay.leaks = []
    relay.connect = connect


@pytest.fixture
def start_relay():
    """start_relay(gateway_url, token_file, ca_file=None, limits=None, **env) -> a listening Relay, with
    LOOPS event loops unless env sets KORVEL_EGRESS_THREADS.

    On tear-down every relay must still be running (nothing in these tests may
    end it), and neither its standard output, nor its standard error, nor
    anything a client received through relay.connect() may hold the token or
    any of the extra secrets a test registered in relay.secrets. (The tests'
    gateways never send a token back, so whatever a client receives is the
    relay's own writing or a gateway's harmless bytes.)
    """
    started = []

    def start(gateway_url, token_path, ca_file=None, wait=True, limits=None, **env):
        e = {"KORVEL_EGRESS_PROXY_URL": gateway_url, "KORVEL_TOKEN_FILE": token_path,
             "KORVEL_EGRESS_THREADS": str(LOOPS)}
        if ca_file:
            e["KORVEL_EGRESS_CA_FILE"] = ca_file
        e.update(env)
        r = Relay(e, limits=limits)
        r.secrets = [TOKEN]
        watch_clients(r)
        started.append(r)
        if wait:
            r.wait_listening()
        return r

    yield start
    for r in started:
        alive = r.proc.poll() is None
        code = r.proc.returncode
        r.stop()
        out = r.proc_stdout
        assert alive, f"the relay exited with status {code}; stderr:\n{r.raw_stderr()}"
        assert out == b"", out[:200]
        for secret in r.secrets:
            assert secret not in r.raw_stderr()
        assert r.leaks == [], r.leaks
