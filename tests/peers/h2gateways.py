"""Real HTTP/2 gateways in front of a scripted HTTP/1.1 CONNECT gateway.

nghttpx (in its HTTP/2 proxy mode) and HAProxy each take the relay's
tunnels as HTTP/2 streams, on a TLS port that offers h2 by ALPN and on a
cleartext one that takes h2 with prior knowledge, and pass every CONNECT on
as an HTTP/1.1 CONNECT to one backend: a scripted
gateway that records what arrived and behaves as the target's first label
says (see ConnectBackend). Both front proxies log one line per stream, with
the client's port, so that a test can count the relay's connections.

Everything binds to 127.0.0.1 with free ports, in one temporary folder, and is
stopped by PID.
"""

from __future__ import annotations

import hashlib
import os
import pathlib
import signal
import socket
import sys
import threading
import time
from dataclasses import dataclass, field

import stack

_E2E = str(pathlib.Path(__file__).resolve().parents[1] / "e2e")
if _E2E not in sys.path:
    sys.path.insert(0, _E2E)
import harness  # noqa: E402  (the scripted gateway and the relay of the end-to-end suite)

# Large windows and stream limits on the front proxies: with their defaults
# (64 KiB windows, 100 streams, nghttpx's 8 backend connections per target)
# bulk tunnels crawl and the relay would need a second session for 200
# tunnels, which is not what these tests are about.
STREAM_WINDOW = 16 * 1024 * 1024
CONNECTION_WINDOW = 64 * 1024 * 1024
MAX_STREAMS = 1000
LIMITED_STREAMS = 100  # nghttpx's default

LOG_TAG = "korvel-h2peers"


# --- the backend: an HTTP/1.1 CONNECT gateway -------------------------------

