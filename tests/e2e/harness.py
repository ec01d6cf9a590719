"""Runs the real relay executable against fake gateways over real sockets.

Everything binds to 127.0.0.1. A FakeGateway records every byte each
connection sends it and answers with a scripted handler, in plain TCP or TLS.
"""
import json
import select
import os
import resource
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

RELAY_BIN = os.environ.get("KORVEL_RELAY_BIN", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """One relay process. Its standard error is collected line by line."""

    def __init__(self, env=None, args=(), listen=None, limits=None, cpus=None, preexec=None):
        """limits: optional {resource.RLIMIT_*: (soft, hard)} set in the child
        before it runs the relay. cpus: optional set of CPUs the relay may run
        on (its default count of event loops follows them). preexec: optional
        function the child runs last before the relay."""
        self.port = None
        self.listen = listen
        # A port picked here may be taken by another process before the relay
        # binds it; wait_listening() then starts it again on another one.
        self._own_port = listen is None
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if "TZ" in os.environ:
            full_env["TZ"] = os.environ["TZ"]
        self._base_env = full_env
        self._extra_env = env or {}
        self._args = args
        self._limits = limits
        self._cpus = cpus
        self._preexec = preexec
        self._spawn()

    def _spawn(self):
        if self._own_port:
            self.port = free_port()
            self.listen = f"127.0.0.1:{self.port}"
        full_env = dict(self._base_env)
        full_env["KORVEL_EGRESS_RELAY_LISTEN"] = self.listen
        full_env.update(self._extra_env)
        self.env = {k: v for k, v in full_env.items() if v is not None}
        limits, cpus, extra = self._limits or {}, self._cpus, self._preexec

        def preexec():
            for which, values in limits.items():
                resource.setrlimit(which, values)
            if cpus:
                os.sched_setaffinity(0, cpus)
            if extra:
                extra()
        self.proc = subprocess.Popen(
            [RELAY_BIN, *self._args], env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        self.proc_stdout = None  # what it wrote to standard output, once stopped
        self.stderr_lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.stderr_lines.append(raw.decode("utf-8", "replace"))

    def records(self):
        with self._lock:
            return [json.loads(line) for line in self.stderr_lines]

    def raw_stderr(self):
        with self._lock:
            return "".join(self.stderr_lines)

    def wait_for_record(self, predicate, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            for r in self.records():
                if predicate(r):
                    return r
            if self.proc.poll() is not None and not self._reader.is_alive():
                break
            time.sleep(0.02)
        raise AssertionError(f"no matching log record; stderr was:\n{self.raw_stderr()}")

    def wait_listening(self, timeout=10):
        for _ in range(5):
            rec = self.wait_for_record(
                lambda r: r.get("msg") in ("korvel-egress-relay listening", "listen"), timeout)
            if rec["msg"] != "listen":
                return rec
            if not (self._own_port and "in use" in rec.get("err", "")):
                break
            self.stop()
            self._spawn()
        raise AssertionError(f"the relay did not listen; stderr was:\n{self.raw_stderr()}")

    def connect(self, timeout=20):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def wait_exit(self, timeout=10):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def stdout(self):
        return self.proc.stdout.read()

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self._reader.join(timeout=5)
        if self.proc_stdout is None and not self.proc.stdout.closed:
            self.proc_stdout = self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.stderr.close()


def run_once(args=(), env=None, timeout=10):
    """Runs the executable to completion; returns (status, stdout, stderr)."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    full_env.update(env or {})
    p = subprocess.run([RELAY_BIN, *args], env=full_env, capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


class GatewayConn:
    """What one connection to the fake gateway carried."""

    def __init__(self, sock):
        self.sock = sock
        self.received = bytearray()
        self.closed_by_peer = threading.Event()
        self.done = threading.Event()
        self.tls_server_name = None

    def read_until(self, marker, timeout=10):
        """Reads until marker has arrived; returns everything received so far."""
        end = time.time() + timeout
        while marker not in self.received:
            self.sock.settimeout(max(0.01, end - time.time()))
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                raise AssertionError(f"gateway waited for {marker!r}; got {bytes(self.received)!r}")
            if not chunk:
                self.closed_by_peer.set()
                raise AssertionError(f"peer closed before {marker!r}; got {bytes(self.received)!r}")
            self.received += chunk
        return bytes(self.received)

    def read_exactly(self, n, timeout=10):
        end = time.time() + timeout
        while len(self.received) < n:
            self.sock.settimeout(max(0.01, end - time.time()))
            chunk = self.sock.recv(65536)
            if not chunk:
                self.closed_by_peer.set()
                break
            self.received += chunk
        return bytes(self.received)

    def read_to_end(self, timeout=10):
        end = time.time() + timeout
        while True:
            self.sock.settimeout(max(0.01, end - time.time()))
            try:
                chunk = self.sock.recv(65536)
            except ssl.SSLError:
                break
            if not chunk:
                self.closed_by_peer.set()
                break
            self.received += chunk
        return bytes(self.received)

    def send(self, data):
        self.sock.sendall(data)


class FakeGateway:
    """A scripted gateway proxy on 127.0.0.1 (or another loopback address,
    bind, and a given port). handler(conn) runs per connection in a thread
    of its own; the connection is closed when it returns."""

    def __init__(self, handler, tls_context=None, handshake=True, bind="127.0.0.1", port=0):
        self.handler = handler
        self.tls_context = tls_context
        self.handshake = handshake
        self.conns = []
        self.errors = []
        self._lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((bind, port))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Semaphore(0)
        self._stop = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    @property
    def url(self):
        scheme = "https" if self.tls_context else "http"
        return f"{scheme}://127.0.0.1:{self.port}"

    def _accept_loop(self):
        while not self._stop:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(s,), daemon=True).start()

    def _serve(self, s):
        conn = GatewayConn(s)
        try:
            if self.tls_context is not None and self.handshake:
                names = []
                ctx = self.tls_context
                ctx.sni_callback = lambda sslobj, name, c: names.append(name)
                s.settimeout(10)
                conn.sock = ctx.wrap_socket(s, server_side=True)
                conn.tls_server_name = names[0] if names else None
            with self._lock:
                self.conns.append(conn)
            self.accepted.release()
            self.handler(conn)
        except Exception as e:  # recorded for the test to inspect
            with self._lock:
                self.errors.append(e)
        finally:
            conn.done.set()
            try:
                conn.sock.close()
            except OSError:
                pass

    def wait_conn(self, timeout=10):
        if not self.accepted.acquire(timeout=timeout):
            raise AssertionError("the gateway was never contacted")
        with self._lock:
            return self.conns[-1]

    def close(self):
        self._stop = True
        self.sock.close()


def recv_all(sock, timeout=10):
    """Everything the peer sends until it closes."""
    sock.settimeout(timeout)
    data = bytearray()
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


TCP_CLOSE = 7  # the first byte of TCP_INFO, once a reset has closed the connection


def ending(sock, timeout=10):
    """How the peer ends what it sends: "reset", "end of data" (a FIN, or a
    TLS close_notify), or "nothing" when it has not ended by timeout. Bytes
    before the end are dropped. A TLS socket takes a reset for the end of
    TCP without close_notify; the state of the TCP connection, which only a
    reset closes while this side still holds it open, tells the two apart."""
    if isinstance(sock, ssl.SSLSocket):
        sock.suppress_ragged_eofs = False
    end = time.time() + timeout
    try:
        while time.time() < end:
            sock.settimeout(max(0.01, end - time.time()))
            try:
                if not sock.recv(65536):
                    return "end of data"
            except (socket.timeout, TimeoutError):
                break
    except ConnectionResetError:
        return "reset"
    except ssl.SSLEOFError:
        closed = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == TCP_CLOSE
        return "reset" if closed else "end of data"
    return "nothing"


def duplex(sock, data, expect, digest, timeout=60):
    """Sends data while reading expect bytes into digest, in one thread: an
    SSL socket must never be used from two threads at once. Returns the
    number of bytes read."""
    sock.setblocking(False)
    sent = got = 0
    end = time.time() + timeout
    try:
        while (sent < len(data) or got < expect) and time.time() < end:
            pending = got < expect and getattr(sock, "pending", lambda: 0)() > 0
            r, w, _ = select.select([sock] if got < expect else [], [sock] if sent < len(data) else [], [],
                                    0 if pending else 1)
            if got < expect and (r or pending):
                try:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    digest.update(chunk)
                    got += len(chunk)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
            if w:
                try:
                    sent += sock.send(data[sent:sent + 65536])
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
    finally:
        sock.setblocking(True)
    return got


def ask(relay, raw, timeout=10):
    """Sends raw on a new connection and returns everything until the relay closes it."""
    s = relay.connect()
    try:
        s.sendall(raw)
        return recv_all(s, timeout)
    finally:
        s.close()


def recv_until(sock, marker, timeout=10):
    sock.settimeout(timeout)
    data = bytearray()
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"closed before {marker!r}; got {bytes(data)!r}")
        data += chunk
    return bytes(data)


def plain_error(status, reason, body):
    body = body.encode() if isinstance(body, str) else body
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Type: text/plain\r\nConnection: close\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class Certs:
    """A throw-away CA and certificates made with the openssl command."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvel-certs-")
        self.ca_key, self.ca_cert = self._ca("ca")
        self.other_ca_key, self.other_ca_cert = self._ca("other-ca")
        self.server = self._leaf("server", self.ca_key, self.ca_cert,
                                 "DNS:localhost,IP:127.0.0.1")
        self.wrong_name = self._leaf("wrong", self.ca_key, self.ca_cert, "DNS:other.example")
        self.untrusted = self._leaf("untrusted", self.other_ca_key, self.other_ca_cert,
                                    "DNS:localhost,IP:127.0.0.1")

    def _run(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=self.dir)

    def _ca(self, name):
        key, cert = f"{self.dir}/{name}.key", f"{self.dir}/{name}.pem"
        self._run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
                  "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return key, cert

    def _leaf(self, name, ca_key, ca_cert, san):
        key, csr, cert = (f"{self.dir}/{name}.key", f"{self.dir}/{name}.csr",
                          f"{self.dir}/{name}.pem")
        ext = f"{self.dir}/{name}.ext"
        with open(ext, "w") as f:
            f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
        self._run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", csr, "-subj", f"/CN={name}")
        self._run("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                  "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key

    def server_context(self, which="server"):
        cert, key = getattr(self, which)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        return ctx

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def write_file(directory, name, content, mode=0o600):
    path = os.path.join(directory, name)
    with open(path, "w" if isinstance(content, str) else "wb") as f:
        f.write(content)
    os.chmod(path, mode)
    return path
