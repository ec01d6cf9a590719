"""curl through the relay to squid (plain, or behind a stunnel TLS front) and nginx.

Every test that takes the `relay` fixture runs once per gateway kind.
"""

import hashlib
import os
import re
import signal
import subprocess
import time

import pytest

import stack
from stack import ORIGIN_NAME

SCHEMES = ["http", "https"]
UPLOAD_SIZE = 16 * 1024 * 1024


def log_entry(line: str) -> dict:
    """Fields of one line of the gateway's access log (format set by --log-headers)."""
    m = re.match(r"\S+ \S+ (\S+) (\S+) (\d+) auth=\[(.*?)\] te=\[(.*?)\] cl=\[(.*?)\]$", line)
    assert m, f"unexpected access log line: {line!r}"
    return dict(zip(("method", "url", "status", "auth", "te", "cl"), m.groups()))


def origin_entries(lines: list[str]) -> list[dict]:
    return [log_entry(x) for x in lines if ORIGIN_NAME in x]


def expected_method(scheme: str) -> str:
    return "GET" if scheme == "http" else "CONNECT"


@pytest.mark.parametrize("scheme", SCHEMES)
def test_get_page_carries_the_bearer_token(relay, peers, scheme, tmp_path):
    before = len(peers.squid_log_lines())
    r = stack.curl(relay.proxy, peers.url(scheme, "/page.html"), peers.certs["ca"], tmp_path / "page")
    assert (r.rc, r.code) == (0, 200), f"{r}\n{relay.proc.log_text()}"
    assert r.body() == (peers.root / "origin/www/page.html").read_bytes()
    if scheme == "https":
        assert r.connect_code == 200
    entries = origin_entries(stack.wait_log_lines(peers, before, 1))
    assert len(entries) == 1, entries
    e = entries[0]
    assert e["method"] == expected_method(scheme)
    assert e["status"] == "200"
    assert e["auth"] == f"Bearer {peers.tokens[0]}"


@pytest.mark.parametrize("scheme", SCHEMES)
def test_large_download_intact(relay, peers, scheme, tmp_path):
    out = tmp_path / "big"
    t0 = time.monotonic()
    r = stack.curl(relay.proxy, peers.url(scheme, "/big.bin"), peers.certs["ca"], out)
    took = time.monotonic() - t0
    assert (r.rc, r.code) == (0, 200), str(r)
    assert out.stat().st_size == stack.BIG_SIZE
    assert stack.sha256_file(out) == peers.sums["/big.bin"]
    print(f"{stack.BIG_SIZE >> 20} MiB over {scheme} via the {relay.kind} gateway in {took:.2f} s")


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
@pytest.mark.parametrize("scheme", SCHEMES)
def test_upload_intact(relay, peers, scheme, framing, tmp_path):
    data = os.urandom(UPLOAD_SIZE)
    src = tmp_path / "upload.bin"
    src.write_bytes(data)
    name = f"{relay.kind}-{scheme}-{framing}.bin"
    url = peers.url(scheme, f"/upload/{name}")
    before = len(peers.squid_log_lines())
    if framing == "content-length":
        r = stack.curl(relay.proxy, url, peers.certs["ca"], tmp_path / "resp", "-T", str(src))
    else:
        r = stack.curl(relay.proxy, url, peers.certs["ca"], tmp_path / "resp", "-T", "-",
                       "-H", "Transfer-Encoding: chunked", stdin_path=src)
    assert (r.rc, r.code) == (0, 201), f"{r}\n{r.body()[:300]!r}"
    stored = peers.root / "origin/uploads" / name
    assert stored.stat().st_size == UPLOAD_SIZE
    assert stack.sha256_file(stored) == hashlib.sha256(data).hexdigest()
    if scheme == "http":
        # The relay forwarded the body itself: it reached the gateway with
        # the framing the client chose.
        e = origin_entries(stack.wait_log_lines(peers, before, 1))[0]
        assert e["method"] == "PUT"
        if framing == "chunked":
            # (squid fills in a Content-Length of its own once it has the
            # whole body, so only the coding is telling.)
            assert e["te"] == "chunked", e
        else:
            assert (e["te"], e["cl"]) == ("-", str(UPLOAD_SIZE)), e


