"""Token files that are not what they should be: a FIFO nobody writes to, a
symlink to an endless device, a directory, a file far too large, a token
with a control byte. Each gives the 502 for a missing token at once with an
ERROR line that says why; none may block an event loop, grow the relay's
memory or keep a descriptor; and a good token put in its place works for the
very next connection."""
import os
import time

import pytest

from conftest import TOKEN
from harness import recv_until, write_file
from support import ESTABLISHED, TOKEN_UNAVAILABLE, Baseline, ask, memory_kib

CONNECT = b"CONNECT example.com:443 HTTP/1.1\r\n\r\n"
NOT_REGULAR = "read {path}: is {kind}, not a regular file"


def make_fifo(path):
    os.mkfifo(path)


def link_to_zero(path):
    os.symlink("/dev/zero", path)


def make_directory(path):
    os.mkdir(path)


def write_bytes(content):
    def make(path):
        with open(path, "wb") as f:
            f.write(content)
    return make


CASES = [
    ("fifo", make_fifo, NOT_REGULAR.replace("{kind}", "a FIFO")),
    ("symlink to /dev/zero", link_to_zero, NOT_REGULAR.replace("{kind}", "a character device")),
    ("directory", make_directory, NOT_REGULAR.replace("{kind}", "a directory")),
    ("2 MiB", write_bytes(b"t" * (2 << 20)), "read {path}: larger than 65536 bytes"),
    ("just over 64 KiB", write_bytes(b"t" * 65537), "read {path}: larger than 65536 bytes"),
    ("NUL inside", write_bytes(b"tok\x00en\n"), "token file holds a control byte"),
    ("0x01 inside", write_bytes(b"tok\x01en"), "token file holds a control byte"),
    ("DEL inside", write_bytes(b"tok\x7fen"), "token file holds a control byte"),
    ("ESC at the end", write_bytes(b"token\x1b\n"), "token file holds a control byte"),
]


def hold_open(conn):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    conn.read_to_end()


@pytest.mark.parametrize("make, err", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_token_file_gives_502_at_once_then_heals(make, err, request, gateways, start_relay, tmpdir_path):
    gw = gateways(hold_open)
    path = os.path.join(tmpdir_path, "token")
    make(path)
    relay = start_relay(gw.url, path)
    base = Baseline(relay)
    _, hwm_before = memory_kib(relay.proc.pid)

    timings = []
    for _ in range(20):
        started = time.monotonic()
        assert ask(relay, CONNECT, timeout=5) == TOKEN_UNAVAILABLE
        timings.append(time.monotonic() - started)
    assert max(timings) < 1.0, timings
    rec = relay.wait_for_record(lambda r: r["msg"] == "session token unavailable")
    assert rec["level"] == "ERROR" and rec["err"] == err.format(path=path)
    assert gw.conns == []
    _, hwm_after = memory_kib(relay.proc.pid)
    print(f"{request.node.callspec.id}: 502 in {min(timings) * 1000:.2f}..{max(timings) * 1000:.2f} ms, "
          f"VmHWM {hwm_before} -> {hwm_after} KiB")
    assert hwm_after - hwm_before < 2048, (hwm_before, hwm_after)
    base.settled()  # no descriptor of the file left open

    # A good token in its place works for the next connection.
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    else:
        os.unlink(path)
    write_file(tmpdir_path, "token", TOKEN + "\n")
    s = relay.connect()
    s.sendall(CONNECT)
    assert recv_until(s, b"\r\n\r\n", timeout=5) == ESTABLISHED
    s.close()
    head = gw.wait_conn().read_until(b"\r\n\r\n")
    assert f"Proxy-Authorization: Bearer {TOKEN}\r\n".encode() in head
