"""Headless Chromium browsing through the relay, as a sandboxed browser would.

Chromium trusts the throw-away CA through an NSS database in its HOME, the
way a user's own certificate authorities are added on Linux, so the test
needs no option that weakens certificate checks.
"""

import pytest

import stack
from stack import ORIGIN_NAME


@pytest.fixture(scope="session")
def chromium_home(peers):
    return stack.chromium_nss_home(peers.root / "chromium-home", peers.certs["ca"])


@pytest.mark.parametrize("scheme", ["https", "http"])
def test_chromium_loads_page_through_relay(relay, peers, chromium_home, scheme):
    before = len(peers.squid_log_lines())
    rc, dom, log = stack.chromium_dump_dom(relay.proxy, peers.url(scheme, "/page.html"), chromium_home,
                                           peers.root / f"chromium-{relay.kind}-{scheme}")
    assert rc == 0, f"chromium exit status {rc}\n{log[-3000:]}"
    # The page itself, and the text that its script, a second request
    # through the relay, added to the DOM.
    assert f"static text {peers.nonce}" in dom, dom
    assert f"script text {peers.nonce} over {scheme}:" in dom, dom

    # It went through the relay: the gateway saw the relay's token on
    # requests for the origin.
    lines = [x for x in stack.wait_log_lines(peers, before, 1) if ORIGIN_NAME in x]
    assert lines, "the gateway saw no request for the origin"
    assert all(f"auth=[Bearer {peers.tokens[0]}]" in x for x in lines), lines
    method = "GET" if scheme == "http" else "CONNECT"
    assert any(f" {method} " in x for x in lines), lines
