"""How many event loops the relay runs: KORVEL_EGRESS_THREADS, the default
of two at most, and fewer, never an abort, when the limits on open files or
on threads leave too little for the loops asked for."""
import functools
import json
import os
import resource
import tempfile
import time

import pytest

from harness import RELAY_BIN, Relay, ask, plain_error, recv_until, run_once

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
ORIGIN_FORM = plain_error(400, "Bad Request", "korvel-egress-relay is a proxy: origin-form requests are refused\n")
CPUS = len(os.sched_getaffinity(0))


def echo_gateway(conn):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    while True:
        conn.sock.settimeout(10)
        chunk = conn.sock.recv(65536)
        if not chunk:
            return
        conn.send(chunk)


def tunnel_works(relay):
    s = relay.connect(timeout=10)
    try:
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
        assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
        s.sendall(b"ping-through")
        assert recv_until(s, b"ping-through") == b"ping-through"
    finally:
        s.close()


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def settled_threads(pid, least, timeout=5):
    """The relay's threads once at least `least` have started (the loops'
    own start after the start-up line), and a moment later."""
    end = time.time() + timeout
    while threads(pid) < least and time.time() < end:
        time.sleep(0.02)
    time.sleep(0.2)
    return threads(pid)


def only_json(relay, allocator_notes=False):
    """The JSON lines on standard error, which must be all there is on it:
    no abort message. With allocator_notes, the memory allocator's own notes
    (of a background thread it could not start) are let pass."""
    lines = relay.raw_stderr().splitlines()
    if allocator_notes:
        lines = [line for line in lines if not line.startswith("<jemalloc>: ")]
    return [json.loads(line) for line in lines]


def nofile(n):
    return {resource.RLIMIT_NOFILE: (n, n)}


@functools.lru_cache(maxsize=None)
def sanitized():
    """Whether the relay under test was built with the sanitizers. Their
    runtime makes a pipe to check memory before it trusts a type it has not
    seen yet, and with no descriptor left for one it reports an error that is
    not there."""
    with open(RELAY_BIN, "rb") as f:
        return b"__ubsan_default_options" in f.read()


@pytest.mark.parametrize("setting", ["auto", "15", "64"])
def test_more_loops_than_descriptors_run_fewer(setting, gateways, start_relay, token_file):
    """24 descriptors: too few for 15 loops (each holds 3, and a
    descriptor of the listening socket), plenty for one connection."""
    gw = gateways(echo_gateway)
    relay = start_relay(gw.url, token_file, limits=nofile(24), KORVEL_EGRESS_THREADS=setting)
    tunnel_works(relay)
    tunnel_works(relay)
    assert relay.proc.poll() is None
    assert [r["msg"] for r in only_json(relay)] == ["korvel-egress-relay listening"]
    # No more than half the 21 spare descriptors went to loops: two, each
    # on a thread, beside the logger's and the allocator's.
    assert settled_threads(relay.proc.pid, 2) <= 2 + 2


@pytest.mark.parametrize("limit, err", [
    (4, "event loop: Too many open files"),          # room for not one loop
    (5, "listen tcp 127.0.0.1:{port}: socket: Too many open files"),  # for one, not its listener
    (6, "listen tcp 127.0.0.1:{port}: socket: Too many open files"),
])
def test_too_few_descriptors_for_one_loop_is_a_listen_error(limit, err, token_file):
    if sanitized():
        pytest.skip("the sanitizers' runtime needs descriptors of its own")
    relay = Relay({"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9", "KORVEL_TOKEN_FILE": token_file,
                   "KORVEL_EGRESS_THREADS": "15"}, limits=nofile(limit))
    try:
        assert relay.wait_exit(10) == 1
        recs = only_json(relay)
        assert [(r["level"], r["msg"], r["err"]) for r in recs] == [("ERROR", "listen", err.format(port=relay.port))]
    finally:
        relay.stop()


def test_config_is_checked_before_the_loops(token_file):
    """A rejected setting is the failure reported even where the loops and
    the listener would not fit (5 descriptors: the loops asked for before
    the setting existed, one per CPU, would not, and one loop leaves none for
    the listener)."""
    relay = Relay({"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9", "KORVEL_TOKEN_FILE": token_file,
                   "KORVEL_EGRESS_THREADS": "two"}, limits=nofile(5))
    try:
        assert relay.wait_exit(10) == 2
        assert [(r["msg"], r["err"]) for r in only_json(relay)] == [
            ("config", 'KORVEL_EGRESS_THREADS: invalid count of event loops "two" (1 to 64, or auto)')]
    finally:
        relay.stop()
    # And it comes after the checks of the settings read before it.
    code, out, err = run_once([], {"KORVEL_TOKEN_FILE": "/x", "KORVEL_EGRESS_THREADS": "0"}, timeout=5)
    assert code == 2 and json.loads(err)["err"] == 'KORVEL_EGRESS_PROXY_URL: invalid gateway URL ""'


