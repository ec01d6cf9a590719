"""Fixtures of the tests of the namespaced deployment: sandboxes as network
namespaces, each with a relay whose socket is bound inside it.

Every namespace and process made here is removed and stopped on every way
out, a test runner's SIGTERM included. Where this machine cannot create
network namespaces (not root, no CAP_SYS_ADMIN), every test is skipped with
a message that says why.
"""

import os
import signal

import pytest

import netns


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def pytest_configure(config):
    # A test runner that gives up sends SIGTERM: turn it into an interrupt,
    # so that the fixtures still delete their namespaces.
    signal.signal(signal.SIGTERM, _interrupt)


@pytest.fixture(scope="session", autouse=True)
def namespaces_available():
    why = netns.unavailable()
    if why:
        pytest.skip(why)


@pytest.fixture(scope="session")
def relay_bin() -> str:
    b = os.environ.get("KORVEL_RELAY_BIN", "")
    if not b or not os.access(b, os.X_OK):
        pytest.fail(f"KORVEL_RELAY_BIN must name the built korvel-egress-relay executable (got {b!r})")
    return b


@pytest.fixture(scope="session")
def make_namespace():
    made = []

    def make(label):
        ns = netns.Namespace(label)
        made.append(ns)
        return ns

    yield make
    for ns in made:
        ns.delete()
