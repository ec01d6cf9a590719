"""The peers around the relay: origin, gateway, TLS front, the relay itself.

Everything runs on 127.0.0.1 with free ports, inside one temporary folder.
Every process is started in a session of its own and stopped by its PID
(and its descendants by theirs), whatever happens to the test.
"""

from __future__ import annotations

import ctypes
import hashlib
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field

REPO = pathlib.Path(__file__).resolve().parents[2]
SQUID_CONF = REPO / "scripts" / "gateway-squid-conf.sh"

# Names that only the gateway resolves (from its hosts file). Browsers send
# them through the proxy, which they would not do for loopback addresses.
ORIGIN_NAME = "origin.korvel.test"
ALLOWED_NAMES = [ORIGIN_NAME]

BIG_SIZE = 64 * 1024 * 1024
PARALLEL_COUNT = 50
PARALLEL_SIZE = 1024 * 1024
# Larger than the 4096 bytes of a refusal that the relay passes on for CONNECT.
DENY_PAGE_SIZE = 6000

CLEAN_ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


PROGRAMS = ["nginx", "squid", "stunnel", "curl", "chromium", "certutil", "openssl", "nghttpx", "haproxy"]


def tool(name: str) -> str:
    """Full path of a program; daemons live in /usr/sbin, which a user's PATH may lack."""
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not found:
        raise RuntimeError(f"{name} is not installed (tests/peers/install-peers.sh installs it)")
    return found


