"""Network namespaces for the tests of the namespaced deployment.

A sandbox is a network namespace made with `ip netns add`, under a name
unique to this run, with its loopback up. Sockets are made inside a
namespace by a short-lived thread that enters it (a network namespace
belongs to a thread, and a socket keeps the namespace it was made in), so
the test process itself never leaves the host's namespace.

The relay of a sandbox is started the way an operator starts it by hand:
with the command shipped in packaging/, which binds the socket inside the
namespace and runs the relay in the namespace it was started from.
"""

from __future__ import annotations

import ctypes
import itertools
import os
import pathlib
import secrets
import signal
import socket
import subprocess
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
NETNS_COMMAND = REPO / "packaging" / "korvel-egress-relay-netns"
SANDBOX_ADDR = ("127.0.0.1", 3128)
LISTENING_MSG = "korvel-egress-relay listening"

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000
_TCP_LISTEN = "0A"

RUN_ID = f"{os.getpid()}-{secrets.token_hex(3)}"
_made = itertools.count(1)


def unavailable() -> str | None:
    """Why this machine cannot create network namespaces here, or None."""
    if os.geteuid() != 0:
        return ("network namespace tests skipped: they need root (CAP_SYS_ADMIN) to create and "
                "enter network namespaces, and this runs as uid %d" % os.geteuid())
    name = f"korvel-probe-{RUN_ID}"
    p = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        return (f"network namespace tests skipped: cannot create network namespaces here (that needs "
                f"CAP_SYS_ADMIN): {p.stderr.strip()}")
    subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=30)
    return None


def _ip(*args: str) -> None:
    p = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {p.stderr.strip()}")


class Namespace:
    """A network namespace of our own, with its loopback up."""

    def __init__(self, label: str):
        self.name = f"korvel-{label}-{RUN_ID}-{next(_made)}"
        self.path = f"/run/netns/{self.name}"
        _ip("netns", "add", self.name)
        try:
            _ip("-n", self.name, "link", "set", "lo", "up")
        except BaseException:
            self.delete()
            raise

    def delete(self) -> None:
        subprocess.run(["ip", "netns", "delete", self.name], capture_output=True, timeout=30)

    def inside(self, fn):
        """Runs fn() on a thread that has entered this namespace; returns its result."""
        out: dict = {}

        def work():
            try:
                fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
                try:
                    if _libc.setns(fd, _CLONE_NEWNET) != 0:
                        err = ctypes.get_errno()
                        raise OSError(err, f"setns {self.path}: {os.strerror(err)}")
                finally:
                    os.close(fd)
                out["value"] = fn()
            except BaseException as e:  # handed to the caller
                out["error"] = e

        t = threading.Thread(target=work, daemon=True)
        t.start()
        t.join(timeout=30)
        if "error" in out:
            raise out["error"]
        if "value" not in out:
            raise TimeoutError(f"nothing came back from inside {self.name}")
        return out["value"]

    def socket(self) -> socket.socket:
        """A TCP socket that lives in this namespace."""
        return self.inside(lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM))

    def listeners(self) -> dict[int, str]:
        return self.inside(listening_sockets)

    def argv(self, *argv: str) -> list[str]:
        """A command line that runs argv inside this namespace."""
        return ["nsenter", f"--net={self.path}", "--", *argv]


def listening_sockets() -> dict[int, str]:
    """The calling thread's namespace's listening TCP sockets: inode -> "addr:port"."""
    found = {}
    for table in ("tcp", "tcp6"):
        try:
            lines = pathlib.Path(f"/proc/thread-self/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] != _TCP_LISTEN:
                continue
            found[int(fields[9])] = _decode_addr(fields[1])
    return found


def _decode_addr(hex_addr: str) -> str:
    addr, port = hex_addr.split(":")
    if len(addr) == 8:
        host = socket.inet_ntop(socket.AF_INET, bytes.fromhex(addr)[::-1])
    else:
        raw = b"".join(bytes.fromhex(addr[i:i + 8])[::-1] for i in range(0, 32, 8))
        host = "[" + socket.inet_ntop(socket.AF_INET6, raw) + "]"
    return f"{host}:{int(port, 16)}"


def socket_inodes(pid: int) -> set[int]:
    out = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            out.add(int(target[8:-1]))
    return out


def credentials(pid: int) -> tuple[int, int]:
    """(real uid, effective capabilities) of pid."""
    uid = cap_eff = -1
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Uid:"):
            uid = int(line.split()[1])
        elif line.startswith("CapEff:"):
            cap_eff = int(line.split()[1], 16)
    return uid, cap_eff


def net_ns_of(pid: int | str) -> str:
    return os.readlink(f"/proc/{pid}/ns/net")


def session_members(sid: int) -> list[int]:
    """Living processes of session sid (the commands run here start one each)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def gone(pid: int) -> bool:
    """True once pid has ended (a zombie counts: it runs no more)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def wait_for(predicate, timeout: float, what: str, step: float = 0.05):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


class NetnsRelay:
    """One sandbox's relay, started with the shipped command, its output in a file."""

    def __init__(self, relay_bin: str, ns: Namespace, env: dict[str, str], log: pathlib.Path,
                 extra_args: tuple[str, ...] = ()):
        self.ns = ns
        self.log_path = log
        self._log = open(log, "ab")
        full_env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), **env}
        self.proc = subprocess.Popen(
            [str(NETNS_COMMAND), "--relay", relay_bin, *extra_args, ns.name], env=full_env,
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log, start_new_session=True)
        self.relay_bin = os.path.realpath(relay_bin)

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_bound(self, timeout: float = 20.0) -> None:
        """Until the socket is listening inside the namespace."""
        want = "%s:%d" % SANDBOX_ADDR

        def bound():
            if self.proc.poll() is not None:
                raise AssertionError(f"the command exited with {self.proc.returncode}:\n{self.log_text()}")
            return want in self.ns.listeners().values()
        wait_for(bound, timeout, f"a listener on {want} inside {self.ns.name}")

    def relay_pid(self) -> int | None:
        """The relay process, once the first connection has started it."""
        for pid in session_members(self.proc.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == self.relay_bin:
                    return pid
            except OSError:
                pass
        return None

    def stop(self, timeout: float = 10.0) -> int:
        """SIGTERM to the command, as a sandbox manager stops it; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
        self.kill_leftovers()
        if not self._log.closed:
            self._log.close()
        return self.proc.returncode

    def kill_leftovers(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for pid in session_members(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
