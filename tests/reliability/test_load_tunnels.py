"""9,900 idle tunnels held open at once, twice over.

The relay needs two descriptors per tunnel, so 9,900 tunnels take 19,800 of
the 20,000 a process may have here; the clients and the gateway therefore run
as processes of their own (loadpeers.py). The run happens once per module and
the tests below judge its figures."""
import resource
import subprocess
import time

import pytest

from conftest import LOOPS, TOKEN
from support import Baseline, fd_kinds, memory_kib, peer, read_line, relay_behind_peer_gateway

TUNNELS = 9900
def hold_tunnels(relay, figures, name, ping):
    clients = peer("tunnels", str(relay.port), str(TUNNELS), stdin=subprocess.PIPE)
    try:
        started = time.time()
        assert read_line(clients, 180) == f"ready {TUNNELS}"
        figures[f"{name} open s"] = round(time.time() - started, 1)
        figures[f"{name} held fds"] = fd_kinds(relay.proc.pid)
        figures[f"{name} held rss"] = memory_kib(relay.proc.pid)[0]
        if ping:
            clients.stdin.write("ping\n")
            clients.stdin.flush()
            figures[f"{name} pinged"] = read_line(clients, 180)
        clients.stdin.write("close\n")
        clients.stdin.flush()
        assert read_line(clients, 60) == f"closed {TUNNELS}"
        clients.wait(30)
    finally:
        if clients.poll() is None:
            clients.kill()
            clients.wait()


@pytest.fixture(scope="module")
def load_run(tmp_path_factory):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    assert hard >= 2 * TUNNELS + 150, f"the hard open-files limit {hard} is too low for {TUNNELS} tunnels"
    token_file = tmp_path_factory.mktemp("load") / "token"
    token_file.write_text(TOKEN + "\n")
    # Two event loops (LOOPS), whatever the machine: each loop's thread keeps
    # caches of its own (the allocator's, Asio's socket records), and the
    # share of memory given back is that of a relay with two.
    with relay_behind_peer_gateway(token_file) as relay:
        base = Baseline(relay)
        figures = {"start fds": base.kinds, "start rss": memory_kib(relay.proc.pid)[0]}
        for name, ping in (("round 1", True), ("round 2", False)):
            hold_tunnels(relay, figures, name, ping)
            figures[f"{name} closed fds"] = base.settled(timeout=60)
            time.sleep(1)  # let the loops finish freeing what the tunnels held
            figures[f"{name} closed rss"], figures[f"{name} hwm"] = memory_kib(relay.proc.pid)
        # The allocator gives back pages that stayed unused for a second, from
        # a thread of its own; allow it a few rounds of that.
        time.sleep(5)
        figures["round 2 returned rss"] = memory_kib(relay.proc.pid)[0]
        figures["alive"] = relay.proc.poll() is None
        print("\n".join(f"{k}: {v}" for k, v in figures.items()))
        yield figures


def test_tunnels_held_and_released(load_run):
    """Every one of the 9,900 tunnels is open at once and carries a byte
    both ways; once they are closed, every descriptor is given back."""
    start_sockets = load_run["start fds"]["socket"]
    for name in ("round 1", "round 2"):
        assert load_run[f"{name} held fds"]["socket"] == start_sockets + 2 * TUNNELS
        assert load_run[f"{name} closed fds"]["socket"] == start_sockets
    assert load_run["round 1 pinged"] == f"pinged {TUNNELS}"
    assert load_run["alive"]


def test_second_round_reuses_the_memory_of_the_first(load_run):
    """Memory that tunnels took is reused by the next ones: a second round of
    9,900 tunnels raises the peak by no more than 5 %."""
    assert load_run["round 2 hwm"] <= load_run["round 1 hwm"] * 1.05, load_run


def test_resident_memory_returns_near_the_start(load_run):
    """After the tunnels are closed, at least 75 % of the memory they took is
    given back to the system. What stays is mostly Asio's record for each
    socket, pooled for the next one (under 200 bytes for each of the 19,800)."""
    start, peak = load_run["start rss"], load_run["round 1 held rss"]
    assert load_run["round 2 returned rss"] <= start + (peak - start) * 0.25, load_run


def test_an_idle_tunnel_stays_within_its_budget(load_run):
    """What the lean directions, the parked waits and the frame layout are
    there for: an idle tunnel costs the relay at most 4 KiB of resident
    memory and two descriptors (the client's and the gateway's), over all
    9,900. The pipe pools may add their few pipes for each of the two loops."""
    start, held = load_run["start rss"], load_run["round 1 held rss"]
    per_tunnel_kib = (held - start) / TUNNELS
    assert per_tunnel_kib <= 4.0, f"{per_tunnel_kib:.2f} KiB per idle tunnel: {load_run}"
    pipe_pools = 2 * 16 * LOOPS
    for name in ("round 1", "round 2"):
        extra = sum(load_run[f"{name} held fds"].values()) - sum(load_run["start fds"].values())
        assert extra <= 2 * TUNNELS + pipe_pools, f"{name}: {extra} descriptors for {TUNNELS} tunnels"