def missing_programs() -> list[str]:
    return [p for p in PROGRAMS if not (shutil.which(p) or shutil.which(p, path="/usr/sbin:/sbin"))]


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256_file(path: pathlib.Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # Runs in the child before exec: should the test runner itself be killed
    # outright, its peers go with it instead of living on.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def descendants(pid: int) -> list[int]:
    """PIDs of all living descendants of pid, children first."""
    found: list[int] = []
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    kids = [int(x) for x in f.read().split()]
            except OSError:
                continue
            for k in kids:
                if k not in found:
                    found.append(k)
                    todo.append(k)
    return found


class Proc:
    """A child process with its output in a log file, stopped by PID."""

    def __init__(self, name: str, argv: list[str], log: pathlib.Path, env: dict | None = None,
                 cwd: pathlib.Path | None = None, stdout=None):
        self.name = name
        self.argv = argv
        self.log_path = log
        self._log = open(log, "ab")
        self.popen = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=stdout if stdout is not None else self._log,
            stderr=self._log, env=env if env is not None else CLEAN_ENV, cwd=cwd,
            start_new_session=True)
        self.pid = self.popen.pid

    def alive(self) -> bool:
        return self.popen.poll() is None

    def log_text(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self, sig: int = signal.SIGTERM, grace: float = 5.0) -> None:
        kids = descendants(self.pid) if self.alive() else []
        if self.alive():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait(timeout=10)
        # Helpers that outlived their parent (renderers, squid's children).
        for k in kids:
            try:
                os.kill(k, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._log.close()


def wait_port(port: int, proc: Proc, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not proc.alive():
            raise RuntimeError(f"{proc.name} exited with {proc.popen.returncode}:\n{proc.log_text()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{proc.name} did not listen on port {port} within {timeout} s:\n{proc.log_text()}")


def run(argv: list[str], **kw) -> subprocess.CompletedProcess:
    return subprocess.run(argv, check=True, capture_output=True, env=CLEAN_ENV, timeout=60, **kw)


# --- certificates ---------------------------------------------------------

def make_ca(d: pathlib.Path) -> dict[str, pathlib.Path]:
    """A throw-away CA and two server certificates signed by it."""
    d.mkdir()
    ca_key, ca = d / "ca.key", d / "ca.pem"
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", ca_key, "-out", ca, "-days", "7", "-subj", "/CN=korvel peers throw-away CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    out = {"ca": ca}
    for name, san in (("origin", f"DNS:{ORIGIN_NAME}"), ("gateway", "DNS:localhost,IP:127.0.0.1")):
        key, csr, crt, ext = (d / f"{name}.key", d / f"{name}.csr", d / f"{name}.pem", d / f"{name}.ext")
        ext.write_text(f"subjectAltName={san}\nbasicConstraints=critical,CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                       "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", f"/CN={name}"])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-days", "7", "-out", crt, "-extfile", ext])
        out[name] = crt
        out[name + "_key"] = key
    return out


# --- origin ---------------------------------------------------------------

def write_site(www: pathlib.Path, nonce: str) -> dict[str, str]:
    """Static files of the origin; returns their SHA-256 by URL path."""
    www.mkdir()
    sums: dict[str, str] = {}
    (www / "page.html").write_text(
        "<!DOCTYPE html>\n<html><head><title>korvel peers</title></head><body>\n"
        f"<p id=\"static\">static text {nonce}</p>\n"
        "<script src=\"/app.js\"></script>\n</body></html>\n")
    # A subresource: its text shows up in the DOM only when a second request
    # through the relay succeeded, and it names the scheme the page came over.
    (www / "app.js").write_text(
        "var p = document.createElement('p'); p.id = 'script';\n"
        f"p.textContent = 'script text {nonce} over ' + location.protocol;\n"
        "document.body.appendChild(p);\n")
    with open(www / "big.bin", "wb") as f:
        h = hashlib.sha256()
        for _ in range(BIG_SIZE // (1 << 20)):
            chunk = os.urandom(1 << 20)
            h.update(chunk)
            f.write(chunk)
    sums["/big.bin"] = h.hexdigest()
    (www / "par").mkdir()
    for i in range(PARALLEL_COUNT):
        data = os.urandom(PARALLEL_SIZE)
        (www / "par" / f"{i}.bin").write_bytes(data)
        sums[f"/par/{i}.bin"] = hashlib.sha256(data).hexdigest()
    return sums


def nginx_conf(d: pathlib.Path, http_port: int, https_port: int, certs: dict) -> pathlib.Path:
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = d / "nginx.conf"
    # One process that serves everything, so that it goes away with its
    # parent (see _die_with_parent).
    conf.write_text(f"""{user}master_process off;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  types {{ text/html html; application/javascript js; }}
  default_type application/octet-stream;
  log_format up '$request_method $uri $status len=$http_content_length te=$http_transfer_encoding body=$request_length';
  access_log {d}/access.log up;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  sendfile on;
  keepalive_timeout 5;
  server {{
    listen 127.0.0.1:{http_port};
    listen 127.0.0.1:{https_port} ssl;
    server_name {ORIGIN_NAME};
    ssl_certificate {certs['origin']};
    ssl_certificate_key {certs['origin_key']};
    root {d}/www;
    # The upload endpoint: a PUT stores the body as a file, which the test
    # then compares with what it sent.
    location /upload/ {{
      alias {d}/uploads/;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
      client_body_buffer_size 1m;
    }}
  }}
}}
""")
    return conf


# --- the whole stack ------------------------------------------------------

@dataclass
class Stack:
    root: pathlib.Path
    certs: dict
    sums: dict
    nonce: str
    http_port: int
    https_port: int
    squid_port: int
    tls_port: int
    tokens: list[str]
    deny_page: bytes
    squid_dir: pathlib.Path
    procs: list[Proc] = field(default_factory=list)

    def gateway_url(self, kind: str, host: str = "localhost") -> str:
        if kind == "plain":
            return f"http://127.0.0.1:{self.squid_port}"
        return f"https://{host}:{self.tls_port}"

    def url(self, scheme: str, path: str) -> str:
        port = self.http_port if scheme == "http" else self.https_port
        return f"{scheme}://{ORIGIN_NAME}:{port}{path}"

    def squid_log_lines(self) -> list[str]:
        try:
            return (self.squid_dir / "access.log").read_text().splitlines()
        except OSError:
            return []

    def stop(self) -> None:
        for p in reversed(self.procs):
            p.stop()
        self.procs.clear()


def start_stack(root: pathlib.Path) -> Stack:
    nonce = os.urandom(6).hex()
    certs = make_ca(root / "pki")
    origin_dir = root / "origin"
    origin_dir.mkdir()
    (origin_dir / "uploads").mkdir()
    sums = write_site(origin_dir / "www", nonce)
    http_port, https_port, squid_port, tls_port = free_port(), free_port(), free_port(), free_port()
    while len({http_port, https_port, squid_port, tls_port}) < 4:
        tls_port = free_port()
    tokens = [os.urandom(16).hex(), os.urandom(16).hex()]

    # A refusal page of our own, with no squid format codes in it, so that
    # what the client gets can be compared byte for byte.
    errors = root / "squid-errors"
    errors.mkdir()
    templates = pathlib.Path("/usr/share/squid/errors/templates")
    for t in templates.iterdir():
        (errors / t.name).symlink_to(t)
    line = b"korvel peers gateway: bearer token refused. "
    deny_page = (line * (DENY_PAGE_SIZE // len(line) + 1))[:DENY_PAGE_SIZE]
    (errors / "ERR_KORVEL_TOKEN").write_bytes(deny_page)

    hosts = root / "gateway-hosts"
    hosts.write_text("".join(f"127.0.0.1 {n}\n" for n in ALLOWED_NAMES))
    squid_dir = root / "squid"
    squid_dir.mkdir()
    if os.geteuid() == 0:
        # squid gives up root for its own user, which has to write here.
        shutil.chown(squid_dir, "proxy", "proxy")
        root.chmod(0o755)

    st = Stack(root=root, certs=certs, sums=sums, nonce=nonce, http_port=http_port,
               https_port=https_port, squid_port=squid_port, tls_port=tls_port, tokens=tokens,
               deny_page=deny_page, squid_dir=squid_dir)
    try:
        conf = nginx_conf(origin_dir, http_port, https_port, certs)
        nginx = Proc("nginx", [tool("nginx"), "-e", str(origin_dir / "error.log"), "-p", str(origin_dir),
                               "-c", str(conf)], root / "nginx.out")
        st.procs.append(nginx)

        argv = [str(SQUID_CONF), "--dir", str(squid_dir), "--port", str(squid_port),
                "--hosts-file", str(hosts), "--connect-port", str(https_port),
                "--deny-page", "ERR_KORVEL_TOKEN", "--error-dir", str(errors), "--log-headers"]
        for t in tokens:
            argv += ["--token", t]
        for n in ALLOWED_NAMES:
            argv += ["--allow-domain", n]
        squid_conf = run(argv).stdout.decode().strip()
        squid = Proc("squid", [tool("squid"), "-N", "-f", squid_conf], root / "squid.out")
        st.procs.append(squid)

        stunnel_conf = root / "stunnel.conf"
        stunnel_conf.write_text(f"""foreground = yes
pid =
debug = 4
output = {root}/stunnel.log
[gateway]
accept = 127.0.0.1:{tls_port}
connect = 127.0.0.1:{squid_port}
cert = {certs['gateway']}
key = {certs['gateway_key']}
""")
        stunnel = Proc("stunnel", [tool("stunnel"), str(stunnel_conf)], root / "stunnel.out")
        st.procs.append(stunnel)

        wait_port(http_port, nginx)
        wait_port(https_port, nginx)
        wait_port(squid_port, squid)
        wait_port(tls_port, stunnel)
    except BaseException:
        st.stop()
        raise
    return st


# --- the relay ------------------------------------------------------------

class Relay:
    def __init__(self, binary: str, d: pathlib.Path, gateway_url: str, token: str,
                 ca_file: pathlib.Path | None):
        d.mkdir(parents=True, exist_ok=True)
        self.dir = d
        self.port = free_port()
        self.token_file = d / "token"
        self.set_token(token + "\n")
        self.gateway_url = gateway_url
        env = dict(CLEAN_ENV)
        for k in list(env):
            if k.startswith("KORVEL_"):
                del env[k]
        env["KORVEL_EGRESS_RELAY_LISTEN"] = f"127.0.0.1:{self.port}"
        env["KORVEL_EGRESS_PROXY_URL"] = gateway_url
        env["KORVEL_TOKEN_FILE"] = str(self.token_file)
        if ca_file is not None:
            env["KORVEL_EGRESS_CA_FILE"] = str(ca_file)
        self.proc = Proc("relay", [binary], d / "relay.log", env=env)
        self.proxy = f"http://127.0.0.1:{self.port}"
        try:
            wait_port(self.port, self.proc, timeout=30)
        except BaseException:
            self.proc.stop()
            raise

    def set_token(self, content: str) -> None:
        # Rewritten in place, as an editor or an agent that rotates it would.
        with open(self.token_file, "w") as f:
            f.write(content)

    def log_records(self) -> list[dict]:
        out = []
        for line in self.proc.log_text().splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                out.append({"unparsed": line})
        return out

    def stop(self) -> None:
        self.proc.stop()


# --- clients --------------------------------------------------------------

@dataclass
class CurlResult:
    rc: int
    code: int          # status of the final response (0 when there was none)
    connect_code: int  # status of the proxy's answer to CONNECT (0 for plain http)
    stderr: str
    out: pathlib.Path

    def body(self) -> bytes:
        return self.out.read_bytes() if self.out.exists() else b""

    def __str__(self) -> str:
        return f"curl rc={self.rc} code={self.code} connect={self.connect_code}: {self.stderr.strip()}"


def curl_argv(proxy: str, url: str, ca: pathlib.Path, out: pathlib.Path, *extra: str) -> list[str]:
    return ["curl", "-sS", "--noproxy", "", "-x", proxy, "--cacert", str(ca), "-o", str(out),
            "-w", "%{http_code} %{http_connect}", "--max-time", "120", *extra, url]


def parse_curl(p_rc: int, stdout: bytes, stderr: bytes, out: pathlib.Path) -> CurlResult:
    fields = stdout.decode(errors="replace").split()
    code, connect = (int(fields[0]), int(fields[1])) if len(fields) == 2 else (0, 0)
    return CurlResult(p_rc, code, connect, stderr.decode(errors="replace"), out)


def curl(proxy: str, url: str, ca: pathlib.Path, out: pathlib.Path, *extra: str,
         stdin_path: pathlib.Path | None = None) -> CurlResult:
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        p = subprocess.run(curl_argv(proxy, url, ca, out, *extra), stdin=stdin, capture_output=True,
                           env=CLEAN_ENV, timeout=150)
    finally:
        if stdin_path:
            stdin.close()
    return parse_curl(p.returncode, p.stdout, p.stderr, out)


def raw_request(port: int, data: bytes, timeout: float = 20.0) -> bytes:
    """Sends data to the relay and returns everything it answers until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def split_response(raw: bytes) -> tuple[str, dict[str, list[str]], bytes]:
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields: dict[str, list[str]] = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0], fields, body


def wait_log_lines(st: Stack, before: int, count: int, timeout: float = 10.0) -> list[str]:
    """The gateway's access log lines after the first `before`, once there are `count` of them.

    squid writes a line when a transaction ends, which for a tunnel is a
    moment after the client has seen the end of its response."""
    deadline = time.monotonic() + timeout
    while True:
        lines = st.squid_log_lines()[before:]
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def pids_mentioning(text: str) -> list[int]:
    """PIDs of the processes whose command line contains text (a unique temporary path)."""
    found = []
    needle = text.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if needle in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
]


def assert_page_loaded_through(st: Stack, before: int, rc: int, dom: str, log: str, scheme: str,
                                token: str) -> None:
    """Chromium loaded the test page, and its script, a second request through
    the relay, added its text to the DOM; the gateway saw token on the
    requests for the origin (GET for http, CONNECT for https)."""
    assert rc == 0, f"chromium exit status {rc}\n{log[-3000:]}"
    assert f"static text {st.nonce}" in dom, dom
    assert f"script text {st.nonce} over {scheme}:" in dom, dom
    lines = [x for x in wait_log_lines(st, before, 1) if ORIGIN_NAME in x]
    assert lines, "the gateway saw no request for the origin"
    assert all(f"auth=[Bearer {token}]" in x for x in lines), lines
    method = "GET" if scheme == "http" else "CONNECT"
    assert any(f" {method} " in x for x in lines), lines


def chromium_nss_home(d: pathlib.Path, ca: pathlib.Path) -> pathlib.Path:
    """A HOME whose NSS database trusts the test CA, as Chromium on Linux reads it."""
    db = d / ".pki" / "nssdb"
    db.mkdir(parents=True)
    run([tool("certutil"), "-d", f"sql:{db}", "-N", "--empty-password"])
    run([tool("certutil"), "-d", f"sql:{db}", "-A", "-n", "korvel peers throw-away CA", "-t", "C,,", "-i", str(ca)])
    return d


def chromium_dump_dom(proxy: str, url: str, home: pathlib.Path, d: pathlib.Path,
                      timeout: float = 90.0, wrapper: list[str] | None = None) -> tuple[int, str, str]:
    """Loads url in headless Chromium with a fresh profile in d; returns (status, DOM, log).

    wrapper, if given, is a command line that runs Chromium's, such as one
    that enters a network namespace."""
    d.mkdir()
    env = dict(CLEAN_ENV, HOME=str(home), XDG_CONFIG_HOME=str(d / "config"), XDG_CACHE_HOME=str(d / "cache"))
    env.pop("DISPLAY", None)
    argv = [*(wrapper or []), tool("chromium"), *CHROMIUM_FLAGS, f"--user-data-dir={d / 'profile'}", f"--proxy-server={proxy}",
            "--dump-dom", url]
    dom_path = d / "dom.html"
    with open(dom_path, "wb") as dom:
        p = Proc("chromium", argv, d / "chromium.log", env=env, stdout=dom)
        try:
            rc = p.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            rc = -1
        finally:
            p.stop(signal.SIGKILL)
            # The crash handlers leave the session and re-parent themselves;
            # they are found by the profile path on their command lines.
            for pid in pids_mentioning(str(d)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
    return rc, dom_path.read_text(errors="replace"), p.log_text()