@dataclass
class Tunnel:
    """One CONNECT as it arrived at the backend, and what its script saw."""
    target: str
    request_line: str
    headers: list[tuple[str, str]]
    conn: harness.GatewayConn
    start: int  # where the tunnel's bytes begin in conn.received
    results: dict = field(default_factory=dict)
    done: threading.Event = field(default_factory=threading.Event)

    def header(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def payload(self) -> bytes:
        """The tunnel bytes the backend received after the CONNECT head."""
        return bytes(self.conn.received[self.start:])


def _read_more(conn: harness.GatewayConn, timeout: float) -> bool:
    """One read into conn.received; False on end of data or timeout."""
    conn.sock.settimeout(timeout)
    try:
        chunk = conn.sock.recv(65536)
    except (socket.timeout, TimeoutError):
        return False
    except OSError:
        conn.closed_by_peer.set()
        return False
    if not chunk:
        conn.closed_by_peer.set()
        return False
    conn.received += chunk
    return True


def _head_end(conn: harness.GatewayConn, start: int, timeout: float) -> int | None:
    """Where the request head that begins at start ends (after its blank
    line); None if the connection ends or stays silent first."""
    end = time.monotonic() + timeout
    while (i := conn.received.find(b"\r\n\r\n", start)) < 0:
        left = end - time.monotonic()
        if left <= 0 or not _read_more(conn, left):
            return None
    return i + 4


def _wait_payload(t: Tunnel, marker: bytes, timeout: float = 20) -> bool:
    end = time.monotonic() + timeout
    while marker not in t.payload():
        left = end - time.monotonic()
        if left <= 0 or not _read_more(t.conn, left):
            return False
    return True


def _read_until_end(t: Tunnel, timeout: float) -> bool:
    """Reads until the peer ends its side; True if it did within timeout."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        if not _read_more(t.conn, left):
            return t.conn.closed_by_peer.is_set()


def _shut_write(t: Tunnel) -> None:
    try:
        t.conn.sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class ConnectBackend:
    """The scripted gateway behind the front proxies.

    The first label of the CONNECT target picks the script (the rest of the
    name keeps each test's tunnels apart):
      hello.*           200 with "server-hello" right behind it; on
                        "client-hello|more", "|bye", then the end.
      line.*            200; echoes everything up to the first "\\n", then
                        waits for "bye\\n" (or the end) and ends.
      uphalf.*          200; reads "upload-then-eof", waits up to 2 s for the
                        end of the client's data, then sends "late-data;"
                        three times and ends.
      downhalf.*        200 and "download-done", ends its side at once, and
                        records what comes after.
      duplex-N.*        200; sends N random bytes while reading N, then ends.
      download-N.*      200 and N random bytes, then ends at once.
      upload-N.*        200; reads N bytes, answers their SHA-256 in hex, ends.
      refuse-S-N.*      status S with an N-byte body (Content-Length); the
                        connection stays open for the next CONNECT.
      silent.*          no answer; waits up to 30 s for the end.
    Any other target gets the line script.
    """

    def __init__(self):
        self._lock = threading.Condition()
        self.tunnels: list[Tunnel] = []
        self.open_now = 0
        self.open_max = 0
        self.gateway = harness.FakeGateway(self._serve)
        self.port = self.gateway.port

    def close(self) -> None:
        self.gateway.close()

    def reset_peak(self) -> None:
        with self._lock:
            self.open_max = self.open_now

    def mark(self) -> int:
        with self._lock:
            return len(self.tunnels)

    def wait_tunnel(self, target: str, after: int = 0, timeout: float = 20) -> Tunnel:
        """The first CONNECT for target among those after the first `after`."""
        end = time.monotonic() + timeout
        with self._lock:
            while True:
                found = [t for t in self.tunnels[after:] if t.target == target]
                if found:
                    return found[0]
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no CONNECT for {target} reached the backend")
                self._lock.wait(left)

    def _serve(self, conn: harness.GatewayConn) -> None:
        # A refusal leaves the connection open for the front proxy's next
        # CONNECT, as a gateway that keeps connections alive does: nghttpx
        # sends its next one on it.
        start, timeout = 0, 20
        while (end := _head_end(conn, start, timeout)) is not None:
            head = bytes(conn.received[start:end - 4])
            lines = head.decode("latin-1").split("\r\n")
            headers = []
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers.append((name.strip(), value.strip()))
            parts = lines[0].split(" ")
            target = parts[1] if len(parts) == 3 else ""
            t = Tunnel(target, lines[0], headers, conn, end)
            with self._lock:
                self.tunnels.append(t)
                self.open_now += 1
                self.open_max = max(self.open_max, self.open_now)
                self._lock.notify_all()
            try:
                refused = self._script(t)
            finally:
                with self._lock:
                    self.open_now -= 1
                t.done.set()
            if not refused:
                return
            start, timeout = end, 10

    def _script(self, t: Tunnel) -> bool:
        """Runs the target's script; True if it refused the tunnel."""
        host = t.target.rsplit(":", 1)[0]
        label = host.split(".")[0]
        kind, _, arg = label.partition("-")
        send = t.conn.send
        if kind == "refuse":
            status, _, size = arg.partition("-")
            body = refusal_body(int(size))
            send(f"HTTP/1.1 {status} Refused\r\nContent-Type: text/plain\r\n"
                 f"Proxy-Authenticate: Bearer\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
            return True
        if kind == "hello":
            send(b"HTTP/1.1 200 OK\r\nX-Gw: 1\r\n\r\nserver-hello")
            t.results["complete"] = _wait_payload(t, b"client-hello|more")
            send(b"|bye")
            _shut_write(t)
            _read_until_end(t, 5)
        elif kind == "uphalf":
            send(b"HTTP/1.1 200 OK\r\n\r\n")
            t.results["complete"] = _wait_payload(t, b"upload-then-eof")
            t.results["client ended"] = _read_until_end(t, 2)
            t.results["upload"] = t.payload()
            for _ in range(3):
                send(b"late-data;")
                time.sleep(0.05)
            _shut_write(t)
            _read_until_end(t, 5)
        elif kind == "silent":
            _read_until_end(t, 30)
        elif kind == "downhalf":
            send(b"HTTP/1.1 200 OK\r\n\r\ndownload-done")
            _shut_write(t)
            t.results["client ended"] = _read_until_end(t, 10)
            t.results["after"] = t.payload()
        elif kind == "duplex":
            size = int(arg)
            send(b"HTTP/1.1 200 OK\r\n\r\n")
            data = os.urandom(size)
            got = hashlib.sha256(t.payload())
            n = len(t.payload())
            n += harness.duplex(t.conn.sock, data, size - n, got, timeout=90)
            t.results.update(sent=hashlib.sha256(data).hexdigest(), received=got.hexdigest(), count=n)
            _shut_write(t)
            _read_until_end(t, 10)
        elif kind == "download":
            data = os.urandom(int(arg))
            t.results["sent"] = hashlib.sha256(data).hexdigest()
            send(b"HTTP/1.1 200 OK\r\n\r\n" + data)
            _shut_write(t)
            _read_until_end(t, 30)
        elif kind == "upload":
            size = int(arg)
            send(b"HTTP/1.1 200 OK\r\n\r\n")
            end = time.monotonic() + 90
            while len(t.payload()) < size and time.monotonic() < end:
                if not _read_more(t.conn, end - time.monotonic()):
                    break
            digest = hashlib.sha256(t.payload()).hexdigest()
            t.results.update(count=len(t.payload()), received=digest)
            send(digest.encode())
            _shut_write(t)
            _read_until_end(t, 10)
        else:
            send(b"HTTP/1.1 200 OK\r\n\r\n")
            t.results["complete"] = _wait_payload(t, b"\n")
            line = t.payload()
            send(line)
            t.results["line"] = line
            _wait_payload(t, line + b"bye\n", timeout=60)
            _shut_write(t)
            _read_until_end(t, 5)
        return False


def refusal_body(size: int) -> bytes:
    unit = b"korvel h2 peers: refused. "
    return (unit * (size // len(unit) + 1))[:size]


# --- the front proxies -------------------------------------------------------

@dataclass
class LogEntry:
    frontend_port: int
    client_port: int
    protocol: str   # "HTTP/2" or "HTTP/1.1", as the front proxy saw the request
    method: str
    target: str
    status: str


class FrontProxy:
    """One front proxy process with its TLS and its cleartext port."""

    def __init__(self, kind: str, proc: stack.Proc, tls_port: int, h2c_port: int,
                 log_path: pathlib.Path, d: pathlib.Path):
        self.kind = kind
        self.proc = proc
        self.tls_port = tls_port
        self.h2c_port = h2c_port
        self.log_path = log_path
        self.dir = d

    def kill(self) -> None:
        """Ends the process at once, as a crash would: every connection breaks."""
        self.proc.stop(signal.SIGKILL)

    def restart(self) -> None:
        """The same command line again, on the same ports."""
        self.proc = stack.Proc(self.kind, self.proc.argv, self.proc.log_path, cwd=self.dir)
        _started(self)

    def entries(self) -> list[LogEntry]:
        try:
            text = self.log_path.read_text(errors="replace")
        except OSError:
            return []
        out = []
        for line in text.splitlines():
            if not line.startswith(LOG_TAG + " "):
                continue
            f = line.split(" ")
            proto = f[3].replace("HTTP/2.0", "HTTP/2")
            out.append(LogEntry(int(f[1]), int(f[2]), proto, f[4], f[5], f[6]))
        return out

    def stop(self) -> None:
        self.proc.stop()


def start_nghttpx(d: pathlib.Path, certs: dict, backend_port: int,
                  max_streams: int = MAX_STREAMS, extra: tuple[str, ...] = ()) -> FrontProxy:
    d.mkdir()
    tls_port, h2c_port = _two_ports()
    empty = d / "empty.conf"
    empty.write_text("")  # instead of the system's /etc/nghttpx/nghttpx.conf
    log = d / "access.log"
    argv = [
        stack.tool("nghttpx"), f"--conf={empty}", "--single-process", "--workers=1",
        "--http2-proxy",
        f"--frontend=127.0.0.1,{tls_port}", f"--frontend=127.0.0.1,{h2c_port};no-tls",
        f"--backend=127.0.0.1,{backend_port}",
        # Every CONNECT goes to the one backend, 200 of them at once.
        f"--backend-connections-per-host={MAX_STREAMS}",
        f"--frontend-http2-max-concurrent-streams={max_streams}",
        f"--frontend-http2-window-size={STREAM_WINDOW}",
        f"--frontend-http2-connection-window-size={CONNECTION_WINDOW}",
        "--backend-request-buffer=1M", "--backend-response-buffer=1M",
        "--no-via", "--no-ocsp",
        f"--accesslog-file={log}", "--accesslog-write-early",
        f"--accesslog-format={LOG_TAG} $server_port $remote_port $protocol_version $method $path $status",
        f"--errorlog-file={d / 'error.log'}", "--log-level=WARN", *extra,
        str(certs["gateway_key"]), str(certs["gateway"]),
    ]
    proc = stack.Proc("nghttpx", argv, d / "nghttpx.out", cwd=d)
    return _started(FrontProxy("nghttpx", proc, tls_port, h2c_port, log, d))


def start_haproxy(d: pathlib.Path, certs: dict, backend_port: int) -> FrontProxy:
    d.mkdir()
    tls_port, h2c_port = _two_ports()
    combined = d / "gateway-combined.pem"
    combined.write_bytes(certs["gateway"].read_bytes() + certs["gateway_key"].read_bytes())
    conf = d / "haproxy.cfg"
    conf.write_text(f"""global
  log stderr format raw local0
  maxconn 4096
  tune.h2.max-concurrent-streams {MAX_STREAMS}
  tune.h2.initial-window-size {STREAM_WINDOW}

defaults
  mode http
  log global
  # One line per stream as soon as the gateway answered, not at its end.
  option logasap
  log-format "{LOG_TAG} %fp %cp %HV %HM %HU %ST"
  timeout connect 5s
  timeout client 120s
  timeout server 120s
  timeout tunnel 120s
  timeout http-keep-alive 120s

frontend h2gateway
  bind 127.0.0.1:{tls_port} ssl crt {combined} alpn h2,http/1.1
  bind 127.0.0.1:{h2c_port} proto h2
  default_backend connect_gateway

backend connect_gateway
  server gw 127.0.0.1:{backend_port}
""")
    stack.run([stack.tool("haproxy"), "-c", "-q", "-f", str(conf)])
    log = d / "haproxy.out"
    proc = stack.Proc("haproxy", [stack.tool("haproxy"), "-db", "-f", str(conf)], log, cwd=d)
    return _started(FrontProxy("haproxy", proc, tls_port, h2c_port, log, d))


def _two_ports() -> tuple[int, int]:
    a, b = stack.free_port(), stack.free_port()
    while b == a:
        b = stack.free_port()
    return a, b


def _started(fp: FrontProxy) -> FrontProxy:
    try:
        stack.wait_port(fp.tls_port, fp.proc)
        stack.wait_port(fp.h2c_port, fp.proc)
    except BaseException:
        fp.stop()
        raise
    return fp


@dataclass
class Gateway:
    """One of the front proxies' ports, as the relay is pointed at it.

    forwards_client_end: the end of the client's data reaches the backend as
    the end of its connection (HAProxy). nghttpx passes no END_STREAM of a
    tunnel on to an HTTP/1.1 backend.
    resets_after_end: the backend's end of data, while the client's side is
    still open, comes as END_STREAM followed at once by RST_STREAM(NO_ERROR)
    (nghttpx ends such tunnels so), rather than END_STREAM alone, after which
    the stream still carries the client's data (HAProxy)."""
    name: str
    proxy: FrontProxy
    tls: bool
    forwards_client_end: bool
    resets_after_end: bool

    @property
    def port(self) -> int:
        return self.proxy.tls_port if self.tls else self.proxy.h2c_port

    @property
    def url(self) -> str:
        return f"https://127.0.0.1:{self.port}" if self.tls else f"http://127.0.0.1:{self.port}"

    def mark(self) -> int:
        return len(self.proxy.entries())

    def entries_since(self, mark: int, count: int = 0, timeout: float = 10) -> list[LogEntry]:
        """This port's log entries after mark, once there are count of them.
        Connections that sent no request (the port checks at start-up) are
        left out."""
        end = time.monotonic() + timeout
        while True:
            got = [e for e in self.proxy.entries()[mark:]
                   if e.frontend_port == self.port and e.method != "<BADREQ>"]
            if len(got) >= count or time.monotonic() > end:
                return got
            time.sleep(0.05)


@dataclass
class H2Stack:
    root: pathlib.Path
    certs: dict
    backend: ConnectBackend
    proxies: dict[str, FrontProxy]

    def gateway(self, name: str, proxy: FrontProxy | None = None) -> Gateway:
        """The port that name (kind-front) picks, of the module's proxy of that
        kind or of the one given."""
        kind, _, front = name.partition("-")
        nghttpx = kind.startswith("nghttpx")
        return Gateway(name, proxy or self.proxies[kind], front == "tls",
                       forwards_client_end=not nghttpx, resets_after_end=nghttpx)

    def own_proxy(self, kind: str, d: pathlib.Path, extra: tuple[str, ...] = ()) -> FrontProxy:
        """Another front proxy of kind in front of the same backend, for one test."""
        if kind == "nghttpx":
            return start_nghttpx(d, self.certs, self.backend.port, extra=extra)
        assert not extra
        return start_haproxy(d, self.certs, self.backend.port)

    def stop(self) -> None:
        for p in self.proxies.values():
            p.stop()
        self.backend.close()


GATEWAYS = ["nghttpx-tls", "nghttpx-h2c", "haproxy-tls", "haproxy-h2c"]


def start(root: pathlib.Path) -> H2Stack:
    root.mkdir(parents=True)
    certs = stack.make_ca(root / "pki")
    backend = ConnectBackend()
    st = H2Stack(root, certs, backend, {})
    try:
        st.proxies["nghttpx"] = start_nghttpx(root / "nghttpx", certs, backend.port)
        st.proxies["haproxy"] = start_haproxy(root / "haproxy", certs, backend.port)
        # Another nghttpx that takes at most LIMITED_STREAMS streams per
        # connection, for the relay's second session.
        st.proxies["nghttpx_limited"] = start_nghttpx(root / "nghttpx-limited", certs, backend.port,
                                                      LIMITED_STREAMS)
        check_peers(st)
    except BaseException:
        st.stop()
        raise
    return st


# --- checking the peers themselves ---------------------------------------------

def h2_probe(gw: Gateway, backend: ConnectBackend, ca: pathlib.Path, script: str,
             data: bytes = b"", end: bool = False, timeout: float = 10) -> tuple[list, Tunnel]:
    """One CONNECT stream of a python-h2 client through gw to the backend's
    script: sends data (and END_STREAM if end) after the 200; returns the
    stream's events until it closed (or timeout) and the backend's record."""
    import h2.config
    import h2.connection
    import h2.events
    import ssl

    target = unique(script)
    mark = backend.mark()
    raw = socket.create_connection(("127.0.0.1", gw.port), timeout=timeout)
    sock = raw
    if gw.tls:
        ctx = ssl.create_default_context(cafile=str(ca))
        ctx.set_alpn_protocols(["h2"])
        sock = ctx.wrap_socket(raw, server_hostname="localhost")
        assert sock.selected_alpn_protocol() == "h2", f"{gw.name} did not pick h2"
    # A CONNECT has neither :scheme nor :path, which the library's checks want.
    conn = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=True, validate_outbound_headers=False, validate_inbound_headers=False))
    events = []
    try:
        conn.initiate_connection()
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "CONNECT"), (":authority", target),
                                ("proxy-authorization", "Bearer probe-token"),
                                ("user-agent", "korvel h2 peers probe")])
        sock.sendall(conn.data_to_send())
        deadline = time.monotonic() + timeout
        closed = False
        while not closed and time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = sock.recv(65536)
            except (socket.timeout, TimeoutError):
                break
            if not chunk:
                break
            for ev in conn.receive_data(chunk):
                events.append(ev)
                if isinstance(ev, h2.events.ResponseReceived) and (data or end):
                    conn.send_data(sid, data, end_stream=end)
                if isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                if isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    closed = True
                # nghttpx follows its END_STREAM with RST_STREAM while
                # our side is still open.
                if isinstance(ev, h2.events.StreamEnded) and (end or not gw.resets_after_end):
                    closed = True
            sock.sendall(conn.data_to_send())
    finally:
        sock.close()
    return events, backend.wait_tunnel(target, mark)


