"""Fixtures of the reliability suite.

The suite drives the real executable with the end-to-end harness, which lives
in ../e2e and is imported from there rather than copied. Its fixtures are
re-exported here; start_relay is our own, stricter one: besides the token
check on standard error it checks standard output, and it fails a test whose
relay died before the test ended.
"""
import importlib.util
import os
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


@pytest.fixture
def start_relay():
    """start_relay(gateway_url, token_file, ca_file=None, limits=None, **env) -> a listening Relay.

    On tear-down every relay must still be running (nothing in these tests may
    end it), and neither its standard output nor its standard error may hold
    the token or any of the extra secrets a test registered in relay.secrets.
    """
    started = []

    def start(gateway_url, token_file, ca_file=None, wait=True, limits=None, **env):
        e = {"KORVEL_EGRESS_PROXY_URL": gateway_url, "KORVEL_TOKEN_FILE": token_file}
        if ca_file:
            e["KORVEL_EGRESS_CA_FILE"] = ca_file
        e.update(env)
        r = Relay(e, limits=limits)
        r.secrets = [TOKEN]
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
