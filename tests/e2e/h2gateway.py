"""A scripted HTTP/2 CONNECT gateway for the end-to-end tests.

It listens on 127.0.0.1, in plain TCP (HTTP/2 with prior knowledge) or TLS
(ALPN picks the protocol; a gateway that offers no h2 answers in HTTP/1.1
with the harness's own handlers), and serves every connection in a thread of
its own, for a bounded time. It is written on the frame layer (hyperframe,
hpack) rather than on an HTTP/2 state machine, so that a test can make it do
what no conforming peer would: send DATA beyond the window, flood PINGs,
never end a header block.

Everything the relay sends is kept for the test to inspect: every
connection, every frame (type, flags, stream id, and the parsed frame but
for DATA), every header block decoded (hpack's own tuples, so that a test
can tell a never-indexed field), and the bytes each stream carried.

By default a CONNECT is answered by its target's first label:
  echo[.tag]:N    200, every DATA byte sent back; END_STREAM answered with
                  END_STREAM once the echo is out;
  source[.tag]:N  200, then N random bytes and END_STREAM;
  sink[.tag]:N    200, every byte counted and hashed; END_STREAM answered
                  with END_STREAM;
  anything else   404 with a short body.
A Script changes that per connection: the SETTINGS it opens with, how it
hands back windows, the reply to each stream, and hooks that run in the
connection's thread and may send anything (see the raw frame builders at the
end of this file).
"""
import hashlib
import os
import queue
import select
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import hpack
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

from harness import FakeGateway

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# Error codes (RFC 9113 section 7).
NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
INTERNAL_ERROR = 0x2
FLOW_CONTROL_ERROR = 0x3
STREAM_CLOSED = 0x5
FRAME_SIZE_ERROR = 0x6
REFUSED_STREAM = 0x7
CANCEL = 0x8
COMPRESSION_ERROR = 0x9
CONNECT_ERROR = 0xA
ENHANCE_YOUR_CALM = 0xB

# Settings.
HEADER_TABLE_SIZE = SettingsFrame.HEADER_TABLE_SIZE
ENABLE_PUSH = SettingsFrame.ENABLE_PUSH
MAX_CONCURRENT_STREAMS = SettingsFrame.MAX_CONCURRENT_STREAMS
INITIAL_WINDOW_SIZE = SettingsFrame.INITIAL_WINDOW_SIZE
MAX_FRAME_SIZE = SettingsFrame.MAX_FRAME_SIZE
MAX_HEADER_LIST_SIZE = SettingsFrame.MAX_HEADER_LIST_SIZE

FRAME_NAMES = {0x0: "DATA", 0x1: "HEADERS", 0x2: "PRIORITY", 0x3: "RST_STREAM", 0x4: "SETTINGS",
               0x5: "PUSH_PROMISE", 0x6: "PING", 0x7: "GOAWAY", 0x8: "WINDOW_UPDATE", 0x9: "CONTINUATION"}
FLAG_BITS = {"END_STREAM": 0x1, "ACK": 0x1, "END_HEADERS": 0x4, "PADDED": 0x8, "PRIORITY": 0x20}

DEFAULT_WINDOW = 65535
MAX_OUTBOUND = 256 * 1024  # bytes queued for the socket before streams wait


@dataclass
class Reply:
    """The answer to one CONNECT: status, extra fields, a body; end=False
    keeps the stream open after the body (a refusal whose body stalls)."""
    status: int = 200
    headers: tuple = ()
    body: bytes = b""
    end: bool = True
    delay: float = 0.0


@dataclass
class Script:
    """How one connection behaves.

    settings: the SETTINGS that open the session.
    connection_window: a WINDOW_UPDATE on stream 0 right after them (0: none).
    auto_window: hand back both windows as DATA arrives.
    reply(conn, stream) -> Reply or None (None: the default by target).
    on_stream(conn, stream) -> True when the hook took the stream over (no
        reply is sent for it), runs once its request header block is in.
    on_reply(conn, stream): runs right after a 200 went out.
    on_start(conn): runs once the relay's preface has arrived.
    answer_pings: send PING ACKs.
    lifetime: seconds the connection is served at most.
    """
    settings: dict = field(default_factory=lambda: {MAX_CONCURRENT_STREAMS: 1000, INITIAL_WINDOW_SIZE: 1 << 20})
    connection_window: int = 15 << 20
    auto_window: bool = True
    reply: Optional[Callable] = None
    on_stream: Optional[Callable] = None
    on_reply: Optional[Callable] = None
    on_start: Optional[Callable] = None
    answer_pings: bool = True
    lifetime: float = 120.0


