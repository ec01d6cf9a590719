"""Proxies a user might chain in front of the gateway instead of the relay,
run from Debian's packages when they are installed: tinyproxy with an
Upstream, and squid with a parent cache_peer that every request goes to.
Both forward plain HTTP to the benchmark gateway and cache nothing."""
import os
import pwd
import shutil
import socket
import subprocess
import time

# name -> the program that must be on PATH
KNOWN = {"tinyproxy": "tinyproxy", "squid": "squid"}


def installed():
    found = []
    for name, program in KNOWN.items():
        if shutil.which(program) or os.path.exists(f"/usr/sbin/{program}"):
            found.append(name)
    return found


def program(name):
    return shutil.which(KNOWN[name]) or f"/usr/sbin/{KNOWN[name]}"


def wait_listening(port, proc, what, log):
    for _ in range(300):  # up to 15 s
        if proc.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} on port {port} did not start; see {log}")


def start_tinyproxy(procs, tmp, port, gateway_port):
    conf = f"{tmp}/tinyproxy.conf"
    log = f"{tmp}/tinyproxy.log"
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 4096\nLogLevel Critical\n"
                f"Upstream http 127.0.0.1:{gateway_port}\nDisableViaHeader Yes\n")
    p = procs.start([program("tinyproxy"), "-d", "-c", conf], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
    wait_listening(port, p, "tinyproxy", log)
    return p


def start_squid(procs, tmp, port, gateway_port):
    home = f"{tmp}/squid"
    os.makedirs(home, exist_ok=True)
    if os.geteuid() == 0:
        # Started as root, squid runs as its own user, which must be able to
        # write its log and pid file here.
        try:
            user = pwd.getpwnam("proxy")
            os.chown(home, user.pw_uid, user.pw_gid)
        except KeyError:
            pass
    conf = f"{home}/squid.conf"
    with open(conf, "w") as f:
        f.write(f"http_port 127.0.0.1:{port}\n"
                f"cache_peer 127.0.0.1 parent {gateway_port} 0 no-query no-digest default name=bench\n"
                "never_direct allow all\nhttp_access allow all\ncache deny all\ncache_mem 0 MB\n"
                f"access_log none\ncache_log {home}/cache.log\npid_filename {home}/squid.pid\n"
                f"coredump_dir {home}\nshutdown_lifetime 0 seconds\nvia off\nforwarded_for delete\n"
                "max_filedescriptors 16384\n")
    p = procs.start([program("squid"), "-N", "-f", conf], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=open(f"{home}/stderr.log", "wb"))
    wait_listening(port, p, "squid", f"{home}/cache.log")
    return p


STARTERS = {"tinyproxy": start_tinyproxy, "squid": start_squid}
