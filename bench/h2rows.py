"""The HTTP/2 rows: nghttpx in forward-proxy mode as the gateway, offering h2
and http/1.1 over TLS, in front of the benchmark gateway's plain listener.
The same relay build runs twice through it, with KORVEL_EGRESS_HTTP2=1
("h2": tunnels are streams of one session per event loop) and without it
("h1-tls": one TLS connection and one HTTP/1.1 CONNECT per tunnel), next to
"direct" (the load generator speaking TLS to nghttpx itself). The systems
alternate round by round, and each target compares h2 with h1-tls measured
in the same rounds. See bench/README.md.

The helpers of run.py (starting relays, running the load generator, reading
/proc) come in as kit, so that both files share one copy of them."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import peers

SYSTEMS = ("direct", "h1-tls", "h2")
H2_ENV = {"KORVEL_EGRESS_HTTP2": "1"}
# Every name --only takes for these rows; "h2" stands for all of them.
NAMES = ("h2-short-32", "h2-down-1", "h2-down-4", "h2-fair-4", "h2-delay", "h2-idle", "h2-gwconns")
# Streams nghttpx allows on one session: above the 200 tunnels of
# h2-gwconns, so that its count shows the relay's choice of sessions rather
# than the gateway's limit.
MAX_STREAMS = 1000


def program():
    return shutil.which("nghttpx") or ("/usr/sbin/nghttpx" if os.path.exists("/usr/sbin/nghttpx") else None)


def chosen_names(only):
    if only is None:
        return list(NAMES)
    return [n for n in NAMES if n in only or "h2" in only]


def nghttpx_command(tmp, port, backend_port, workers):
    return [
        program(),
        # An empty file: the packaged one declares a plain frontend of its own and logs to syslog.
        f"--conf={tmp}/nghttpx.conf",
        # The workers as threads of one process, so that /proc/PID/stat has all of its CPU time.
        "--single-process",
        "--http2-proxy", f"--workers={workers}",
        f"--frontend=127.0.0.1,{port}", f"--backend=127.0.0.1,{backend_port}",
        "--npn-list=h2,http/1.1", "--no-ocsp",
        f"--frontend-http2-max-concurrent-streams={MAX_STREAMS}",
        # Windows far above a bulk tunnel's bytes in flight on loopback, or
        # 40 ms away: the default 64 KiB would make the uploads crawl.
        "--frontend-http2-window-size=16M", "--frontend-http2-connection-window-size=256M",
        # The backend is the benchmark gateway's HTTP/1.1 listener, one
        # connection per tunnel: its buffers, not HTTP/2 windows, bound what
        # nghttpx takes from it ahead of the frontend.
        "--backend-request-buffer=1M", "--backend-response-buffer=1M",
        # Every tunnel of a row names the same host (echo:7, source:N).
        "--backend-connections-per-host=10000",
        # Idle tunnels stay open for as long as a row holds them.
        "--frontend-http2-read-timeout=10m", "--frontend-read-timeout=10m", "--backend-read-timeout=10m",
        "--log-level=WARN", f"--errorlog-file={tmp}/nghttpx.log",
        f"{tmp}/key.pem", f"{tmp}/cert.pem",
    ]


def start_nghttpx(kit, procs, tmp, backend_port):
    open(f"{tmp}/nghttpx.conf", "w").close()
    port = kit.free_port()
    workers = min(2, len(os.sched_getaffinity(0)))
    cmd = nghttpx_command(tmp, port, backend_port, workers)
    p = procs.start(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peers.wait_listening(port, p, "nghttpx", f"{tmp}/nghttpx.log")
    return p, port, cmd


# nghttpx passes no half-close from an HTTP/2 stream to its HTTP/1.1
# backend: a tunnel whose client ends its data (END_STREAM) waits for the
# backend's end, and the echo waits for the client's. The short tunnels
# therefore go to a far end that ends them itself after the pong (as a
# server does once its client has said goodbye), and held tunnels end with
# a reset; otherwise every finished tunnel would leave a stream and two
# connections behind until nghttpx's backend timeout.
SHORT_TARGET = ["--target", "reply:4"]


def rows(quick):
    """name, load generator arguments, metrics (key, label, higher is better),
    target: a key alone is the ratio h2 / h1-tls, "=key" h2's own median."""
    big = 512 if quick else 1024
    secs = "0.75" if quick else "2"
    # How many short tunnels finished within the row's 20 s shows a system
    # whose short tunnels wait behind the bulk ones.
    fair = [("p50_us", "short p50 us", False), ("p99_us", "short p99 us", False),
            ("max_us", "short max us", False), ("done", "short done", True), ("bulk_mib_s", "bulk MiB/s", True)]
    return [
        ("h2-short-32", ["--scenario", "short", "--conc", "32", "--seconds", secs, *SHORT_TARGET],
         [("per_s", "tunnels/s", True), ("p50_us", "setup p50 us", False), ("p99_us", "setup p99 us", False),
          ("relay_cpu_us", "relay CPU us/tun", False)],
         "per_s>=1.5,relay_cpu_us<=0.35,=relay_cpu_us<=150"),
        ("h2-down-1", ["--scenario", "down", "--size", str(big // 2), "--limit", "40"],
         [("mib_s", "MiB/s", True)], "mib_s>=0.8"),
        ("h2-down-4", ["--scenario", "down", "--size", str(big // 8), "--conc", "4", "--limit", "40"],
         [("mib_s", "MiB/s", True)], "mib_s>=0.9"),
        ("h2-fair-4", ["--scenario", "fair", "--bulk", "4", "--count", "150" if quick else "300", "--seconds", "20",
                       *SHORT_TARGET], fair, "p99_us<=2"),
    ]


def failed(runs):
    return sum(x.get("failures", 0) + (0 if x.get("checked", True) else 1) + (1 if "error" in x else 0)
               for x in runs)


def summarize(kit, runs, metrics, target):
    """Medians, noise and ratios of one row, and whether h2 met the target."""
    out = {"medians": {}, "noise": {}, "ratios": {}, "vs_direct": {}}
    for key, label, higher in metrics:
        for s in SYSTEMS:
            v = [x[key] for x in runs.get(s, []) if key in x]
            med = statistics.median(v) if v else 0.0
            out["medians"].setdefault(s, {})[key] = med
            out["noise"].setdefault(s, {})[key] = (max(v) - min(v)) / med * 100 if v and med else 0.0
        m = {s: out["medians"][s][key] for s in SYSTEMS}
        out["ratios"][key] = m["h2"] / m["h1-tls"] if m["h1-tls"] else 0.0
        out["vs_direct"][key] = m["h2"] / m["direct"] if m["direct"] else 0.0
    out["failed"] = {s: failed(runs.get(s, [])) for s in SYSTEMS}
    out["cut"] = {s: sum(1 for x in runs.get(s, []) if x.get("cut")) for s in SYSTEMS}
    out["target"] = target
    out["met"] = (kit.check_target(target, out["ratios"], out["medians"]["h2"])
                  and out["failed"]["h1-tls"] + out["failed"]["h2"] == 0)
    return out


def cpu_around(kit, pids, load_run):
    """Runs load_run(), and the CPU seconds each of pids (name -> pid or None)
    and the load generator used meanwhile, with the wall time."""
    before = {k: kit.cpu_seconds(p) if p else 0.0 for k, p in pids.items()}
    load_before = kit.children_cpu()
    wall = time.time()
    res = load_run()
    wall = time.time() - wall
    res["cpu"] = {k: (kit.cpu_seconds(p) - before[k]) if p else 0.0 for k, p in pids.items()}
    res["cpu"]["load"] = kit.children_cpu() - load_before
    res["cpu"]["wall"] = wall
    return res


def relay_loops():
    """The event loops of a relay started by run.py: KORVEL_EGRESS_THREADS
    from the bench's environment, else one per CPU the run may use."""
    v = os.environ.get("KORVEL_EGRESS_THREADS", "auto")
    return int(v) if v.isdigit() else len(os.sched_getaffinity(0))


def tcp_connections_to(pid, port):
    """Established TCP connections of process pid whose far end is port on this host."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            remote_port = int(fields[2].rsplit(":", 1)[1], 16)
            if remote_port == port and fields[3] == "01" and fields[9] in inodes:
                count += 1
    return count


def gateway_connections(kit, bins, tmp, procs, url, tunnels, ng_port):
    """A fresh relay of each kind holds tunnels at once; how many TCP
    connections it has to nghttpx meanwhile."""
    out = {}
    for system, extra in (("h1-tls", {}), ("h2", H2_ENV)):
        relay, port = kit.start_relay(procs, bins["relay"], tmp, url, extra)
        p = subprocess.Popen([bins["load"], "--proxy", f"127.0.0.1:{port}", "--scenario", "hold", "--count",
                              str(tunnels), "--conc", "64", "--seconds", "30", "--reset"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=kit.raise_fd_limit)
        try:
            got = json.loads(p.stdout.readline().decode() or "{}")
            time.sleep(0.3)
            out[system] = {"held": got.get("held", 0), "connections": tcp_connections_to(relay.pid, ng_port),
                           "relay_fds": kit.proc_figures(relay.pid)["fds"]}
        finally:
            p.stdin.close()
            p.wait(timeout=30)
        relay.terminate()
        relay.wait(timeout=10)
    loops = relay_loops()
    h2 = out["h2"]
    out["loops"] = loops
    out["met"] = h2["held"] == tunnels and 1 <= h2["connections"] <= loops
    return out


def delay_rows(kit, bins, tmp, procs, ng_port, rounds, rtt_ms, quick):
    """The first round trips and a bulk tunnel through nghttpx rtt_ms away
    (bench/delay.cpp in front of it): direct, h1-tls and h2, with no ready
    connections (KORVEL_EGRESS_PRECONNECT unset)."""
    delayed = kit.start_delay(procs, bins["delay"], ng_port, rtt_ms)
    url = f"https://127.0.0.1:{delayed}"
    h1, h1port = kit.start_relay(procs, bins["relay"], tmp, url)
    h2, h2port = kit.start_relay(procs, bins["relay"], tmp, url, H2_ENV)
    systems = {"direct": (delayed, True, None), "h1-tls": (h1port, False, h1), "h2": (h2port, False, h2)}
    cases = [(case, ["--scenario", "rtt", *largs, *SHORT_TARGET]) for case, largs in kit.DELAY_CASES]
    cases.append(("down-1", ["--scenario", "down", "--size", "128" if quick else "256", "--limit", "20"]))
    results = {"rtt_ms": rtt_ms, "runs": {}}
    for r in range(rounds):
        order = SYSTEMS[r % len(SYSTEMS):] + SYSTEMS[:r % len(SYSTEMS)]
        for case, largs in cases:
            for system in order:
                port, tls, proc = systems[system]
                res = cpu_around(kit, {"relay": proc.pid if proc else None},
                                 lambda: kit.run_load(bins["load"], port, largs, tls, tmp))
                results["runs"].setdefault(case, {}).setdefault(system, []).append(res)
        print(f"h2-delay round {r + 1}/{rounds} done", file=sys.stderr, flush=True)
    rtt_us = rtt_ms * 1000.0
    summary = {}
    for case, by_system in results["runs"].items():
        if case == "down-1":
            s = summarize(kit, by_system, [("mib_s", "MiB/s", True)], "mib_s>=0.8")
        else:
            s = {"medians": {}, "failed": {x: failed(by_system.get(x, [])) for x in SYSTEMS}}
            for system in SYSTEMS:
                ok = [x for x in by_system.get(system, []) if "setup_p50_us" in x]
                s["medians"][system] = {k: statistics.median(x[k] for x in ok) / rtt_us if ok else 0.0
                                        for k in ("setup_p50_us", "setup_max_us", "first_p50_us", "first_max_us")}
            if case == "one":
                # Every tunnel after the first (the load generator's warm-up
                # tunnel opens the session), so the worst of them counts.
                h2m = s["medians"]["h2"]
                s["target"] = "h2: to 200 max <= 1.15 RTT, to 1st echoed byte max <= 2.2 RTT"
                s["met"] = (0 < h2m["setup_max_us"] <= 1.15 and 0 < h2m["first_max_us"] <= 2.2
                            and s["failed"]["h2"] == 0)
        summary[case] = s
    results["summary"] = summary
    return results


def run(kit, bins, tmp, procs, gw, gateway_port, rounds, quick, names, rtt_ms, idle_counts):
    """Every chosen HTTP/2 row; returns their raw figures and summaries."""
    ng, ng_port, cmd = start_nghttpx(kit, procs, tmp, gateway_port)
    url = f"https://127.0.0.1:{ng_port}"
    raw = {"nghttpx": " ".join(os.path.basename(c) if i == 0 else c for i, c in enumerate(cmd)),
           "rows": {}, "rounds": rounds}
    h1, h1port = kit.start_relay(procs, bins["relay"], tmp, url)
    h2, h2port = kit.start_relay(procs, bins["relay"], tmp, url, H2_ENV)
    systems = {"direct": (ng_port, True, None), "h1-tls": (h1port, False, h1), "h2": (h2port, False, h2)}
    chosen = [row for row in rows(quick) if row[0] in names]
    for name, *_ in chosen:
        raw["rows"][name] = {s: [] for s in SYSTEMS}
    started = time.time()
    for r in range(rounds if chosen else 0):
        order = SYSTEMS[r % len(SYSTEMS):] + SYSTEMS[:r % len(SYSTEMS)]
        for name, largs, metrics, target in chosen:
            for system in order:
                port, tls, proxy = systems[system]
                res = cpu_around(kit, {"gateway": gw.pid, "nghttpx": ng.pid, "relay": proxy.pid if proxy else None},
                                 lambda: kit.run_load(bins["load"], port, largs, tls, tmp))
                if proxy and res.get("done") and any(k == "relay_cpu_us" for k, *_ in metrics):
                    res["relay_cpu_us"] = res["cpu"]["relay"] * 1e6 / res["done"]
                raw["rows"][name][system].append(res)
        print(f"h2 round {r + 1}/{rounds} done ({time.time() - started:.0f} s)", file=sys.stderr, flush=True)
    raw["summary"] = {name: summarize(kit, raw["rows"][name], metrics, target)
                      for name, largs, metrics, target in chosen}
    raw["metrics"] = {name: metrics for name, largs, metrics, target in chosen}
    if "h2-delay" in names:
        raw["delay"] = delay_rows(kit, bins, tmp, procs, ng_port, rounds, rtt_ms, quick)
    if "h2-idle" in names:
        raw["idle"] = {}
        for system, extra in (("h1-tls", {}), ("h2", H2_ENV)):
            relay = kit.start_relay(procs, bins["relay"], tmp, url, extra)
            raw["idle"][system] = kit.idle_tunnels(None, bins, tmp, procs, idle_counts, relay=relay, up_to_limit=False,
                                                   hold_args=["--reset"], rebase=True)
            relay[0].terminate()
            relay[0].wait(timeout=10)
        runs = raw["idle"]["h2"]["runs"]
        raw["idle"]["met"] = bool(runs) and all(
            x["held"] == x["k"] and x.get("kib_per_tunnel", 1e9) <= 4 and round(x.get("fds_per_tunnel", 9), 2) <= 1.0
            for x in runs)
    if "h2-gwconns" in names:
        raw["gwconns"] = gateway_connections(kit, bins, tmp, procs, url, 200, ng_port)
    return raw


def verdict(met):
    return "met" if met else "NOT met"


def report(raw, conf_text):
    print(f"\nHTTP/2 rows (OpenSSL configuration: {conf_text}); gateway:\n  {raw['nghttpx']}")
    if raw["summary"]:
        print(f"{raw['rounds']} rounds, direct, h1-tls and h2 alternating; ratios h2 / h1-tls and h2 / direct")
        print(f"{'scenario':<12} {'figure':<17} {'direct':>9} {'noise':>5} {'h1-tls':>9} {'noise':>5} "
              f"{'h2':>9} {'noise':>5} {'h2/h1':>6} {'h2/dir':>6}")
    for name, s in raw["summary"].items():
        for key, label, higher in raw["metrics"][name]:
            m, n = s["medians"], s["noise"]
            print(f"{name:<12} {label:<17} {m['direct'][key]:>9.1f} {n['direct'][key]:>4.0f}% "
                  f"{m['h1-tls'][key]:>9.1f} {n['h1-tls'][key]:>4.0f}% {m['h2'][key]:>9.1f} {n['h2'][key]:>4.0f}% "
                  f"{s['ratios'][key]:>6.2f} {s['vs_direct'][key]:>6.2f}")
        f, c = s["failed"], s["cut"]
        cuts = sum(c.values())
        print(f"{'':<12} target {s['target']} -> {verdict(s['met'])}; failed/unchecked runs: direct {f['direct']}, "
              f"h1-tls {f['h1-tls']}, h2 {f['h2']}" + (f"; runs cut at their time limit: {c}" if cuts else ""))
    if raw["summary"]:
        print("\nCPU seconds per run (medians)")
        print(f"{'scenario':<12} {'system':<7} {'nghttpx':>8} {'gateway':>8} {'relay':>8} {'load':>8} {'total':>8} "
              f"{'wall':>6} {'cores':>6}")
        for name in raw["summary"]:
            for system in SYSTEMS:
                cpus = [x["cpu"] for x in raw["rows"][name][system] if "cpu" in x]
                if not cpus:
                    continue
                med = {k: statistics.median(c[k] for c in cpus) for k in ("nghttpx", "gateway", "relay", "load", "wall")}
                total = med["nghttpx"] + med["gateway"] + med["relay"] + med["load"]
                print(f"{name:<12} {system:<7} {med['nghttpx']:>8.2f} {med['gateway']:>8.2f} {med['relay']:>8.2f} "
                      f"{med['load']:>8.2f} {total:>8.2f} {med['wall']:>6.2f} "
                      f"{total / med['wall'] if med['wall'] else 0:>6.2f}")
    if "delay" in raw:
        d = raw["delay"]
        print(f"\nh2-delay: nghttpx {d['rtt_ms']} ms away (round trips; medians of the rounds' p50 and max; "
              f"no ready connections)")
        print(f"{'case':<8} {'system':<7} {'to 200 p50':>10} {'max':>6} {'1st byte p50':>12} {'max':>6} {'failed':>6}")
        for case, s in d["summary"].items():
            if case == "down-1":
                continue
            for system in SYSTEMS:
                m = s["medians"][system]
                print(f"{case:<8} {system:<7} {m['setup_p50_us']:>10.2f} {m['setup_max_us']:>6.2f} "
                      f"{m['first_p50_us']:>12.2f} {m['first_max_us']:>6.2f} {s['failed'][system]:>6}")
            if "target" in s:
                print(f"{'':<8} target {s['target']} -> {verdict(s['met'])}")
        if "down-1" in d["summary"]:
            s = d["summary"]["down-1"]
            m = s["medians"]
            print(f"down-1   MiB/s: direct {m['direct']['mib_s']:.1f}, h1-tls {m['h1-tls']['mib_s']:.1f}, "
                  f"h2 {m['h2']['mib_s']:.1f}; h2/h1-tls {s['ratios']['mib_s']:.2f}; target {s['target']} -> "
                  f"{verdict(s['met'])}; failed/unchecked runs {s['failed']}"
                  + (f"; cut at the time limit {s['cut']}" if sum(s["cut"].values()) else ""))
    if "idle" in raw:
        print("\nh2-idle: idle tunnels through nghttpx, a fresh relay of each kind (each K over the figures just "
              "before it;\n'left open': the relay's descriptors above those once the clients have reset, "
              "waiting up to 10 s)")
        print(f"{'system':<7} {'K asked':>8} {'held':>6} {'RSS KiB':>9} {'fds':>6} {'KiB/tunnel':>10} {'fds/tunnel':>10} "
              f"{'left open':>9}")
        for system in ("h1-tls", "h2"):
            for x in raw["idle"][system]["runs"]:
                left = x.get("fds_after_close", 0) - x["before"]["fds"]
                print(f"{system:<7} {x['k']:>8} {x['held']:>6} {x['rss_kib']:>9} {x['fds']:>6} "
                      f"{x.get('kib_per_tunnel', 0):>10.2f} {x.get('fds_per_tunnel', 0):>10.3f} {left:>9}")
        print(f"{'':<7} target h2: <= 4 KiB and 1 fd per tunnel -> {verdict(raw['idle']['met'])}")
        left = {system: sum(x.get("fds_after_close", 0) - x["before"]["fds"] for x in raw["idle"][system]["runs"])
                for system in ("h1-tls", "h2")}
        print(f"{'':<7} descriptors left open after the resets: h1-tls {left['h1-tls']}, h2 {left['h2']}")
    if "gwconns" in raw:
        g = raw["gwconns"]
        print(f"\nh2-gwconns: TCP connections to nghttpx while 200 tunnels are open ({g['loops']} event loops)")
        for system in ("h1-tls", "h2"):
            print(f"  {system:<7} tunnels held {g[system]['held']:>4}, gateway connections {g[system]['connections']:>4}, "
                  f"relay fds {g[system]['relay_fds']}")
        print(f"  target h2: one per event loop (1 to {g['loops']}) -> {verdict(g['met'])}")