@dataclass
class Rec:
    """One frame received: its type name, flag names, stream id, and the
    parsed frame (None for DATA, whose length is in length)."""
    type: str
    flags: frozenset
    stream_id: int
    length: int
    frame: object
    at: float


def kind_of(authority):
    """(kind, count) of a target: the first label of its host, its port."""
    host, _, port = authority.rpartition(":")
    kind = host.split(".", 1)[0]
    try:
        count = int(port)
    except ValueError:
        count = 0
    return kind, count


class Stream:
    def __init__(self, conn, stream_id, headers):
        self.conn = conn
        self.id = stream_id
        self.headers = headers  # hpack tuples of bytes, as decoded
        fields = {}
        for name, value in headers:
            fields.setdefault(name, value)
        self.method = fields.get(b":method", b"").decode("latin-1")
        self.authority = fields.get(b":authority", b"").decode("utf-8", "replace")
        self.kind, self.count = kind_of(self.authority)
        self.opened_at = time.time()
        self.received = bytearray()
        self.received_digest = hashlib.sha256()
        self.sent_digest = hashlib.sha256()
        self.sent_count = 0
        self.status = None  # the status we answered
        self.replied_at = None
        self.data_before_reply = 0  # DATA bytes that came before our answer
        self.peer_ended = False  # END_STREAM received
        self.peer_ended_at = None
        self.local_ended = False  # END_STREAM sent
        self.peer_reset = None  # error code of the relay's RST_STREAM
        self.peer_reset_at = None
        self.local_reset = None  # error code of our RST_STREAM
        self.processed = True  # False: above the last stream id of our GOAWAY, ignored
        self.refused = False
        # Flow control: what we may still send, what the relay may still send.
        self.send_window = conn.peer_initial_window
        self.recv_consumed = 0
        self.recv_granted = 0
        self.credit = 0
        self.out = bytearray()
        self.out_end = False

    @property
    def closed(self):
        return (self.peer_reset is not None or self.local_reset is not None
                or (self.peer_ended and self.local_ended) or not self.processed or self.refused)

    @property
    def received_sha(self):
        return self.received_digest.hexdigest()

    @property
    def sent_sha(self):
        return self.sent_digest.hexdigest()

    def __repr__(self):
        return (f"<stream {self.id} {self.authority!r} status={self.status} rx={len(self.received)} "
                f"tx={self.sent_count} peer_ended={self.peer_ended} local_ended={self.local_ended} "
                f"peer_reset={self.peer_reset} local_reset={self.local_reset}>")


