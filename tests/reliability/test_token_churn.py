"""The token file changes under the relay while connections keep coming:
deleted, emptied, left with white space only, replaced atomically, and
rewritten in place in two halves. Every connection gets either a tunnel signed
with what the file held at that moment or the 502 for a missing token, and
nothing else; no descriptor of the file is left open, and no token reaches
the log or a client."""
import os
import threading
import time

from harness import recv_all, write_file
from support import ESTABLISHED, TOKEN_UNAVAILABLE, Baseline

TOKENS = [f"churn-{i}-{os.urandom(12).hex()}" for i in range(4)]


def test_token_file_churn_under_load(gateways, start_relay, tmpdir_path):
    bearers = []
    lock = threading.Lock()

    def gateway(conn):
        head = conn.read_until(b"\r\n\r\n").decode("latin-1")
        with lock:
            bearers.append(head.split("Proxy-Authorization: Bearer ", 1)[1].split("\r\n", 1)[0])
        conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
        conn.read_to_end()

    gw = gateways(gateway)
    path = write_file(tmpdir_path, "token", TOKENS[0] + "\n")
    relay = start_relay(gw.url, path)
    relay.secrets += TOKENS
    base = Baseline(relay)

    stop = threading.Event()
    states = []

    def churn():
        i = 0
        while not stop.is_set():
            token = TOKENS[i % len(TOKENS)]
            step = i % 5
            if step == 0:
                os.unlink(path)
                states.append("deleted")
            elif step == 1:
                open(path, "w").close()
                states.append("emptied")
            elif step == 2:
                write_file(tmpdir_path, "token", " \n\t\r\n")
                states.append("white space")
            elif step == 3:
                write_file(tmpdir_path, "token.new", f"\n{token}\r\n")
                os.rename(os.path.join(tmpdir_path, "token.new"), path)
                states.append("replaced")
            else:
                with open(path, "w") as f:  # truncated, then written in two halves
                    f.write(token[:len(token) // 2])
                    f.flush()
                    time.sleep(0.01)
                    f.write(token[len(token) // 2:] + "\n")
                states.append("half-written")
            i += 1
            time.sleep(0.01)

    answers = []

    def client():
        while not stop.is_set():
            s = relay.connect()
            s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
            s.settimeout(10)
            first = s.recv(len(ESTABLISHED))
            if first == ESTABLISHED:
                s.close()
                answers.append(first)
            else:
                answers.append(first + recv_all(s))
                s.close()

    threads = [threading.Thread(target=churn)] + [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(4)
    stop.set()
    for t in threads:
        t.join(20)

    assert set(states) == {"deleted", "emptied", "white space", "replaced", "half-written"}
    assert set(answers) <= {ESTABLISHED, TOKEN_UNAVAILABLE}
    assert answers.count(ESTABLISHED) > 20 and answers.count(TOKEN_UNAVAILABLE) > 20, (
        answers.count(ESTABLISHED), answers.count(TOKEN_UNAVAILABLE))
    # A bearer is a whole token or, while the file is being rewritten in
    # place, the start of one; never empty, never with a line break.
    for b in bearers:
        assert b and "\r" not in b and "\n" not in b
        assert any(t.startswith(b) for t in TOKENS), b
    assert sum(b in TOKENS for b in bearers) > 0
    print(f"token churn: {len(answers)} connections, {answers.count(ESTABLISHED)} tunnels, "
          f"{answers.count(TOKEN_UNAVAILABLE)} refused, {sum(b not in TOKENS for b in bearers)} partial tokens")

    # The file comes back; the next connection uses it.
    write_file(tmpdir_path, "token.new", TOKENS[1])
    os.rename(os.path.join(tmpdir_path, "token.new"), path)
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
    s.settimeout(10)
    assert s.recv(len(ESTABLISHED)) == ESTABLISHED
    s.close()
    gw.conns[-1].done.wait(5)
    assert bearers[-1] == TOKENS[1]

    base.settled()
    # The logger's thread may write a line a moment after its answer.
    end = time.time() + 5
    while len(relay.records()) - 1 < answers.count(TOKEN_UNAVAILABLE) and time.time() < end:
        time.sleep(0.05)
    records = relay.records()[1:]
    assert len(records) == answers.count(TOKEN_UNAVAILABLE)
    for r in records:
        assert r["level"] == "ERROR" and r["msg"] == "session token unavailable"
        assert r["err"] in (f"open {path}: No such file or directory", "token file is empty"), r
