"""Headless Chromium browsing through the relay, as a sandboxed browser would.

Chromium trusts the throw-away CA through an NSS database in its HOME, the
way a user's own certificate authorities are added on Linux, so the test
needs no option that weakens certificate checks.
"""

import pytest

import stack


@pytest.fixture(scope="session")
def chromium_home(peers):
    return stack.chromium_nss_home(peers.root / "chromium-home", peers.certs["ca"])


@pytest.mark.parametrize("scheme", ["https", "http"])
def test_chromium_loads_page_through_relay(relay, peers, chromium_home, scheme):
    before = len(peers.squid_log_lines())
    rc, dom, log = stack.chromium_dump_dom(relay.proxy, peers.url(scheme, "/page.html"), chromium_home,
                                           peers.root / f"chromium-{relay.kind}-{scheme}")
    # It went through the relay: the gateway saw the relay's token.
    stack.assert_page_loaded_through(peers, before, rc, dom, log, scheme, peers.tokens[0])