@pytest.mark.parametrize("setting, loops", [("1", 1), ("2", 2), ("3", 3), ("15", 15), ("64", 64), ("007", 7),
                                             ("auto", CPUS)])
def test_threads_setting_sets_the_loops(setting, loops, gateways, start_relay, token_file):
    """Each loop runs on a thread of its own; besides them the logger has
    one, and the memory allocator one once it has memory to return."""
    gw = gateways(echo_gateway)
    relay = start_relay(gw.url, token_file, KORVEL_EGRESS_THREADS=setting)
    tunnel_works(relay)
    assert loops + 1 <= settled_threads(relay.proc.pid, loops + 1) <= loops + 2


@pytest.mark.parametrize("cpus", [None, 1, 2, 3])
def test_default_is_two_loops_at_most(cpus, gateways, start_relay, token_file):
    """Whatever the CPUs (unset and empty alike): on one CPU one loop, on
    more two, and the idle relay's threads stay within four."""
    if cpus and cpus > CPUS:
        pytest.skip(f"{cpus} CPUs wanted, {CPUS} here")
    allowed = set(sorted(os.sched_getaffinity(0))[:cpus]) if cpus else None
    want = min(cpus or CPUS, 2)  # loops, each with a thread; and the logger's and the allocator's
    for env in ({}, {"KORVEL_EGRESS_THREADS": ""}):
        gw = gateways(echo_gateway)
        relay = start_relay(gw.url, token_file, cpus=allowed, **env)
        tunnel_works(relay)
        count = settled_threads(relay.proc.pid, want + 1)
        assert want + 1 <= count <= want + 2 and count <= 4, count
        relay.stop()


@pytest.mark.parametrize("value", ["0", "65", "-1", "two", "1.5", " 2", "2 ", "+2", "0x2", "AUTO", "auto ",
                                   "99999999999", "٣"])
def test_bad_threads_values_are_config_errors(value, token_file):
    code, out, err = run_once([], {"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:9", "KORVEL_TOKEN_FILE": token_file,
                                   "KORVEL_EGRESS_RELAY_LISTEN": "127.0.0.1:0", "KORVEL_EGRESS_THREADS": value},
                              timeout=5)
    assert code == 2 and out == b""
    lines = err.decode().splitlines()
    assert len(lines) == 1, lines
    rec = json.loads(lines[0])
    quoted = json.dumps(value, ensure_ascii=False)
    assert (rec["level"], rec["msg"], rec["err"]) == (
        "ERROR", "config", f"KORVEL_EGRESS_THREADS: invalid count of event loops {quoted} (1 to 64, or auto)")


NOBODY = 65534


def nobody_has_processes():
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid == NOBODY:
                return True
        except FileNotFoundError:
            pass
    return False


@pytest.mark.parametrize("nproc", [1, 2, 3])
def test_threads_that_cannot_be_started_leave_fewer_loops(nproc, gateways):
    """Under a limit on the user's threads (which binds only an
    unprivileged user) the relay serves on the loops whose threads started:
    with 3 threads the caller's loop and one more, with 2 the caller's and the
    logger's, and with 1 no logger thread either, whose lines the caller
    then writes itself."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the relay as another user")
    if nobody_has_processes():
        pytest.skip("the user nobody runs processes here, which count against its limit")
    gw = gateways(echo_gateway)
    directory = tempfile.mkdtemp(prefix="korvel-threads-")
    os.chmod(directory, 0o755)
    token = os.path.join(directory, "token")
    with open(token, "w") as f:
        f.write("tok-threads\n")
    os.chmod(token, 0o644)

    def as_nobody():
        # The limit after the change of user: set before it, it would fail
        # the exec too.
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
        resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))

    relay = Relay({"KORVEL_EGRESS_PROXY_URL": gw.url, "KORVEL_TOKEN_FILE": token, "KORVEL_EGRESS_THREADS": "15"},
                  preexec=as_nobody)
    try:
        end = time.time() + 10
        while not only_json(relay, allocator_notes=True) and relay.proc.poll() is None and time.time() < end:
            time.sleep(0.02)
        tunnel_works(relay)
        assert ask(relay, b"GET / HTTP/1.1\r\n\r\n") == ORIGIN_FORM
        assert relay.proc.poll() is None
        assert [r["msg"] for r in only_json(relay, allocator_notes=True)] == ["korvel-egress-relay listening"]
        assert threads(relay.proc.pid) == nproc
    finally:
        relay.stop()
        os.unlink(token)
        os.rmdir(directory)
