#!/usr/bin/env python3
"""Runs every benchmark scenario against "direct" (the load generator uses the
benchmark gateway itself as its proxy) and "relay" (load generator -> relay ->
benchmark gateway), and against a bare splice hop (bench/hop.cpp) and, when
they are installed, tinyproxy and squid in the relay's place, alternating the
systems round by round, and prints medians and ratios. Raw figures go to a
JSON file. See bench/README.md."""
import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import h2rows
import peers

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Procs:
    """Every process started here, stopped by its PID at the end."""

    def __init__(self):
        self.procs = []

    def start(self, args, env=None, **kw):
        p = subprocess.Popen(args, env=env, preexec_fn=raise_fd_limit, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def start_gateway(procs, binary, tmp):
    p = procs.start([binary, "--port", "0", "--tls-port", "0", "--cert", f"{tmp}/cert.pem",
                     "--key", f"{tmp}/key.pem"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    words = p.stdout.readline().decode().split()  # "plain P tls Q"
    return p, int(words[1]), int(words[3])


def start_relay(procs, binary, tmp, gateway_url, extra_env=None):
    """A relay with one event loop per CPU the run may use, unless
    KORVEL_EGRESS_THREADS in the bench's own environment says otherwise:
    the scenarios describe a machine whose cores the relay shares with the
    gateway and the load, and relays built before the setting existed run
    that many all the same."""
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "KORVEL_EGRESS_RELAY_LISTEN": f"127.0.0.1:{port}",
           "KORVEL_EGRESS_PROXY_URL": gateway_url, "KORVEL_TOKEN_FILE": f"{tmp}/token",
           "KORVEL_EGRESS_CA_FILE": f"{tmp}/cert.pem",
           "KORVEL_EGRESS_THREADS": os.environ.get("KORVEL_EGRESS_THREADS", "auto"), **(extra_env or {})}
    if "OPENSSL_CONF" in os.environ:  # the library's defaults, for every process of the run
        env["OPENSSL_CONF"] = os.environ["OPENSSL_CONF"]
    p = procs.start([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=open(f"{tmp}/relay-{port}.log", "wb"))
    for _ in range(200):  # up to 10 s
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"relay on port {port} did not start; see {tmp}/relay-{port}.log")


def relay_version(tmp, port):
    """The version and commit the relay on port logged as it started, so that
    a report names the builds it measured (a build directory configured from
    another tree measures that tree)."""
    for _ in range(100):  # up to 5 s for the line to be written
        try:
            with open(f"{tmp}/relay-{port}.log") as f:
                for line in f:
                    if '"version"' in line:
                        return json.loads(line).get("version", "unknown")
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    return "unknown"


def start_hop(procs, binary, tmp, gateway_port, tls=False):
    p = procs.start([binary, "--gateway-port", str(gateway_port), "--token", f"{tmp}/token",
                     *(["--ca", f"{tmp}/cert.pem"] if tls else [])],
                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    words = p.stdout.readline().decode().split()  # "listening P"
    if len(words) != 2:
        raise SystemExit("the bare hop did not start")
    return p, int(words[1])


def start_delay(procs, binary, gateway_port, rtt_ms):
    p = procs.start([binary, "--to", str(gateway_port), "--rtt-ms", str(rtt_ms)], stdout=subprocess.PIPE,
                    stdin=subprocess.DEVNULL)
    words = p.stdout.readline().decode().split()  # "listening P"
    if len(words) != 2:
        raise SystemExit("the delay did not start")
    return int(words[1])


DELAY_CASES = [
    # one tunnel at a time, with pauses in which a pool refills
    ("one", ["--conc", "1", "--count", "10", "--pause", "200"]),
    # a browser's pool of connections to one host, opened at once
    ("burst-6", ["--conc", "6", "--count", "5", "--pause", "300"]),
]


def delay_scenario(bins, tmp, procs, plain, tlsport, rounds, rtt_ms, preconnect):
    """The first round trips of a tunnel through a distant gateway: a delay
    of rtt_ms between the relay and the gateway (bench/delay.cpp), and the
    same delay between the load generator and the gateway for direct.
    Systems: direct, the relay with ready connections off, and on."""
    results = {"rtt_ms": rtt_ms, "preconnect": preconnect, "runs": {}}
    systems = {}
    for kind, port in (("plain", plain), ("tls", tlsport)):
        delayed = start_delay(procs, bins["delay"], port, rtt_ms)
        url = f"{'https' if kind == 'tls' else 'http'}://127.0.0.1:{delayed}"
        _, off = start_relay(procs, bins["relay"], tmp, url)
        _, on = start_relay(procs, bins["relay"], tmp, url, {"KORVEL_EGRESS_PRECONNECT": str(preconnect)})
        systems[kind] = {"direct": (delayed, kind == "tls"), "relay-off": (off, False), "relay-on": (on, False)}
    names = ["direct", "relay-off", "relay-on"]
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for kind in systems:
            for case, largs in DELAY_CASES:
                for system in order:
                    port, tls = systems[kind][system]
                    res = run_load(bins["load"], port, ["--scenario", "rtt", *largs], tls, tmp)
                    results["runs"].setdefault(f"{kind} {case} {system}", []).append(res)
        print(f"delay round {r + 1}/{rounds} done", file=sys.stderr, flush=True)
    return results


def print_delay(results):
    rtt_us = results["rtt_ms"] * 1000.0
    print(f"\nA gateway {results['rtt_ms']} ms away (round trips; medians of the rounds' p50 and max; "
          f"relay-on: KORVEL_EGRESS_PRECONNECT={results['preconnect']})")
    print(f"{'gateway':<7} {'case':<8} {'system':<10} {'to 200 p50':>10} {'max':>6} {'1st byte p50':>12} "
          f"{'max':>6} {'failed':>6}")
    for key, runs in results["runs"].items():
        kind, case, system = key.split()
        ok = [x for x in runs if "setup_p50_us" in x]

        def med(field):
            return statistics.median(x[field] for x in ok) / rtt_us if ok else 0.0
        failed = sum(x.get("failures", 0) + (1 if "error" in x else 0) for x in runs)
        print(f"{kind:<7} {case:<8} {system:<10} {med('setup_p50_us'):>10.2f} {med('setup_max_us'):>6.2f} "
              f"{med('first_p50_us'):>12.2f} {med('first_max_us'):>6.2f} {failed:>6}")


def proc_figures(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return {"rss_kib": int(fields["VmRSS"].split()[0]), "threads": int(fields["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


# name, load generator arguments, tls, metrics: (key, label, higher_is_better), target text
def scenarios(quick):
    big = 512 if quick else 1024
    secs = "0.75" if quick else "2"
    return [
        ("down-1", ["--scenario", "down", "--size", str(big)], False, [("mib_s", "MiB/s", True)], "mib_s>=0.55"),
        ("up-1", ["--scenario", "up", "--size", str(big)], False, [("mib_s", "MiB/s", True)], "mib_s>=0.55"),
        ("down-4", ["--scenario", "down", "--size", str(big // 4), "--conc", "4"], False,
         [("mib_s", "MiB/s", True)], "mib_s>=0.65"),
        ("bidi", ["--scenario", "bidi", "--size", str(big // 2)], False, [("mib_s", "MiB/s each way", True)],
         "mib_s>=0.55"),
        ("short-1", ["--scenario", "short", "--conc", "1", "--seconds", secs], False,
         [("per_s", "conn/s", True), ("p50_us", "setup p50 us", False), ("p99_us", "setup p99 us", False)],
         "p50_us<=2"),
        ("short-32", ["--scenario", "short", "--conc", "32", "--seconds", secs], False,
         [("per_s", "conn/s", True), ("p50_us", "setup p50 us", False), ("p99_us", "setup p99 us", False)],
         "per_s>=0.75,p99_us<=2"),
        ("get-1k-32", ["--scenario", "get", "--size", "1024", "--conc", "32", "--seconds", secs], False,
         [("per_s", "req/s", True), ("p50_us", "p50 us", False), ("p99_us", "p99 us", False)], "per_s>=0.8"),
        ("get-1m-4", ["--scenario", "get", "--size", str(1 << 20), "--conc", "4", "--seconds", secs], False,
         [("mib_s", "MiB/s", True), ("p50_us", "p50 us", False), ("p99_us", "p99 us", False)], "mib_s>=0.6"),
        ("tls-down-1", ["--scenario", "down", "--size", str(big // 2)], True, [("mib_s", "MiB/s", True)],
         "mib_s>=0.9"),
        ("tls-short-32", ["--scenario", "short", "--conc", "32", "--seconds", secs], True,
         [("per_s", "conn/s", True), ("p50_us", "setup p50 us", False), ("p99_us", "setup p99 us", False)],
         "per_s>=1.0"),
        # Targets in absolute figures ("=" before the key): a short tunnel's
        # time must not depend on a bulk tunnel on the same loop.
        ("fair", ["--scenario", "fair", "--count", "200" if quick else "500", "--seconds", "20"], False,
         [("p50_us", "short p50 us", False), ("p99_us", "short p99 us", False), ("max_us", "short max us", False),
          ("bulk_mib_s", "bulk MiB/s", True)], "=p50_us<=2000,=p99_us<=8000"),
        # Four bulk tunnels at once, which keep both of a two-core machine's
        # loops busy: each step of a short tunnel's set-up must still get
        # ahead of the bulk turns.
        ("fair-4", ["--scenario", "fair", "--bulk", "4", "--count", "200" if quick else "500", "--seconds", "20"],
         False,
         [("p50_us", "short p50 us", False), ("p99_us", "short p99 us", False), ("max_us", "short max us", False),
          ("bulk_mib_s", "bulk MiB/s", True)], "=p50_us<=5000,=p99_us<=20000"),
        # Both again with a TLS gateway: the relay's set-up then includes a
        # handshake, and every bulk byte is decrypted and encrypted on the
        # relay's loops.
        ("tls-fair", ["--scenario", "fair", "--count", "200" if quick else "500", "--seconds", "20"], True,
         [("p50_us", "short p50 us", False), ("p99_us", "short p99 us", False), ("max_us", "short max us", False),
          ("bulk_mib_s", "bulk MiB/s", True)], "=p50_us<=10000,=p99_us<=30000"),
        ("tls-fair-4", ["--scenario", "fair", "--bulk", "4", "--count", "200" if quick else "500", "--seconds",
                        "20"], True,
         [("p50_us", "short p50 us", False), ("p99_us", "short p99 us", False), ("max_us", "short max us", False),
          ("bulk_mib_s", "bulk MiB/s", True)], "=p50_us<=10000,=p99_us<=30000"),
        # The same at a fixed pace, one short tunnel every 2 ms: above, a
        # relay that serves the short tunnels faster also runs more of them
        # per second beside the bulk tunnel, which takes CPU from it; here
        # every system carries the same load.
        ("fair-paced", ["--scenario", "fair", "--count", "200" if quick else "500", "--seconds", "20",
                        "--every", "2000"], False,
         [("p50_us", "short p50 us", False), ("p99_us", "short p99 us", False),
          ("bulk_mib_s", "bulk MiB/s", True)], "=p50_us<=3000,=p99_us<=20000"),
        # And next to four bulk tunnels, plain and TLS, one short tunnel
        # every 10 ms (20 ms with a TLS gateway): the bulk MiB/s of fair-4 and
        # tls-fair-4 fall as the short tunnels get faster, and a relay whose
        # short tunnels take longer than the pace sets a slower one of its
        # own. The pace must be slower than every compared system's short
        # tunnels: a relay whose TLS set-ups took 12 ms (p50, 46 ms p99) ran
        # its 200 in 3.3 s at a 10 ms pace where a faster one took 2.3 s, and
        # so gave its bulk tunnels more of the cores. At these paces every
        # system carries the same load, and these compare the relays' bulk
        # throughput.
        # The TLS row next to one bulk tunnel, at the TLS pace below.
        ("tls-fair-paced", ["--scenario", "fair", "--count", "100" if quick else "200", "--seconds", "20",
                            "--every", "20000"], True,
         [("p50_us", "short p50 us", False), ("p99_us", "short p99 us", False),
          ("bulk_mib_s", "bulk MiB/s", True)], "=p50_us<=10000,=p99_us<=30000"),
        ("fair-4-paced", ["--scenario", "fair", "--bulk", "4", "--count", "100" if quick else "200", "--seconds",
                          "20", "--every", "10000"], False,
         [("p50_us", "short p50 us", False), ("p99_us", "short p99 us", False),
          ("bulk_mib_s", "bulk MiB/s", True)], "=p50_us<=5000,=p99_us<=20000"),
        ("tls-fair-4-paced", ["--scenario", "fair", "--bulk", "4", "--count", "100" if quick else "200",
                              "--seconds", "20", "--every", "20000"], True,
         [("p50_us", "short p50 us", False), ("p99_us", "short p99 us", False),
          ("bulk_mib_s", "bulk MiB/s", True)], "=p50_us<=10000,=p99_us<=30000"),
    ]


def check_target(target, ratios, medians):
    """target like "per_s>=0.75,p99_us<=2": ratios of relay to direct; a key
    written "=p99_us" stands for the system's own median instead."""
    ok = True
    for part in target.split(","):
        op = ">=" if ">=" in part else "<="
        key, want = part.split(op)
        values = medians if key.startswith("=") else ratios
        got = values.get(key.lstrip("="), 0 if op == ">=" else 1e9)
        ok = ok and (got >= float(want) if op == ">=" else got <= float(want))
    return ok


def cpu_split(pid):
    """(user, system) CPU seconds a running process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(pid):
    """User plus system CPU time a running process has used so far."""
    return sum(cpu_split(pid))


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def print_peers(raw, chosen):
    """Ratios to direct of the relay and of each peer, side by side."""
    if not raw["peers"]:
        return
    print("\nThe relay and the others in its place (ratios to direct in the same rounds)")
    print(f"{'scenario':<13} {'figure':<15} {'relay':>8}" + "".join(f" {p:>10}" for p in raw["peers"]))
    for name, largs, tls, metrics, target in chosen:
        runs = raw["scenarios"][name]
        if "peer_ratios" not in runs:
            continue
        for key, label, higher in metrics:
            cells = "".join(f" {runs['peer_ratios'].get(p, {}).get(key, 0.0):>10.2f}" for p in raw["peers"])
            print(f"{name:<13} {label:<15} {runs['ratios'][key]:>8.2f}{cells}")
        failed = ", ".join(f"{p} {runs['peer_failed'].get(p, 0)}" for p in raw["peers"])
        print(f"{'':<13} failed/unchecked runs: {failed}")


def print_ceilings(raw, chosen):
    """How high each rate ratio could go on this machine, from the CPU figures.

    A run's rate is its CPU time per byte (or per connection) divided into the
    cores it kept busy. Keeping the relay's cost per unit as measured, the
    first ceiling lets its processes keep the cores as busy as direct did; the
    second lets them keep every core busy and also takes away all of the
    relay's user-space time, leaving only the kernel work of its two loopback
    connections. Both assume the gateway and the load generator cost what they
    cost in the run. They are upper bounds for this machine, not measurements."""
    cores = len(os.sched_getaffinity(0)) or 1
    print(f"\nCeilings of the first figure of each scenario (rate ratios, {cores} cores)")
    print(f"{'scenario':<13} {'ratio':>6} {'cores busy':>11} {'relay kernel':>12} {'as busy':>8} "
          f"{'all cores, no relay user time':>30}")
    print(f"{'':<13} {'':>6} {'dir / relay':>11} {'share':>12} {'as direct':>8}")

    def busy(med):
        total = med["gateway"] + med["proxy"] + med["load"]
        return total, (total / med["wall"] if med["wall"] else 0.0)

    keys = ("gateway", "proxy", "proxy_user", "load", "wall")
    for name, largs, tls, metrics, target in chosen:
        key, label, higher = metrics[0]
        runs = raw["scenarios"][name]
        ratio = runs.get("ratios", {}).get(key, 0.0)
        cpus = {s: [x["cpu"] for x in runs[s] if "proxy_user" in x.get("cpu", {})] for s in ("direct", "relay")}
        if not higher or not ratio or not cpus["direct"] or not cpus["relay"]:
            continue
        med = {s: {k: statistics.median(c[k] for c in cpus[s]) for k in keys} for s in cpus}
        _, direct_busy = busy(med["direct"])
        total, relay_busy = busy(med["relay"])
        user = med["relay"]["proxy_user"]
        if not relay_busy or total <= user:
            continue
        like = ratio * direct_busy / relay_busy
        best = ratio * cores / relay_busy * total / (total - user)
        kernel = 1 - user / med["relay"]["proxy"] if med["relay"]["proxy"] else 0.0
        raw["scenarios"][name]["ceilings"] = {"as_busy_as_direct": like, "all_cores_no_relay_user_time": best,
                                              "relay_kernel_share": kernel, "cores_busy": [direct_busy, relay_busy]}
        print(f"{name:<13} {ratio:>6.2f} {direct_busy:>5.2f} /{relay_busy:>5.2f} {kernel * 100:>11.0f}% {like:>8.2f} "
              f"{best:>30.2f}  target {target}")


def run_load(load, proxy_port, args, tls, tmp):
    cmd = [load, "--proxy", f"127.0.0.1:{proxy_port}", *args]
    if tls:
        cmd += ["--tls", "--ca", f"{tmp}/cert.pem"]
    try:
        out = subprocess.run(cmd, capture_output=True, timeout=120, preexec_fn=raise_fd_limit)
    except subprocess.TimeoutExpired:
        return {"error": "the load generator did not end within 120 s"}
    line = out.stdout.decode().strip().splitlines()
    if out.returncode != 0 or not line:
        return {"error": out.stderr.decode()[-300:]}
    return json.loads(line[-1])


def idle_tunnels(args, bins, tmp, procs, counts, relay=None, up_to_limit=True, hold_args=(), rebase=False):
    """Holds K tunnels through a fresh relay and reads its figures from /proc:
    one of its own in front of a gateway of its own, or relay, a (process,
    port) pair started for the purpose; with up_to_limit, also as many as
    the fd limit allows. hold_args go to the load generator. With rebase,
    each K counts from the figures just before it, so that tunnels a relay
    failed to end after an earlier K do not count as this K's."""
    if relay is None:
        gw, plain, _ = start_gateway(procs, bins["gateway"], tmp)
        relay, port = start_relay(procs, bins["relay"], tmp, f"http://127.0.0.1:{plain}")
    else:
        relay, port = relay
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

    def hold(k, seconds):
        p = subprocess.Popen([bins["load"], "--proxy", f"127.0.0.1:{port}", "--scenario", "hold", "--count", str(k),
                              "--conc", "64", "--seconds", str(seconds), *hold_args],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=raise_fd_limit)
        got = json.loads(p.stdout.readline().decode())
        return p, got

    def release(p, base_fds):
        p.stdin.close()
        p.wait(timeout=30)
        for _ in range(200):  # until the relay has closed them all, up to 10 s
            if proc_figures(relay.pid)["fds"] <= base_fds:
                break
            time.sleep(0.05)

    # Warm up: thread-local pools and the allocator's arenas exist before the baseline.
    p, _ = hold(200, 20)
    time.sleep(0.3)
    release(p, 10**9)
    time.sleep(1.0)
    base = proc_figures(relay.pid)
    results = {"baseline": base, "fd_hard_limit": hard, "runs": []}
    max_k = (hard - base["fds"]) // 2
    for k in counts + ([max_k] if up_to_limit else []):
        before = proc_figures(relay.pid) if rebase else base
        p, got = hold(k, 60)
        time.sleep(0.5)
        fig = proc_figures(relay.pid)
        held = got.get("held", 0)
        run = {"k": k, "held": held, **fig, "load": got, "before": before}
        if held:
            run["kib_per_tunnel"] = (fig["rss_kib"] - before["rss_kib"]) / held
            run["fds_per_tunnel"] = (fig["fds"] - before["fds"]) / held
        results["runs"].append(run)
        release(p, before["fds"])
        time.sleep(0.5)
        base_now = proc_figures(relay.pid)
        run["rss_after_close_kib"] = base_now["rss_kib"]
        run["fds_after_close"] = base_now["fds"]
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="fewer rounds and smaller sizes (under 2 minutes)")
    ap.add_argument("--build", default=os.path.join(REPO, "build-bench"), help="build directory")
    ap.add_argument("--rounds", type=int, help="rounds per scenario (default 3 quick, 7 full)")
    ap.add_argument("--only", help="comma-separated scenario names (idle for the idle tunnels, h2 for every "
                    "HTTP/2 row)")
    ap.add_argument("--out", help="raw figures file (default BUILD/bench-results.json)")
    ap.add_argument("--no-peers", action="store_true", help="do not run tinyproxy and squid even when installed")
    ap.add_argument("--no-hop", action="store_true", help="do not run the bare hop")
    ap.add_argument("--preconnect", type=int, default=0,
                    help="KORVEL_EGRESS_PRECONNECT for the relay under test (not the baseline)")
    ap.add_argument("--metrics", action="store_true",
                    help="the relay under test (not the baseline) serves its metrics, scraped every second")
    ap.add_argument("--delay-rtt", type=float, default=40, help="round trip of the delay scenario, ms")
    ap.add_argument("--openssl", choices=("system", "defaults", "both"), default="both",
                    help="OpenSSL configuration of every process: the system's, the library's defaults (OPENSSL_CONF "
                    "naming an empty file), or both: the TLS rows run again with the defaults after the rest")
    ap.add_argument("--baseline", help="also run the relay of another build directory (an older version, say) "
                    "in the same rounds, as the system \"baseline\"")
    args = ap.parse_args()
    rounds = args.rounds or (3 if args.quick else 7)
    out_file = args.out or os.path.join(args.build, "bench-results.json")
    bins = {"relay": os.path.join(args.build, "korvel-egress-relay"),
            "gateway": os.path.join(args.build, "bench", "korvel-bench-gateway"),
            "load": os.path.join(args.build, "bench", "korvel-bench-load"),
            "hop": os.path.join(args.build, "bench", "korvel-bench-hop"),
            "delay": os.path.join(args.build, "bench", "korvel-bench-delay")}
    for b in bins.values():
        if not os.access(b, os.X_OK):
            raise SystemExit(f"missing {b}: build first (cmake --build {args.build})")
    only = set(args.only.split(",")) if args.only else None
    chosen = [s for s in scenarios(args.quick) if not only or s[0] in only]
    h2_names = h2rows.chosen_names(only)
    if h2_names and not h2rows.program():
        print("nghttpx is not installed (apt-get install nghttp2-proxy): no HTTP/2 rows", file=sys.stderr)
        h2_names = []

    tmp = tempfile.mkdtemp(prefix="korvel-bench.")
    procs = Procs()
    started = time.time()
    if args.openssl == "defaults":
        # An empty configuration file: OpenSSL's built-in defaults (X25519
        # first), whatever the system's file puts first.
        open(f"{tmp}/openssl-empty.cnf", "w").close()
        os.environ["OPENSSL_CONF"] = f"{tmp}/openssl-empty.cnf"
    conf_text = ("library defaults (OPENSSL_CONF = an empty file)" if args.openssl == "defaults"
                 else f"system ({os.environ.get('OPENSSL_CONF', '/etc/ssl/openssl.cnf')})")
    print(f"OpenSSL configuration: {conf_text}", file=sys.stderr, flush=True)
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", f"{tmp}/key.pem", "-out", f"{tmp}/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"],
                       check=True, capture_output=True)
        with open(f"{tmp}/token", "w") as f:
            f.write("bench-token\n")
        gw, plain, tlsport = start_gateway(procs, bins["gateway"], tmp)
        under_test = {"KORVEL_EGRESS_PRECONNECT": str(args.preconnect)} if args.preconnect else {}
        scrape_ports = []
        if args.metrics:
            # Both relays under test (plain and TLS gateway) serve their
            # metrics, and a scraper takes them every second, as Prometheus would.
            scrape_ports = [free_port(), free_port()]
        relay_env = lambda i: {**under_test, **({"KORVEL_EGRESS_METRICS_LISTEN": f"127.0.0.1:{scrape_ports[i]}"}
                                                 if scrape_ports else {})}
        relay, rport = start_relay(procs, bins["relay"], tmp, f"http://127.0.0.1:{plain}", relay_env(0))
        relay_tls, rtport = start_relay(procs, bins["relay"], tmp, f"https://127.0.0.1:{tlsport}", relay_env(1))
        if scrape_ports:
            threading.Thread(target=scraper, args=(scrape_ports,), daemon=True).start()
        # name -> (plain port, TLS port or None, whether the load speaks TLS itself,
        #          the process in the path for plain and for TLS scenarios)
        systems = {"direct": (plain, tlsport, True, None, None), "relay": (rport, rtport, False, relay, relay_tls)}
        if args.baseline:
            # Same rounds, same gateway: a before/after comparison that the
            # machine's changing load touches alike.
            old = os.path.join(args.baseline, "korvel-egress-relay")
            base, bport = start_relay(procs, old, tmp, f"http://127.0.0.1:{plain}")
            base_tls, btport = start_relay(procs, old, tmp, f"https://127.0.0.1:{tlsport}")
            systems["baseline"] = (bport, btport, False, base, base_tls)
        if not args.no_hop and chosen:
            hop, hport = start_hop(procs, bins["hop"], tmp, plain)
            hop_tls, htport = start_hop(procs, bins["hop"], tmp, tlsport, tls=True)
            systems["bare-hop"] = (hport, htport, False, hop, hop_tls)
        for peer in ([] if args.no_peers or not chosen else peers.installed()):
            pport = free_port()
            proc = peers.STARTERS[peer](procs, tmp, pport, plain)
            systems[peer] = (pport, None, False, proc, None)

        raw = {"rounds": rounds, "quick": args.quick, "cores": len(os.sched_getaffinity(0)), "scenarios": {},
               "versions": {"relay": relay_version(tmp, rport)}, "openssl": conf_text}
        if args.baseline:
            raw["versions"]["baseline"] = relay_version(tmp, bport)
        print("builds: " + ", ".join(f"{k} {v}" for k, v in raw["versions"].items()), file=sys.stderr, flush=True)
        raw["peers"] = [s for s in systems if s not in ("direct", "relay")]
        for name, largs, tls, *_ in chosen:
            raw["scenarios"][name] = {s: [] for s in systems if not tls or systems[s][1]}
        names = list(systems)
        for r in range(rounds):
            # Each system goes first in turn, so none always follows the same one.
            order = names[r % len(names):] + names[:r % len(names)]
            for name, largs, tls, metrics, target in chosen:
                for system in order:
                    plain_port, tls_port, speaks_tls, proxy_plain, proxy_tls = systems[system]
                    port = tls_port if tls else plain_port
                    if port is None:
                        continue
                    # Where the CPU time goes: the gateway, the proxy in the path (if
                    # any) and the load generator, each measured around this run.
                    proxy = proxy_tls if tls else proxy_plain
                    before = (cpu_seconds(gw.pid), cpu_split(proxy.pid) if proxy else (0.0, 0.0), children_cpu())
                    wall = time.time()
                    res = run_load(bins["load"], port, largs, tls and speaks_tls, tmp)
                    wall = time.time() - wall
                    after = cpu_split(proxy.pid) if proxy else (0.0, 0.0)
                    res["cpu"] = {"gateway": cpu_seconds(gw.pid) - before[0],
                                  "proxy": sum(after) - sum(before[1]),
                                  "proxy_user": after[0] - before[1][0],
                                  "load": children_cpu() - before[2], "wall": wall}
                    raw["scenarios"][name][system].append(res)
            print(f"round {r + 1}/{rounds} done ({time.time() - started:.0f} s)", file=sys.stderr, flush=True)

        rows = []
        for name, largs, tls, metrics, target in chosen:
            runs = raw["scenarios"][name]
            ratios = {}
            medians = {}
            systems_here = list(runs)
            for key, label, higher in metrics:
                vals = {s: [x[key] for x in runs[s] if key in x] for s in systems_here}
                med = {s: statistics.median(v) if v else 0.0 for s, v in vals.items()}
                noise = {s: (max(v) - min(v)) / med[s] * 100 if v and med[s] else 0.0 for s, v in vals.items()}
                ratio = med["relay"] / med["direct"] if med["direct"] else 0.0
                ratios[key] = ratio
                for s in systems_here:
                    medians.setdefault(s, {})[key] = med[s]
                for peer in raw["peers"]:
                    if peer in med:
                        runs.setdefault("peer_ratios", {}).setdefault(peer, {})[key] = (
                            med[peer] / med["direct"] if med["direct"] else 0.0)
                rows.append((name, label, med["direct"], noise["direct"], med["relay"], noise["relay"], ratio))

            def failed(system):
                return sum(x.get("failures", 0) + (0 if x.get("checked", True) else 1) + (1 if "error" in x else 0)
                           for x in runs[system])
            bad = failed("direct") + failed("relay")
            for peer in raw["peers"]:
                if peer in runs:
                    runs.setdefault("peer_failed", {})[peer] = failed(peer)
            met = check_target(target, ratios, medians.get("relay", {})) and bad == 0
            raw["scenarios"][name]["target"] = target
            raw["scenarios"][name]["ratios"] = ratios
            raw["scenarios"][name]["met"] = met
            verdict = f"target {target} -> {'met' if met else 'NOT met'}; failed/unchecked runs: {bad}"
            hop_ratios = runs.get("peer_ratios", {}).get("bare-hop")
            if hop_ratios is not None:
                # The same target for the bare hop: where it misses too, the gap is any hop's.
                hop_met = (check_target(target, hop_ratios, medians.get("bare-hop", {}))
                           and runs["peer_failed"]["bare-hop"] == 0)
                raw["scenarios"][name]["bare_hop_met"] = hop_met
                verdict += f"; bare hop: {'met' if hop_met else 'NOT met'}"
            rows.append((name, verdict, None, None, None, None, None))

        if not only or "idle" in only:
            counts = [1000, 3000]
            raw["idle"] = idle_tunnels(args, bins, tmp, procs, counts)
        if not only or "delay" in only:
            raw["delay"] = delay_scenario(bins, tmp, procs, plain, tlsport, rounds, args.delay_rtt,
                                          args.preconnect or 8)
        if h2_names:
            raw["h2"] = h2rows.run(sys.modules[__name__], bins, tmp, procs, gw, plain, rounds, args.quick, h2_names,
                                   args.delay_rtt, [1000] if args.quick else [1000, 3000])

        print(f"\nOpenSSL configuration: {conf_text}")
        if chosen:
            print(f"{rounds} rounds, direct and relay alternating; noise = (max - min) / median of the rounds")
            print(f"{'scenario':<13} {'figure':<15} {'direct':>10} {'noise':>6} {'relay':>10} {'noise':>6} {'ratio':>6}")
            for name, label, d, dn, rl, rn, ratio in rows:
                if d is None:
                    print(f"{'':<13} {label}")
                else:
                    print(f"{name:<13} {label:<15} {d:>10.1f} {dn:>5.0f}% {rl:>10.1f} {rn:>5.0f}% {ratio:>6.2f}")
            print_peers(raw, chosen)
            print("\nCPU seconds per run (medians): how busy the two cores were, and which process used them")
            print(f"{'scenario':<13} {'system':<9} {'gateway':>8} {'proxy':>8} {'load':>8} {'total':>8} {'wall':>6} "
                  f"{'cores':>6}")
            for name, *_ in chosen:
                for system in ["direct", "relay"] + raw["peers"]:
                    if system not in raw["scenarios"][name]:
                        continue
                    cpus = [x["cpu"] for x in raw["scenarios"][name][system] if "cpu" in x]
                    if not cpus:
                        continue
                    med = {k: statistics.median(c[k] for c in cpus) for k in ("gateway", "proxy", "load", "wall")}
                    total = med["gateway"] + med["proxy"] + med["load"]
                    print(f"{name:<13} {system:<9} {med['gateway']:>8.2f} {med['proxy']:>8.2f} {med['load']:>8.2f} "
                          f"{total:>8.2f} {med['wall']:>6.2f} {total / med['wall'] if med['wall'] else 0:>6.2f}")
            print_ceilings(raw, chosen)
        if "idle" in raw:
            idle = raw["idle"]
            b = idle["baseline"]
            print(f"\nidle tunnels (relay; fd hard limit {idle['fd_hard_limit']}): baseline RSS {b['rss_kib']} KiB, "
                  f"{b['fds']} fds, {b['threads']} threads")
            print(f"{'K asked':>8} {'held':>6} {'RSS KiB':>9} {'fds':>6} {'threads':>7} {'KiB/tunnel':>10} "
                  f"{'fds/tunnel':>10} {'RSS after':>9}")
            for run in idle["runs"]:
                print(f"{run['k']:>8} {run['held']:>6} {run['rss_kib']:>9} {run['fds']:>6} {run['threads']:>7} "
                      f"{run.get('kib_per_tunnel', 0):>10.2f} {run.get('fds_per_tunnel', 0):>10.3f} "
                      f"{run.get('rss_after_close_kib', 0):>9}")
        if "delay" in raw:
            print_delay(raw["delay"])
        if "h2" in raw:
            h2rows.report(raw["h2"], conf_text)
        raw["elapsed_s"] = time.time() - started
        with open(out_file, "w") as f:
            json.dump(raw, f, indent=1)
        print(f"\nraw figures: {out_file} ({raw['elapsed_s']:.0f} s)")
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    # Every HTTP/2 row speaks TLS to nghttpx (direct too).
    tls_rows = [s[0] for s in chosen if s[2]] + h2_names
    if args.openssl == "both" and tls_rows:
        # The TLS rows once more, with every process on the library's defaults:
        # the system's configuration may put a costlier key exchange first.
        print("\nThe TLS rows again, with OpenSSL's defaults:", flush=True)
        again = [sys.executable, os.path.abspath(__file__), *without_options(sys.argv[1:], ("--only", "--out", "--openssl")),
                 "--openssl", "defaults", "--only", ",".join(tls_rows),
                 "--out", os.path.splitext(out_file)[0] + "-openssl-defaults.json"]
        subprocess.run(again, check=False, timeout=3600)


def scraper(ports):
    """Scrapes each port's /metrics once a second for as long as the run lasts."""
    while True:
        for port in ports:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
                    while s.recv(65536):
                        pass
            except OSError:
                pass
        time.sleep(1)


def without_options(argv, names):
    """argv without the given options and their values (as "--x v" or "--x=v")."""
    out, skip = [], False
    for a in argv:
        if skip:
            skip = False
        elif a in names:
            skip = True
        elif not any(a.startswith(n + "=") for n in names):
            out.append(a)
    return out


if __name__ == "__main__":
    main()
