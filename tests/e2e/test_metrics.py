"""The metrics endpoint (KORVEL_EGRESS_METRICS_LISTEN) against the real
executable: what a scrape says after known traffic, its checks by promtool,
a real Prometheus server scraping it, a scraper that stalls, and the
operator's mistakes."""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest

from conftest import TOKEN
from harness import ask, duplex, free_port, plain_error, recv_all, recv_until, run_once

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"
# Debian's prometheus package, which scripts/install-deps.sh installs.
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"


def gateway(conn):
    """CONNECT open:N echoes N bytes; refuse4 and refuse5 refuse; any
    forwarded request gets REPLY."""
    head = conn.read_until(b"\r\n\r\n").decode("latin-1")
    first = head.split("\r\n", 1)[0]
    if first.startswith("CONNECT open:"):
        n = int(first.split()[1].split(":")[1])
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        start = head.index("\r\n\r\n") + 4
        got = len(conn.received) - start
        while got < n:
            before = len(conn.received)
            conn.read_exactly(len(conn.received) + 1, timeout=10)
            if len(conn.received) == before:
                return
            got = len(conn.received) - start
        conn.send(bytes(conn.received[start:start + n]))
        conn.read_to_end(timeout=10)
    elif first.startswith("CONNECT refuse4"):
        conn.send(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nno\n")
    elif first.startswith("CONNECT refuse5"):
        conn.send(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
    else:
        conn.send(REPLY)


def scrape(port, path="/metrics", method="GET", timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        raw = recv_all(s, timeout)
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body.decode()


def samples(text):
    """{'name{labels}': value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def tunnel(relay, n):
    s = relay.connect()
    try:
        s.sendall(f"CONNECT open:{n} HTTP/1.1\r\nHost: open:{n}\r\n\r\n".encode())
        assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
        data = os.urandom(n)
        want = hashlib.sha256(data).hexdigest()
        digest = hashlib.sha256()
        assert duplex(s, data, n, digest) == n
        assert digest.hexdigest() == want
        s.shutdown(socket.SHUT_WR)
        recv_all(s)
    finally:
        s.close()


def mixed_load(relay, token_file):
    """Known traffic; returns what the counters must say."""
    for n in (1000, 2000, 3000):
        tunnel(relay, n)
    for _ in range(2):
        assert ask(relay, b"CONNECT refuse4:443 HTTP/1.1\r\nHost: refuse4:443\r\n\r\n").startswith(b"HTTP/1.1 407 ")
    assert ask(relay, b"CONNECT refuse5:443 HTTP/1.1\r\nHost: refuse5:443\r\n\r\n").startswith(b"HTTP/1.1 503 ")
    for _ in range(2):
        assert ask(relay, b"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n") == REPLY
    assert ask(relay, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert ask(relay, b"TRACE http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n").startswith(b"HTTP/1.1 405 ")
    assert ask(relay, b"\x16\x03\x01 not http\r\n\r\n") == b""
    # The token file gone for one request: a 502 and its counter.
    os.rename(token_file, token_file + ".away")
    try:
        assert ask(relay, b"CONNECT open:1 HTTP/1.1\r\nHost: open:1\r\n\r\n") == plain_error(
            502, "Bad Gateway", "session token unavailable\n")
    finally:
        os.rename(token_file + ".away", token_file)
    return {
        "korvel_egress_connections_accepted_total": 12,
        'korvel_egress_requests_total{mode="tunnel",outcome="opened"}': 3,
        'korvel_egress_requests_total{mode="tunnel",outcome="refused",class="4xx"}': 2,
        'korvel_egress_requests_total{mode="tunnel",outcome="refused",class="5xx"}': 1,
        'korvel_egress_requests_total{mode="tunnel",outcome="refused",class="other"}': 0,
        'korvel_egress_requests_total{mode="tunnel",outcome="token_unavailable"}': 1,
        'korvel_egress_requests_total{mode="forward",outcome="forwarded"}': 2,
        'korvel_egress_requests_total{mode="none",outcome="origin_form"}': 1,
        'korvel_egress_requests_total{mode="none",outcome="trace"}': 1,
        'korvel_egress_requests_total{mode="none",outcome="unreadable_head"}': 1,
        'korvel_egress_requests_total{mode="tunnel",outcome="gateway_unreachable"}': 0,
        "korvel_egress_tunnels_open": 0,
        "korvel_egress_forwards_in_progress": 0,
        "korvel_egress_http2_sessions": 0,
        'korvel_egress_bytes_total{direction="client_to_gateway"}': 6000,
        'korvel_egress_bytes_total{direction="gateway_to_client"}': 6000 + 2 * len(REPLY),
        'korvel_egress_gateway_dials_total{result="ok"}': 3 + 3 + 2,
        'korvel_egress_gateway_dials_total{result="failed"}': 0,
        "korvel_egress_answer_seconds_count": 3 + 3 + 2,
        "korvel_egress_gateway_dial_seconds_count": 3 + 3 + 2,
    }


@pytest.fixture
def metered(gateways, start_relay, token_file):
    gw = gateways(gateway)
    port = free_port()
    relay = start_relay(gw.url, token_file, KORVEL_EGRESS_METRICS_LISTEN=f"127.0.0.1:{port}")
    return relay, port


def settled(port, want, timeout=10):
    """The scrape once the counters say what want says (the last tunnel's
    end is counted a moment after its client has seen it), or the last one."""
    end = time.time() + timeout
    while True:
        head, text = scrape(port)
        got = samples(text)
        if all(got.get(k) == v for k, v in want.items()) or time.time() > end:
            return head, text, got
        time.sleep(0.05)


def test_a_scrape_counts_what_passed(metered, token_file):
    relay, port = metered
    want = mixed_load(relay, token_file)
    head, text, got = settled(port, want)
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert "Content-Type: text/plain; version=0.0.4; charset=utf-8" in head
    assert {k: got.get(k) for k in want} == want
    assert got["process_open_fds"] >= 4
    assert got["process_max_fds"] > 0
    assert got["process_resident_memory_bytes"] > 1 << 20
    assert abs(got["process_start_time_seconds"] - time.time()) < 60
    info = [k for k in got if k.startswith("korvel_egress_build_info{")]
    assert len(info) == 1 and re.search(r'version="v0\.1\.0 \([0-9a-f]{12}\)"', info[0]), info
    # No sample names a destination.
    for host in ("open:", "refuse4", "refuse5", "example.com"):
        assert host not in text
    # No line per request: the start-up line and the token's ERROR only. The
    # relay's standard error is read by a thread of the harness, which may
    # not have the ERROR line yet (seen under ASan on two CPUs).
    relay.wait_for_record(lambda r: r["msg"] == "session token unavailable")
    assert [r["msg"] for r in relay.records()] == ["korvel-egress-relay listening", "session token unavailable"]


def test_promtool_finds_nothing_to_fault(metered, token_file):
    relay, port = metered
    mixed_load(relay, token_file)
    _, text = scrape(port)
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
    assert check.stdout.decode().strip() == "" and check.stderr.decode().strip() == "", check


@pytest.mark.parametrize("method,path,status", [
    ("GET", "/", "404 Not Found"),
    ("GET", "/metrics/x", "404 Not Found"),
    ("POST", "/metrics", "405 Method Not Allowed"),
    ("DELETE", "/metrics", "405 Method Not Allowed"),
])
def test_anything_but_get_metrics_is_refused(metered, method, path, status):
    _, port = metered
    head, _ = scrape(port, path, method)
    assert head.startswith(f"HTTP/1.1 {status}\r\n"), head
    if status.startswith("405"):
        assert "\r\nAllow: GET\r\n" in head


def test_stalled_scrapers_hold_up_nothing(metered):
    """Scrapers that send half a head, or a head byte by byte for ever, or
    ask and never read: tunnels and scrapes go on beside them, and the
    stalled ones are let go within their bounds (5 s for a head)."""
    relay, port = metered
    silent = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(20)]
    for s in silent:
        s.sendall(b"GET /metr")
    endless = socket.create_connection(("127.0.0.1", port), timeout=10)
    endless.sendall(b"GET /metrics HTTP/1.1\r\nX: ")
    unread = []
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
        unread.append(s)
    started = time.time()
    for _ in range(5):
        tunnel(relay, 10000)
        head, _ = scrape(port)
        assert head.startswith("HTTP/1.1 200 OK")
        endless.sendall(b"x" * 64)
    assert time.time() - started < 5, "tunnels and scrapes waited behind the stalled scrapers"
    # A head that never ends is cut at 8 KiB, or at 5 s, whichever comes first.
    endless.settimeout(10)
    try:
        endless.sendall(b"x" * 9000)
        tail = recv_all(endless, 10)
        assert tail == b"" or tail.startswith(b"HTTP/1.1 400 "), tail
    except (BrokenPipeError, ConnectionResetError):
        pass
    for s in silent:
        assert recv_all(s, 10) == b""  # closed within the head's 5 s, unanswered
    for s in silent + unread + [endless]:
        s.close()


def listening_ports(pid):
    """The TCP ports pid listens on, from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def test_unset_listens_on_nothing_more(gateways, start_relay, token_file, metered):
    gw = gateways(gateway)
    plain = start_relay(gw.url, token_file)
    assert listening_ports(plain.proc.pid) == {plain.port}
    relay, port = metered
    assert listening_ports(relay.proc.pid) == {relay.port, port}


@pytest.mark.parametrize("value", ["127.0.0.1", "127.0.0.1:0", ":9464", "127.0.0.1:99999", "::1", "x:y"])
def test_a_bad_address_is_a_config_error(value, token_file):
    status, out, err = run_once(env={"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9", "KORVEL_TOKEN_FILE": token_file,
                                     "KORVEL_EGRESS_RELAY_LISTEN": f"127.0.0.1:{free_port()}",
                                     "KORVEL_EGRESS_METRICS_LISTEN": value})
    assert status == 2 and out == b""
    lines = [json.loads(x) for x in err.decode().splitlines()]
    assert [(r["level"], r["msg"]) for r in lines] == [("ERROR", "config")]
    assert lines[0]["err"].startswith("KORVEL_EGRESS_METRICS_LISTEN: invalid listen address")


def test_an_address_taken_is_a_listen_error(token_file):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        status, _, err = run_once(env={"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9",
                                       "KORVEL_TOKEN_FILE": token_file,
                                       "KORVEL_EGRESS_RELAY_LISTEN": f"127.0.0.1:{free_port()}",
                                       "KORVEL_EGRESS_METRICS_LISTEN": f"127.0.0.1:{taken.getsockname()[1]}"})
    assert status == 1
    lines = [json.loads(x) for x in err.decode().splitlines()]
    assert [(r["level"], r["msg"]) for r in lines] == [("ERROR", "listen")]


def test_a_prometheus_server_scrapes_the_counters(metered, token_file):
    """A real Prometheus server, on loopback, scrapes the relay every second
    while traffic passes; its HTTP API then gives the counters that the
    traffic must have made."""
    relay, port = metered
    work = tempfile.mkdtemp(prefix="korvel-prom-")
    web = free_port()
    try:
        with open(f"{work}/prometheus.yml", "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: relay\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{port}']\n        labels: {{sandbox: 'one'}}\n")
        prom = subprocess.Popen([PROMETHEUS, f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/data",
                                 f"--web.listen-address=127.0.0.1:{web}"], stdout=subprocess.DEVNULL,
                                stderr=open(f"{work}/prometheus.log", "wb"))
        try:
            def query(q):
                url = f"http://127.0.0.1:{web}/api/v1/query?" + urllib.parse.urlencode({"query": q})
                with urllib.request.urlopen(url, timeout=5) as r:
                    return json.load(r)["data"]["result"]

            def wait_for(q, value, timeout=30):
                end = time.time() + timeout
                last = None
                while time.time() < end:
                    try:
                        last = query(q)
                        if last and float(last[0]["value"][1]) == value:
                            return
                    except OSError:
                        pass
                    time.sleep(0.25)
                raise AssertionError(f"{q}: {last}, wanted {value}; log: {open(f'{work}/prometheus.log').read()[-2000:]}")

            wait_for('up{job="relay"}', 1)
            want = mixed_load(relay, token_file)
            for key, value in want.items():
                wait_for(key if "{" not in key else key.replace("{", '{job="relay",', 1), value)
            wait_for('sum(korvel_egress_requests_total{outcome="refused"})', 3)
        finally:
            prom.terminate()
            prom.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)