def test_expect_continue_upload_does_not_wait(relay, peers, tmp_path):
    """curl holds a large upload back until the gateway's 100 Continue or its
    own timeout, set to 10 s here: the 100 passes through the relay at once."""
    src = tmp_path / "upload.bin"
    src.write_bytes(os.urandom(UPLOAD_SIZE))
    url = peers.url("http", f"/upload/{relay.kind}-expect.bin")
    t0 = time.monotonic()
    r = stack.curl(relay.proxy, url, peers.certs["ca"], tmp_path / "resp", "-T", str(src),
                   "-H", "Expect: 100-continue", "--expect100-timeout", "10")
    took = time.monotonic() - t0
    assert (r.rc, r.code) == (0, 201), str(r)
    assert took < 5, f"the upload waited {took:.1f} s for its 100 Continue"


def test_upload_survives_a_paused_origin(relay, peers, tmp_path):
    """The origin stops reading for half a second while the body arrives, as
    a slow site does: the gateway must not take that for a client that left."""
    data = os.urandom(UPLOAD_SIZE)
    src = tmp_path / "upload.bin"
    src.write_bytes(data)
    name = f"{relay.kind}-paused.bin"
    out = tmp_path / "resp"
    nginx = next(p for p in peers.procs if p.name == "nginx")
    # Without Expect, curl sends the body at once, so it arrives while the
    # origin is stopped (a 100 Continue would hold it back until then).
    argv = stack.curl_argv(relay.proxy, peers.url("http", f"/upload/{name}"), peers.certs["ca"], out,
                           "-T", str(src), "-H", "Expect:")
    os.kill(nginx.pid, signal.SIGSTOP)
    try:
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=stack.CLEAN_ENV)
        time.sleep(0.5)
    finally:
        os.kill(nginx.pid, signal.SIGCONT)
    stdout, stderr = p.communicate(timeout=150)
    r = stack.parse_curl(p.returncode, stdout, stderr, out)
    assert (r.rc, r.code) == (0, 201), f"{r}\n{r.body()[:300]!r}"
    stored = peers.root / "origin/uploads" / name
    assert stack.sha256_file(stored) == hashlib.sha256(data).hexdigest()


def test_token_rotation_takes_effect_without_restart(relay, peers, tmp_path):
    pid = relay.proc.pid
    good, other = peers.tokens

    def both(step: str) -> list[tuple[int, dict]]:
        """One plain and one tunnelled request; the status each saw and the gateway's log entry."""
        out = []
        for scheme in SCHEMES:
            before = len(peers.squid_log_lines())
            r = stack.curl(relay.proxy, peers.url(scheme, "/page.html"), peers.certs["ca"],
                           tmp_path / f"{step}-{scheme}")
            status = r.code if scheme == "http" else (r.code if r.connect_code == 200 else r.connect_code)
            entries = origin_entries(stack.wait_log_lines(peers, before, 1))
            assert len(entries) == 1, (step, scheme, entries, str(r))
            out.append((status, entries[0]))
        return out

    try:
        for status, e in both("first"):
            assert status == 200 and e["auth"] == f"Bearer {good}"

        # Rewritten in place.
        relay.set_token(other + "\n")
        for status, e in both("rotated"):
            assert status == 200 and e["auth"] == f"Bearer {other}"

        # Replaced by a new file, with a token the gateway does not know.
        tmp = relay.token_file.with_name("token.new")
        tmp.write_text("  not-a-valid-token \n")
        os.replace(tmp, relay.token_file)
        for status, e in both("revoked"):
            assert status == 407 and e["auth"] == "Bearer not-a-valid-token"

        # And back, with the white space an editor may leave around it.
        relay.set_token(f"\r\n\t{good}\r\n")
        for status, e in both("restored"):
            assert status == 200 and e["auth"] == f"Bearer {good}"
    finally:
        relay.set_token(good + "\n")
    assert relay.proc.alive() and relay.proc.pid == pid


