"""Gateway and client peers for the load tests, run as processes of their
own so that neither shares the descriptor budget or the interpreter lock of
the test: a relay holding 9,900 tunnels needs 19,800 descriptors itself.

    loadpeers.py gateway
        An HTTP proxy on 127.0.0.1 that answers every CONNECT with 200 and then
        echoes the tunnel, and every other request with a fixed short reply,
        closing afterwards. Prints its port, then serves until killed.

    loadpeers.py tunnels PORT COUNT
        Opens COUNT tunnels through the relay on PORT and prints "ready N".
        Then reads commands on standard input: "ping" sends a byte through
        every tunnel and waits for its echo ("pinged N"); "close" closes them
        all ("closed N") and exits.

    loadpeers.py soak PORT COUNT OFFSET
        Makes COUNT short connections to the relay on PORT one after another,
        cycling through four kinds (origin-form refusal, tunnel with one echo,
        forwarded request, garbage that is closed silently) and checks each
        answer exactly. Prints "done N failures F" and the first failure.

Each raises its soft RLIMIT_NOFILE to the hard limit first.
"""
import asyncio
import resource
import socket
import sys

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
ORIGIN_BODY = b"korvel-egress-relay is a proxy: origin-form requests are refused\n"
ORIGIN_FORM = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n"
               b"Content-Length: %d\r\n\r\n" % len(ORIGIN_BODY) + ORIGIN_BODY)


def raise_file_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# --- gateway ----------------------------------------------------------------

async def serve_gateway_conn(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        if head.startswith(b"CONNECT "):
            writer.write(b"HTTP/1.1 200 OK\r\n\r\n")
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        else:
            writer.write(REPLY)
            await writer.drain()
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        pass
    finally:
        writer.close()


async def gateway():
    server = await asyncio.start_server(serve_gateway_conn, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


# --- tunnels ----------------------------------------------------------------

async def open_tunnel(port, gate):
    async with gate:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        got = await asyncio.wait_for(reader.readexactly(len(ESTABLISHED)), 60)
        if got != ESTABLISHED:
            raise RuntimeError(f"tunnel refused: {got!r}")
        return reader, writer


async def ping(tunnel):
    reader, writer = tunnel
    writer.write(b"p")
    return await asyncio.wait_for(reader.readexactly(1), 60) == b"p"


async def tunnels(port, count):
    gate = asyncio.Semaphore(200)  # handshakes in flight, well under the listen backlog
    held = await asyncio.gather(*(open_tunnel(port, gate) for _ in range(count)))
    print(f"ready {len(held)}", flush=True)
    loop = asyncio.get_running_loop()
    while True:
        command = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if command == "ping":
            ok = await asyncio.gather(*(ping(t) for t in held))
            print(f"pinged {sum(ok)}", flush=True)
        elif command in ("close", ""):
            for _, writer in held:
                writer.close()
            await asyncio.gather(*(w.wait_closed() for _, w in held), return_exceptions=True)
            print(f"closed {len(held)}", flush=True)
            return


# --- soak -------------------------------------------------------------------

def exchange(port, kind):
    """One short connection of the given kind; returns None or what went wrong."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        if kind == 0:
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n")
            expected = ORIGIN_FORM
        elif kind == 1:
            s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\nhello")
            expected = ESTABLISHED + b"hello"
        elif kind == 2:
            s.sendall(b"GET http://example.com/ HTTP/1.1\r\n\r\n")
            expected = REPLY
        else:
            s.sendall(b"garbage\r\n\r\n")
            expected = b""
        got = b""
        while len(got) < len(expected) or kind in (0, 2, 3):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
            if kind == 1 and len(got) >= len(expected):
                break
        return None if got == expected else f"kind {kind}: {got[:120]!r}"
    except OSError as e:
        return f"kind {kind}: {e!r}"
    finally:
        s.close()


def soak(port, count, offset):
    failures, first = 0, None
    for i in range(count):
        problem = exchange(port, (offset + i) % 4)
        if problem:
            failures += 1
            first = first or problem
    print(f"done {count} failures {failures}", flush=True)
    if first:
        print(first, flush=True)


def main():
    raise_file_limit()
    what = sys.argv[1]
    if what == "gateway":
        asyncio.run(gateway())
    elif what == "tunnels":
        asyncio.run(tunnels(int(sys.argv[2]), int(sys.argv[3])))
    elif what == "soak":
        soak(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        raise SystemExit(f"unknown peer {what}")


if __name__ == "__main__":
    main()
