"""100,000 short connections in a row, bounded in time: refusals, tunnels
with one echo, forwarded requests and garbage, every answer checked exactly,
with no growth in descriptors or memory. Three client processes share the
work (loadpeers.py), against a gateway process of its own."""
import time

from conftest import TOKEN
from support import Baseline, fd_kinds, memory_kib, peer, read_line, relay_behind_peer_gateway

WARM_UP = 10_000
TOTAL = 100_000
CLIENTS = 3


def run_clients(relay, count, offset_base):
    shares = [count // CLIENTS + (1 if i < count % CLIENTS else 0) for i in range(CLIENTS)]
    clients = [peer("soak", str(relay.port), str(n), str(offset_base + i)) for i, n in enumerate(shares)]
    peak_fds = 0
    try:
        # Watch the relay while they run: at most a handful of connections at once.
        while any(c.poll() is None for c in clients):
            peak_fds = max(peak_fds, sum(fd_kinds(relay.proc.pid).values()))
            time.sleep(0.2)
        reports = [read_line(c, 10) for c in clients]
        extra = [c.stdout.read().strip() for c in clients]
    finally:
        for c in clients:
            if c.poll() is None:
                c.kill()
                c.wait()
    assert reports == [f"done {n} failures 0" for n in shares], (reports, extra)
    return count, peak_fds


def test_100k_short_connections(tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    with relay_behind_peer_gateway(token_file) as relay:
        base = Baseline(relay)
        start_rss = memory_kib(relay.proc.pid)[0]

        started = time.time()
        done, _ = run_clients(relay, WARM_UP, 0)
        warm = base.settled(timeout=30)
        warm_rss = memory_kib(relay.proc.pid)[0]

        more, peak_fds = run_clients(relay, TOTAL - WARM_UP, 1)
        done += more
        elapsed = time.time() - started
        end = base.settled(timeout=30)
        end_rss, end_hwm = memory_kib(relay.proc.pid)
        print(f"soak: {done} connections in {elapsed:.0f} s ({done / elapsed:.0f}/s); "
              f"fds {dict(base.kinds)} -> {dict(warm)} -> {dict(end)}, peak {peak_fds}; "
              f"VmRSS {start_rss} -> {warm_rss} -> {end_rss} KiB, VmHWM {end_hwm} KiB")

        assert done == TOTAL
        assert elapsed < 300
        assert end["socket"] == base.kinds["socket"] and end["pipe"] <= warm["pipe"] + 2
        # After the warm-up, 90,000 more connections cost no memory.
        assert end_rss - warm_rss <= 512, (warm_rss, end_rss)
        assert relay.proc.poll() is None