def test_wrong_token_gets_407(relay, peers, make_relay, tmp_path):
    ca = peers.certs["ca"] if relay.kind == "tls" else None
    wrong = make_relay(f"wrong-{relay.kind}", relay.gateway_url, "0123456789abcdef-wrong", ca)
    page = peers.deny_page

    # CONNECT: the relay's own error response, with the gateway's status and
    # the first 4096 bytes of its body.
    r = stack.curl(wrong.proxy, peers.url("https", "/page.html"), peers.certs["ca"], tmp_path / "c")
    assert r.connect_code == 407 and r.rc != 0, str(r)
    target = f"{ORIGIN_NAME}:{peers.https_port}"
    raw = stack.raw_request(wrong.port, f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    status, fields, body = stack.split_response(raw)
    assert status == "HTTP/1.1 407 Proxy Authentication Required"
    assert fields["content-type"] == ["text/plain"]
    assert fields["connection"] == ["close"]
    assert fields["content-length"] == ["4096"]
    assert "proxy-authenticate" not in fields and "server" not in fields
    assert body == page[:4096]

    # Plain http: the gateway's own reply, passed through unchanged.
    r = stack.curl(wrong.proxy, peers.url("http", "/page.html"), peers.certs["ca"], tmp_path / "p",
                   "-D", str(tmp_path / "p.head"))
    assert (r.rc, r.code) == (0, 407), str(r)
    head = (tmp_path / "p.head").read_text().lower()
    assert "server: squid" in head and "x-squid-error: 407:err_korvel_token" in head, head
    assert r.body() == page

    # The gateway's refusal is not the relay's problem: nothing is logged.
    records = wrong.log_records()
    assert [x.get("msg") for x in records] == ["korvel-egress-relay listening"], records


@pytest.mark.parametrize("scheme", SCHEMES)
def test_parallel_downloads_intact(relay, peers, scheme, tmp_path):
    procs = []
    try:
        for i in range(stack.PARALLEL_COUNT):
            out = tmp_path / f"{i}.bin"
            argv = stack.curl_argv(relay.proxy, peers.url(scheme, f"/par/{i}.bin"), peers.certs["ca"], out)
            procs.append((i, out, subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                   stderr=subprocess.PIPE, env=stack.CLEAN_ENV)))
        failures = []
        for i, out, p in procs:
            so, se = p.communicate(timeout=150)
            r = stack.parse_curl(p.returncode, so, se, out)
            if (r.rc, r.code) != (0, 200):
                failures.append(f"{i}: {r}")
            elif stack.sha256_file(out) != peers.sums[f"/par/{i}.bin"]:
                failures.append(f"{i}: content differs ({out.stat().st_size} bytes)")
        assert not failures, "\n".join(failures)
    finally:
        for _, _, p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


# --- the TLS gateway's certificate -----------------------------------------

def test_tls_gateway_addressed_by_ip_literal(peers, make_relay, tmp_path):
    """The gateway's certificate names 127.0.0.1 as an IP address."""
    r = make_relay("tls-ip", peers.gateway_url("tls", host="127.0.0.1"), peers.tokens[0], peers.certs["ca"])
    res = stack.curl(r.proxy, peers.url("https", "/page.html"), peers.certs["ca"], tmp_path / "o")
    assert (res.rc, res.code) == (0, 200), f"{res}\n{r.proc.log_text()}"


def test_tls_gateway_not_trusted_without_its_ca(peers, make_relay, tmp_path):
    """Without the test CA the system's roots apply, and they don't know the gateway."""
    r = make_relay("tls-untrusted", peers.gateway_url("tls"), peers.tokens[0], None)
    target = f"{ORIGIN_NAME}:{peers.https_port}"
    raw = stack.raw_request(r.port, f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    status, _, body = stack.split_response(raw)
    assert status == "HTTP/1.1 502 Bad Gateway"
    assert body == b"gateway egress proxy unreachable\n"
    res = stack.curl(r.proxy, peers.url("http", "/page.html"), peers.certs["ca"], tmp_path / "o")
    assert res.code == 502 and res.body() == b"gateway egress proxy unreachable\n", str(res)
    # The logger writes from a thread of its own, so a line may come a moment
    # after the answer it goes with.
    want = [("WARN", "gateway unreachable")] * 2
    end = time.monotonic() + 5
    while True:
        records = r.log_records()
        if [(x.get("level"), x.get("msg")) for x in records[1:]] == want or time.monotonic() > end:
            break
        time.sleep(0.05)
    assert [(x.get("level"), x.get("msg")) for x in records[1:]] == want, records