def check_peers(st: H2Stack) -> None:
    """Fails the set-up unless every port passes a CONNECT over h2 with its
    proxy-authorization to the backend, and the ends of data behave as the
    Gateway's flags say: the tests' expectations rest on them."""
    import h2.events

    for name in GATEWAYS:
        gw = st.gateway(name)
        events, t = h2_probe(gw, st.backend, st.certs["ca"], "downhalf")
        kinds = [type(e).__name__ for e in events]
        status = [dict(e.headers).get(b":status") for e in events if isinstance(e, h2.events.ResponseReceived)]
        body = b"".join(e.data for e in events if isinstance(e, h2.events.DataReceived))
        resets = [e.error_code for e in events if isinstance(e, h2.events.StreamReset)]
        assert status == [b"200"] and body == b"download-done" and "StreamEnded" in kinds, (name, events)
        assert resets == ([0] if gw.resets_after_end else []), (name, events)
        assert t.header("Proxy-Authorization") == ["Bearer probe-token"], (name, t.headers)
        assert t.request_line == f"CONNECT {t.target} HTTP/1.1", (name, t.request_line)
        if gw.tls:
            events, t = h2_probe(gw, st.backend, st.certs["ca"], "uphalf", b"upload-then-eof", end=True)
            assert t.done.wait(10), name
            assert t.results["upload"] == b"upload-then-eof", (name, t.results)
            assert t.results["client ended"] == gw.forwards_client_end, (name, t.results)


