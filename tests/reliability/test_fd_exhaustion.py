"""Out of descriptors: the relay runs with RLIMIT_NOFILE 64 (soft and hard,
since it raises its soft limit to the hard one) and is filled up to it.
Open tunnels keep working, new clients wait in the listen backlog while the
accept loop backs off (without spinning), they are served as soon as
descriptors come free, and the process never exits."""
import resource
import socket
import time

from harness import recv_until
from support import ESTABLISHED, Baseline, fd_kinds, wait_until

LIMIT = 64


def echo_gateway(conn):
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    conn.sock.settimeout(60)
    while True:
        data = conn.sock.recv(65536)
        if not data:
            return
        conn.sock.sendall(data)


def open_tunnel(relay):
    s = relay.connect(timeout=20)
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    assert recv_until(s, b"\r\n\r\n") == ESTABLISHED
    return s


def echo(s, data):
    s.sendall(data)
    assert recv_until(s, data) == data


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100  # utime + stime, in clock ticks of 1/100 s


def test_descriptor_exhaustion_is_survived(gateways, start_relay, token_file):
    gw = gateways(echo_gateway)
    # Two event loops, whatever the machine: each loop holds three descriptors
    # of its own (its poller, a wake-up and a timer), and the limit is set for
    # a relay with two.
    relay = start_relay(gw.url, token_file, limits={resource.RLIMIT_NOFILE: (LIMIT, LIMIT)},
                        KORVEL_EGRESS_THREADS="2")
    pid = relay.proc.pid
    base = Baseline(relay)

    tunnels = [open_tunnel(relay) for _ in range(10)]
    for i, t in enumerate(tunnels):
        echo(t, b"before-%d" % i)

    # Fill every descriptor left with clients that never finish their head.
    fillers = []
    free = LIMIT - sum(fd_kinds(pid).values())
    assert free > 10, fd_kinds(pid)
    for _ in range(free):
        f = relay.connect()
        f.sendall(b"GET http://example.com/ HTTP/1.1\r\nX-Slow: ")
        fillers.append(f)
    try:
        wait_until(lambda: sum(fd_kinds(pid).values()) == LIMIT, what="the relay to reach its limit")
    except AssertionError:
        raise AssertionError((free, fd_kinds(pid), open(f"/proc/{pid}/limits").read()))

    # New clients now wait: the kernel has queued them, the relay cannot accept them.
    waiting = []
    for _ in range(3):
        w = relay.connect(timeout=20)
        w.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        waiting.append(w)
    cpu_before = cpu_seconds(pid)
    time.sleep(2.5)
    for w in waiting:
        w.settimeout(0.01)
        try:
            assert w.recv(100) == b"", "a waiting client was answered"
        except socket.timeout:
            pass  # nothing yet, as it should be
    # Waiting costs next to nothing: the accept loop sleeps up to 1 s between tries.
    waiting_cpu = cpu_seconds(pid) - cpu_before
    assert waiting_cpu < 0.5

    # The open tunnels carry on at the limit, both ways.
    for i, t in enumerate(tunnels):
        echo(t, b"at-the-limit-%d" % i * 100)
    assert relay.proc.poll() is None

    # Descriptors come free; the waiting clients are served within the back-off.
    for f in fillers[:10]:
        f.close()
    freed_at = time.time()
    for w in waiting:
        w.settimeout(10)
        assert recv_until(w, b"\r\n\r\n") == ESTABLISHED
    served_after = time.time() - freed_at
    assert served_after < 3
    print(f"fd exhaustion: limit {LIMIT}, resting {sum(base.kinds.values())}, 10 tunnels, {free} fillers; "
          f"3 clients waited 2.5 s at the limit using {waiting_cpu:.2f} s of CPU, served {served_after:.2f} s "
          f"after 10 descriptors came free")
    for i, w in enumerate(waiting):
        echo(w, b"served-%d" % i)

    for s in tunnels + waiting + fillers[10:]:
        s.close()
    base.settled(timeout=10)
    assert relay.proc.poll() is None
    assert relay.records()[1:] == []
    # And the relay serves as before.
    t = open_tunnel(relay)
    echo(t, b"after")
    t.close()