class H2Conn:
    """One connection to the gateway and everything it carried. Its methods
    that send run in the connection's own thread: call them from the
    script's hooks, or from another thread through post()."""

    def __init__(self, gateway, index, gconn):
        self.gateway = gateway
        self.index = index
        self.gconn = gconn  # the harness's connection: its socket, and the HTTP/1.1 side
        self.script = gateway.script_for(index)
        self.protocol = None  # "h2", or "http/1.1" when ALPN picked no h2
        self.alpn_offered = None  # what the relay's ClientHello offered (TLS only)
        self.alpn = None
        self.accepted_at = time.time()
        self.frames = []
        self.header_blocks = []  # (stream id, [hpack tuples])
        self.streams = {}
        self.peer_settings = []  # every SETTINGS the relay sent, as dicts
        self.settings_acks = 0  # ACKs of ours
        self.goaway_received = None  # (last stream id, error code, debug data)
        self.goaway_sent = None  # last stream id of ours
        self.violations = []  # what the relay did against the protocol
        self.preface = None
        self.end_reason = None
        self.ended = threading.Event()
        self.ended_at = None
        self.lock = threading.Lock()
        self._encoder = hpack.Encoder()
        self._decoder = hpack.Decoder(max_header_list_size=1 << 20)
        self._inbuf = bytearray()
        self._outbuf = bytearray()
        self._block = None  # (stream id, flags of HEADERS, fragments) while a header block is open
        self._posted = queue.Queue()
        self._timers = []
        self._whens = []
        self._flood = None
        self._flood_deadline = None
        self._reading = True
        self._finish = None
        self._stop = threading.Event()
        self.peer_initial_window = DEFAULT_WINDOW
        self.peer_max_frame = 16384
        self.send_window = DEFAULT_WINDOW
        self.recv_consumed = 0
        self.recv_granted = 0
        self.credit = 0
        self.local_sent = []  # SETTINGS of ours not yet acknowledged
        self.local_acked = {INITIAL_WINDOW_SIZE: DEFAULT_WINDOW}

    # --- what a test looks at ------------------------------------------------

    def frames_of(self, name, stream_id=None):
        with self.lock:
            return [f for f in self.frames if f.type == name and (stream_id is None or f.stream_id == stream_id)]

    def stream_list(self):
        with self.lock:
            return list(self.streams.values())

    def rst_codes(self, stream_id):
        return [f.frame.error_code for f in self.frames_of("RST_STREAM", stream_id)]

    @property
    def sock(self):
        return self.gconn.sock

    def wait_ended(self, timeout=10):
        return self.ended.wait(timeout)

    def __repr__(self):
        return (f"<conn {self.index} {self.protocol} streams={len(self.streams)} end={self.end_reason!r} "
                f"goaway={self.goaway_received} violations={self.violations[:3]}>")

    # --- what a script does (in the connection's thread) ---------------------

    def post(self, fn):
        """Runs fn(conn) in the connection's thread."""
        self._posted.put(fn)

    def later(self, delay, fn):
        self._timers.append((time.time() + delay, fn))

    def when(self, predicate, fn, timeout=10):
        """Runs fn(conn) once predicate(conn) holds (checked on every turn of
        the loop), or gives up after timeout and records that."""
        self._whens.append((predicate, fn, time.time() + timeout))

    def send_raw(self, data):
        self._outbuf += data

    def send_frame(self, frame):
        self._outbuf += frame.serialize()

    def send_headers(self, stream_id, headers, end_stream=False):
        block = self._encoder.encode(headers)
        self.send_raw(header_block_frames(stream_id, block, self.peer_max_frame, end_stream))

    def settings(self, values):
        self.local_sent.append(dict(values))
        self.send_frame(SettingsFrame(0, settings=dict(values)))

    def window_update(self, stream_id, increment):
        if stream_id == 0:
            self.recv_granted += increment
        elif stream_id in self.streams:
            self.streams[stream_id].recv_granted += increment
        self.send_frame(WindowUpdateFrame(stream_id, window_increment=increment))

    def rst(self, stream_id, code):
        st = self.streams.get(stream_id)
        if st is not None and st.local_reset is None:
            st.local_reset = code
        self.send_frame(RstStreamFrame(stream_id, error_code=code))

    def goaway(self, last_stream_id, code=NO_ERROR, debug=b""):
        self.goaway_sent = last_stream_id
        for st in self.streams.values():
            if st.id > last_stream_id and st.status is None:
                st.processed = False  # held until now, and never to be answered
        self.send_frame(GoAwayFrame(0, last_stream_id=last_stream_id, error_code=code, additional_data=debug))

    def ping(self, opaque=b"gw-ping!"):
        self.send_frame(PingFrame(0, opaque_data=opaque))

    def answer(self, st, reply=None):
        """Sends st its reply (the script's, or the default by target)."""
        if reply is None and self.script.reply is not None:
            reply = self.script.reply(self, st)
        if reply is None:
            reply = Reply() if st.kind in ("echo", "source", "sink") else Reply(404, body=b"no such target\n")
        if reply.delay:
            self.later(reply.delay, lambda c: c._send_reply(st, reply))
        else:
            self._send_reply(st, reply)

    def send_data(self, st, data, end=False):
        """Queues data on st, sent as the windows allow."""
        st.out += data
        st.sent_digest.update(data)
        st.sent_count += len(data)
        if end:
            st.out_end = True

    def end_stream(self, st):
        st.out_end = True

    def flood(self, chunks, read=True, seconds=15):
        """Sends every chunk of the iterable as fast as the relay takes them,
        for seconds at most; read=False stops reading from the relay while
        it lasts."""
        self._flood = iter(chunks)
        self._flood_deadline = time.time() + seconds
        self._reading = read

    @property
    def flooding(self):
        return self._flood is not None and not self.ended.is_set()

    def reset_tcp(self):
        """Ends the connection with a TCP reset (SO_LINGER 0)."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self._finish = "reset by the gateway"

    def close(self):
        """Ends the connection with a FIN once the queued bytes are out."""
        self._finish = "closed by the gateway"

    # --- the loop ------------------------------------------------------------

    def run(self):
        self.protocol = "h2"
        sock = self.sock
        deadline = time.time() + self.script.lifetime
        try:
            sock.setblocking(False)
            self.settings(self.script.settings)
            if self.script.connection_window:
                self.window_update(0, self.script.connection_window)
            while self.end_reason is None:
                if self._stop.is_set():
                    self.end_reason = "gateway closed"
                    break
                if time.time() > deadline:
                    self.end_reason = "lifetime over"
                    break
                self._run_due()
                if self._finish and (not self._outbuf or self._finish.startswith("reset")):
                    self.end_reason = self._finish
                    break
                self._pump()
                self._turn(sock)
        except Exception as e:  # recorded for the test; the connection ends
            self.end_reason = f"error: {e!r}"
            with self.gateway.lock:
                self.gateway.errors.append(e)
        finally:
            self.ended_at = time.time()
            try:
                sock.close()
            except OSError:
                pass
            self.ended.set()

    def _turn(self, sock):
        pending = self._reading and isinstance(sock, ssl.SSLSocket) and sock.pending() > 0
        want_write = bool(self._outbuf)
        r, w, _ = select.select([sock] if self._reading else [], [sock] if want_write else [], [],
                                0 if pending else 0.02)
        if (r or pending) and self._reading:
            self._read(sock)
        if w and self.end_reason is None:
            self._write(sock)

    def _read(self, sock):
        for _ in range(16):
            try:
                chunk = sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                break
            except (ConnectionResetError, BrokenPipeError):
                self.end_reason = "reset by the relay"
                return
            except ssl.SSLError as e:
                self.end_reason = f"tls error: {e}"
                return
            if not chunk:
                self._parse()
                self.end_reason = "closed by the relay"
                return
            self._inbuf += chunk
            if not (isinstance(sock, ssl.SSLSocket) and sock.pending()):
                break
        self._parse()
        self._hand_back_windows()

    def _write(self, sock):
        limit = 16384 if isinstance(sock, ssl.SSLSocket) else 262144
        try:
            n = sock.send(self._outbuf[:limit])
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            return
        except (ConnectionResetError, BrokenPipeError):
            self.end_reason = "reset by the relay"
            return
        except OSError as e:
            self.end_reason = f"write failed: {e}"
            return
        del self._outbuf[:n]

    def _run_due(self):
        while True:
            try:
                fn = self._posted.get_nowait()
            except queue.Empty:
                break
            fn(self)
        now = time.time()
        due = [t for t in self._timers if t[0] <= now]
        if due:
            self._timers = [t for t in self._timers if t[0] > now]
            for _, fn in due:
                fn(self)
        if self._whens:
            keep = []
            for predicate, fn, until in self._whens:
                if predicate(self):
                    fn(self)
                elif time.time() > until:
                    self.violations.append("a scripted wait timed out")
                else:
                    keep.append((predicate, fn, until))
            self._whens = keep

    def _pump(self):
        if self._flood is not None:
            if time.time() > self._flood_deadline:
                self._flood = None
                self._reading = True
            else:
                while len(self._outbuf) < MAX_OUTBOUND:
                    chunk = next(self._flood, None)
                    if chunk is None:
                        self._flood = None
                        self._reading = True
                        break
                    self._outbuf += chunk
        progress = True
        while progress and len(self._outbuf) < MAX_OUTBOUND:
            progress = False
            for st in list(self.streams.values()):
                if st.local_ended or st.peer_reset is not None or st.local_reset is not None:
                    continue
                if st.out:
                    n = min(len(st.out), self.send_window, st.send_window, self.peer_max_frame)
                    if n <= 0:
                        continue
                    chunk = bytes(st.out[:n])
                    del st.out[:n]
                    end = st.out_end and not st.out
                    self.send_frame(DataFrame(st.id, data=chunk, flags=["END_STREAM"] if end else []))
                    self.send_window -= n
                    st.send_window -= n
                    if end:
                        st.local_ended = True
                    progress = True
                elif st.out_end:
                    self.send_frame(DataFrame(st.id, data=b"", flags=["END_STREAM"]))
                    st.local_ended = True
                    progress = True

    # --- frames from the relay -----------------------------------------------

    def _parse(self):
        buf = self._inbuf
        if self.preface is None:
            if len(buf) < len(PREFACE):
                return
            self.preface = bytes(buf[:len(PREFACE)])
            del buf[:len(PREFACE)]
            if self.preface != PREFACE:
                self.violations.append(f"no HTTP/2 preface: {self.preface!r}")
                self.end_reason = "no preface"
                return
            if self.script.on_start:
                self.script.on_start(self)
        offset = 0
        while len(buf) - offset >= 9 and self.end_reason is None:
            length = int.from_bytes(buf[offset:offset + 3], "big")
            if len(buf) - offset < 9 + length:
                break
            header = bytes(buf[offset:offset + 9])
            body = bytes(buf[offset + 9:offset + 9 + length])
            offset += 9 + length
            if length > self.script.settings.get(MAX_FRAME_SIZE, 16384):
                self.violations.append(f"frame of {length} bytes over our maximum")
            try:
                frame, _ = Frame.parse_frame_header(memoryview(header))
                frame.parse_body(memoryview(body))
            except Exception as e:
                self.violations.append(f"unparsable frame {header.hex()}: {e!r}")
                continue
            self._handle(frame, length)
        del buf[:offset]

    def _handle(self, frame, length):
        name = FRAME_NAMES.get(frame.type, f"0x{frame.type:02x}")
        rec = Rec(name, frozenset(frame.flags), frame.stream_id, length, None if name == "DATA" else frame,
                  time.time())
        with self.lock:
            self.frames.append(rec)
        if self._block is not None and name != "CONTINUATION":
            self.violations.append(f"{name} inside a header block")
        handler = getattr(self, f"_on_{name.lower()}", None)
        if handler is not None:
            handler(frame)

    def _on_settings(self, frame):
        if "ACK" in frame.flags:
            self.settings_acks += 1
            if self.local_sent:
                self.local_acked.update(self.local_sent.pop(0))
            return
        values = dict(frame.settings)
        with self.lock:
            self.peer_settings.append(values)
        if INITIAL_WINDOW_SIZE in values:
            delta = values[INITIAL_WINDOW_SIZE] - self.peer_initial_window
            self.peer_initial_window = values[INITIAL_WINDOW_SIZE]
            for st in self.streams.values():
                st.send_window += delta
        if MAX_FRAME_SIZE in values:
            self.peer_max_frame = values[MAX_FRAME_SIZE]
        if HEADER_TABLE_SIZE in values:
            self._encoder.header_table_size = values[HEADER_TABLE_SIZE]
        self.send_frame(SettingsFrame(0, flags=["ACK"]))

    def _on_ping(self, frame):
        if "ACK" not in frame.flags and self.script.answer_pings:
            self.send_frame(PingFrame(0, opaque_data=frame.opaque_data, flags=["ACK"]))

    def _on_goaway(self, frame):
        self.goaway_received = (frame.last_stream_id, frame.error_code, bytes(frame.additional_data))

    def _on_window_update(self, frame):
        if frame.stream_id == 0:
            self.send_window += frame.window_increment
        elif frame.stream_id in self.streams:
            self.streams[frame.stream_id].send_window += frame.window_increment

    def _on_rst_stream(self, frame):
        st = self.streams.get(frame.stream_id)
        if st is None:
            self.violations.append(f"RST_STREAM on idle stream {frame.stream_id}")
        elif st.peer_reset is None:
            st.peer_reset = frame.error_code
            st.peer_reset_at = time.time()

    def _on_headers(self, frame):
        self._block = (frame.stream_id, frozenset(frame.flags), [bytes(frame.data)])
        if "END_HEADERS" in frame.flags:
            self._end_block()

    def _on_continuation(self, frame):
        if self._block is None or self._block[0] != frame.stream_id:
            self.violations.append(f"CONTINUATION out of a header block on {frame.stream_id}")
            return
        self._block[2].append(bytes(frame.data))
        if "END_HEADERS" in frame.flags:
            self._end_block()

    def _end_block(self):
        stream_id, flags, fragments = self._block
        self._block = None
        try:
            headers = self._decoder.decode(b"".join(fragments), raw=True)
        except Exception as e:
            self.violations.append(f"undecodable header block on {stream_id}: {e!r}")
            return
        with self.lock:
            self.header_blocks.append((stream_id, headers))
        if stream_id in self.streams:
            self.violations.append(f"a second header block on stream {stream_id}")
            return
        if stream_id % 2 == 0 or (self.streams and stream_id < max(self.streams)):
            self.violations.append(f"stream id {stream_id} out of order")
        active = sum(1 for s in self.streams.values() if not s.closed)
        st = Stream(self, stream_id, headers)
        with self.lock:
            self.streams[stream_id] = st
        if "END_STREAM" in flags:
            st.peer_ended = True
            st.peer_ended_at = time.time()
        if self.goaway_sent is not None and stream_id > self.goaway_sent:
            st.processed = False  # a stream we said we would not process: ignored
            return
        limit = self.local_acked.get(MAX_CONCURRENT_STREAMS)
        if limit is not None and active >= limit:
            self.violations.append(f"stream {stream_id} over MAX_CONCURRENT_STREAMS {limit}")
            st.refused = True
            self.rst(stream_id, REFUSED_STREAM)
            return
        if self.script.on_stream and self.script.on_stream(self, st):
            return
        self.answer(st)

    def _on_data(self, frame):
        st = self.streams.get(frame.stream_id)
        n = frame.flow_controlled_length
        self.recv_consumed += n
        if self.recv_consumed > DEFAULT_WINDOW + self.recv_granted:
            self.violations.append(f"DATA beyond the connection window on {frame.stream_id}")
        if self.script.auto_window and n:
            self.credit += n
        if st is None:
            self.violations.append(f"DATA on idle stream {frame.stream_id}")
            return
        st.recv_consumed += n
        initial = max([self.local_acked.get(INITIAL_WINDOW_SIZE, DEFAULT_WINDOW)]
                      + [s[INITIAL_WINDOW_SIZE] for s in self.local_sent if INITIAL_WINDOW_SIZE in s])
        if st.recv_consumed > initial + st.recv_granted:
            self.violations.append(f"DATA beyond the window of stream {st.id}")
        if st.peer_ended or st.peer_reset is not None:
            self.violations.append(f"DATA on stream {st.id} after its end")
        if st.replied_at is None:
            st.data_before_reply += len(frame.data)
        data = bytes(frame.data)
        st.received += data
        st.received_digest.update(data)
        if self.script.auto_window and n and not st.closed:
            st.credit += n
        if st.status == 200 and st.kind == "echo" and st.processed and data:
            self.send_data(st, data)
        if "END_STREAM" in frame.flags:
            st.peer_ended = True
            st.peer_ended_at = time.time()
            if st.status == 200 and st.kind in ("echo", "sink"):
                self.end_stream(st)

    def _hand_back_windows(self):
        if self.credit:
            self.window_update(0, self.credit)
            self.credit = 0
        for st in self.streams.values():
            if st.credit:
                if not st.closed and not st.peer_ended:
                    self.window_update(st.id, st.credit)
                st.credit = 0

    def _send_reply(self, st, reply):
        if st.closed:
            return
        headers = [(":status", str(reply.status))] + list(reply.headers)
        bodyless_end = reply.end and not reply.body and reply.status != 200
        self.send_headers(st.id, headers, end_stream=bodyless_end)
        st.status = reply.status
        st.replied_at = time.time()
        if bodyless_end:
            st.local_ended = True
            return
        if reply.status != 200:
            self.send_data(st, reply.body, end=reply.end)
            return
        if reply.body:
            self.send_data(st, reply.body)
        if st.kind == "echo" and st.received:
            self.send_data(st, bytes(st.received))  # what came before the answer
        if st.kind == "source":
            self.send_data(st, os.urandom(st.count), end=True)
        if st.peer_ended and st.kind in ("echo", "sink"):
            self.end_stream(st)
        if self.script.on_reply:
            self.script.on_reply(self, st)


def echo_http1(conn):
    """The HTTP/1.1 side of a gateway that offered no h2: a CONNECT gets 200,
    then every byte goes back until the relay ends the connection."""
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    conn.sock.settimeout(30)
    while chunk := conn.sock.recv(65536):
        conn.send(chunk)


class H2Gateway:
    """The gateway: script is a Script for every connection, or a function of
    the connection's index (0 for the first) that returns one. With a TLS
    context, alpn is what the gateway accepts, in its order of preference
    (None: it takes part in no ALPN); a connection that agrees on no h2 is
    served by http1(conn) with a harness GatewayConn."""

    def __init__(self, script=None, tls_context=None, alpn=("h2", "http/1.1"), http1=echo_http1):
        if script is None or isinstance(script, Script):
            fixed = script or Script()
            self.script_for = lambda index: fixed
        else:
            self.script_for = script
        self.tls_context = tls_context
        if tls_context is not None and alpn is not None:
            tls_context.set_alpn_protocols(list(alpn))
        self.http1 = http1
        self.conns = []
        self.lock = threading.Lock()
        self._fake = FakeGateway(self._serve, tls_context, handshake=False)
        self.errors = self._fake.errors
        self.port = self._fake.port

    @property
    def url(self):
        return self._fake.url

    def _serve(self, gconn):
        with self.lock:
            conn = H2Conn(self, len(self.conns), gconn)
            self.conns.append(conn)
        if self.tls_context is None:
            conn.run()
            return
        raw = gconn.sock
        conn.alpn_offered = offered_alpn(raw)
        raw.settimeout(10)
        gconn.sock = self.tls_context.wrap_socket(raw, server_side=True)
        conn.alpn = gconn.sock.selected_alpn_protocol()
        if conn.alpn == "h2":
            conn.run()
            return
        conn.protocol = "http/1.1"
        try:
            self.http1(gconn)
        finally:
            conn.ended_at = time.time()
            conn.ended.set()

    def h2_conns(self):
        with self.lock:
            return [c for c in self.conns if c.protocol == "h2"]

    def streams(self, authority=None):
        """Every stream of every connection (with that target, if given)."""
        with self.lock:
            conns = list(self.conns)
        return [s for c in conns for s in c.stream_list() if authority is None or s.authority == authority]

    def wait(self, predicate, timeout=10, what="the gateway"):
        end = time.time() + timeout
        while True:
            try:
                value = predicate()
            except (IndexError, KeyError, StopIteration):
                value = None
            if value:
                return value
            if time.time() > end:
                raise AssertionError(f"timed out waiting for {what}; connections: {self.conns}, "
                                     f"streams: {self.streams()}")
            time.sleep(0.01)

    def wait_stream(self, authority, timeout=10):
        return self.wait(lambda: (self.streams(authority) or [None])[-1], timeout, f"a stream to {authority}")

    def close(self):
        self._fake.close()
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            c._stop.set()
        for c in conns:
            c.ended.wait(5)


def offered_alpn(sock, timeout=5):
    """The ALPN protocols the TLS ClientHello waiting on sock offers (None
    when it has no ALPN extension), read without taking it off the socket."""
    end = time.time() + timeout
    data = b""
    while time.time() < end:
        sock.settimeout(max(0.01, end - time.time()))
        try:
            data = sock.recv(65536, socket.MSG_PEEK)
        except (socket.timeout, TimeoutError):
            break
        if not data:
            return None
        if len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
            break
        time.sleep(0.005)
    try:
        return parse_client_hello_alpn(data)
    except (IndexError, ValueError):
        return None


def parse_client_hello_alpn(record):
    if record[0] != 22:
        raise ValueError("not a handshake record")
    hello = record[5:]
    if hello[0] != 1:
        raise ValueError("not a ClientHello")
    p = 4 + 2 + 32  # handshake header, version, random
    p += 1 + hello[p]  # session id
    p += 2 + int.from_bytes(hello[p:p + 2], "big")  # cipher suites
    p += 1 + hello[p]  # compression methods
    end = p + 2 + int.from_bytes(hello[p:p + 2], "big")
    p += 2
    while p + 4 <= end:
        kind = int.from_bytes(hello[p:p + 2], "big")
        size = int.from_bytes(hello[p + 2:p + 4], "big")
        body = hello[p + 4:p + 4 + size]
        p += 4 + size
        if kind == 16:
            names, q = [], 2
            while q < len(body):
                n = body[q]
                names.append(body[q + 1:q + 1 + n].decode("latin-1"))
                q += 1 + n
            return names
    return None


# --- raw frames, for what a conforming peer would never send ------------------

def raw_frame(kind, flags, stream_id, payload):
    """A frame as bytes, whatever its contents."""
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + (stream_id & 0x7FFFFFFF).to_bytes(
        4, "big") + payload


def header_block_frames(stream_id, block, max_frame=16384, end_stream=False, end_headers=True):
    """A header block as HEADERS and as many CONTINUATION frames as it takes."""
    pieces = [block[i:i + max_frame] for i in range(0, len(block), max_frame)] or [b""]
    out = bytearray()
    for i, piece in enumerate(pieces):
        last = i == len(pieces) - 1
        flags = (FLAG_BITS["END_HEADERS"] if last and end_headers else 0)
        if i == 0:
            out += raw_frame(0x1, flags | (FLAG_BITS["END_STREAM"] if end_stream else 0), stream_id, piece)
        else:
            out += raw_frame(0x9, flags, stream_id, piece)
    return bytes(out)


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with its prefix bits; first holds the bits above."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_string(data):
    return hpack_int(len(data), 7) + data


def hpack_literal(name, value, indexing=False):
    """A literal field with a new name, added to the dynamic table or not."""
    return (b"\x40" if indexing else b"\x00") + hpack_string(name) + hpack_string(value)


STATUS_200 = b"\x88"  # :status 200, static table index 8


def oversized_header_block(size=80 * 1024):
    """A 200 followed by 1 KiB fields, not indexed, to size bytes in all."""
    block = bytearray(STATUS_200)
    i = 0
    while len(block) < size:
        block += hpack_literal(b"x-pad-%d" % i, b"p" * 1000)
        i += 1
    return bytes(block)


def hpack_bomb(references=16000, value_size=4000):
    """A 200, one large field put into the dynamic table, then that entry
    referenced again and again: a few KiB on the wire, decoded to
    references * value_size bytes."""
    return (STATUS_200 + hpack_literal(b"x-bomb", b"b" * value_size, indexing=True)
            + hpack_int(62, 7, 0x80) * references)


def continuation_flood(stream_id, piece=b"", frames=10_000_000):
    """HEADERS without END_HEADERS, then CONTINUATION frames that never end
    the block, each carrying piece (bytes of literal fields, or nothing)."""
    yield raw_frame(0x1, 0, stream_id, STATUS_200)
    yield from repeated(raw_frame(0x9, 0, stream_id, piece), frames)


def repeated(frame, count):
    """count copies of one frame, in batches of about 64 KiB."""
    per_batch = max(1, 65536 // len(frame))
    batch = frame * per_batch
    for _ in range(count // per_batch):
        yield batch
    if count % per_batch:
        yield frame * (count % per_batch)


def ping_flood(count):
    return repeated(raw_frame(0x6, 0, 0, b"flooding"), count)


def settings_flood(count):
    return repeated(raw_frame(0x4, 0, 0, struct.pack(">HI", MAX_CONCURRENT_STREAMS, 1000)), count)