# --- the relay's side ----------------------------------------------------------

def start_relay(gw: Gateway, st: H2Stack, token_file: pathlib.Path, http2: bool = True,
                threads: int = 1, **env) -> harness.Relay:
    e = {"KORVEL_EGRESS_PROXY_URL": gw.url, "KORVEL_TOKEN_FILE": str(token_file),
         "KORVEL_EGRESS_CA_FILE": str(st.certs["ca"]), "KORVEL_EGRESS_THREADS": str(threads)}
    if http2:
        e["KORVEL_EGRESS_HTTP2"] = "1"
    e.update(env)
    relay = harness.Relay(e)
    try:
        relay.wait_listening()
    except BaseException:
        relay.stop()
        raise
    return relay


def read_to_end(sock: socket.socket, timeout: float = 20) -> tuple[bytes, str]:
    """Everything until the peer ends; and how it ended: "eof", "reset" or "timeout"."""
    end = time.monotonic() + timeout
    data = bytearray()
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return bytes(data), "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return bytes(data), "timeout"
        except ConnectionResetError:
            return bytes(data), "reset"
        if not chunk:
            return bytes(data), "eof"
        data += chunk


def unique(prefix: str) -> str:
    """A CONNECT target of its own for one tunnel, picking the backend's script by prefix."""
    return f"{prefix}.{os.urandom(5).hex()}.test:443"

