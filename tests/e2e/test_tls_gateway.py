"""Dialling a TLS gateway: trust, names, and the handshake it records."""
import os
import ssl

import pytest

from harness import plain_error, recv_all, recv_until, write_file

UNREACHABLE = plain_error(502, "Bad Gateway", "gateway egress proxy unreachable\n")


def tunnel_ok(conn):
    conn.tls_version = conn.sock.version()
    conn.read_until(b"\r\n\r\n")
    conn.send(b"HTTP/1.1 200 OK\r\n\r\n")
    conn.send(conn.sock.recv(100))  # echo one piece
    conn.read_to_end()


def open_tunnel(relay):
    s = relay.connect()
    s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
    return s


def ping_through(relay, payload=b"ping"):
    """A tunnel through a tunnel_ok gateway: opened, one piece echoed, closed."""
    s = open_tunnel(relay)
    assert recv_until(s, b"\r\n\r\n") == b"HTTP/1.1 200 Connection Established\r\n\r\n"
    s.sendall(payload)
    assert s.recv(100) == payload
    s.close()


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_trusted_gateway(host, certs, gateways, start_relay, token_file):
    gw = gateways(tunnel_ok, certs.server_context())
    relay = start_relay(f"https://{host}:{gw.port}", token_file, ca_file=certs.ca_cert)
    ping_through(relay)
    conn = gw.conns[0]
    assert conn.received.startswith(b"CONNECT example.com:443 HTTP/1.1\r\n")
    # A name goes out as SNI; an IP literal never does.
    assert conn.tls_server_name == (None if host == "127.0.0.1" else "localhost")
    assert conn.tls_version in ("TLSv1.2", "TLSv1.3")


@pytest.mark.parametrize("before, after", [
    ("-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n", ""),
    ("-----BEGIN CERTIFICATE\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n", ""),
    ("-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n", "-----BEGIN CERTIFICATE-----\nMIIB\n"),
], ids=["unterminated block first", "BEGIN line without its dashes", "unterminated blocks on both sides"])
def test_ca_bundle_read_past_a_broken_block(before, after, certs, gateways, start_relay, token_file, tmpdir_path):
    """A block without its END line is skipped; the certificates after it
    still count, so the relay starts and trusts the gateway."""
    with open(certs.ca_cert) as f:
        ca = f.read()
    bundle = write_file(tmpdir_path, "bundle.pem", before + ca + after)
    gw = gateways(tunnel_ok, certs.server_context())
    relay = start_relay(f"https://localhost:{gw.port}", token_file, ca_file=bundle)
    ping_through(relay)


@pytest.mark.parametrize("which", ["untrusted", "wrong_name"])
def test_gateway_certificate_refused(which, certs, gateways, start_relay, token_file):
    gw = gateways(tunnel_ok, certs.server_context(which))
    relay = start_relay(f"https://localhost:{gw.port}", token_file, ca_file=certs.ca_cert)
    s = open_tunnel(relay)
    assert recv_all(s) == UNREACHABLE
    rec = relay.wait_for_record(lambda r: r["msg"] == "gateway unreachable")
    assert rec["level"] == "WARN" and rec["err"].startswith("tls: failed to verify certificate: ")
    assert gw.conns == []  # the handshake never completed


def test_system_roots_do_not_trust_a_private_ca(certs, gateways, start_relay, token_file):
    gw = gateways(tunnel_ok, certs.server_context())
    relay = start_relay(f"https://localhost:{gw.port}", token_file)
    assert recv_all(open_tunnel(relay)) == UNREACHABLE


def test_gateway_that_is_not_tls(gateways, start_relay, token_file, certs):
    def plain(conn):
        conn.send(b"HTTP/1.1 400 Bad Request\r\n\r\n")

    gw = gateways(plain)
    relay = start_relay(f"https://127.0.0.1:{gw.port}", token_file, ca_file=certs.ca_cert)
    assert recv_all(open_tunnel(relay)) == UNREACHABLE
    rec = relay.wait_for_record(lambda r: r["msg"] == "gateway unreachable")
    assert rec["err"].startswith("tls: ")


def test_first_handshakes_run_in_parallel(certs, gateways, start_relay, token_file):
    # Right after start-up, handshakes on several event loops verify against
    # the same roots at once; in the thread-sanitizer build this also checks
    # that they share nothing that is still being written.
    gw = gateways(tunnel_ok, certs.server_context())
    for _ in range(3):
        relay = start_relay(f"https://localhost:{gw.port}", token_file, ca_file=certs.ca_cert)
        clients = [relay.connect() for _ in range(8)]
        for s in clients:
            s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\n\r\n")
        for s in clients:
            assert recv_until(s, b"\r\n\r\n") == b"HTTP/1.1 200 Connection Established\r\n\r\n"
            s.close()
        relay.stop()


@pytest.mark.parametrize("version", ["TLSv1_2", "TLSv1_3"])
def test_later_connections_resume_a_session(version, certs, gateways, start_relay, token_file):
    # A session the gateway handed out is resumed by a later connection on
    # the same event loop, which skips the certificate chain; the tunnel
    # works the same.
    def handler(conn):
        conn.resumed = conn.sock.session_reused
        tunnel_ok(conn)

    ctx = certs.server_context()
    ctx.maximum_version = getattr(ssl.TLSVersion, version)
    gw = gateways(handler, ctx)
    loops = 2
    relay = start_relay(f"https://localhost:{gw.port}", token_file, ca_file=certs.ca_cert,
                        KORVEL_EGRESS_THREADS=str(loops))
    # Each of the relay's event loops keeps sessions of its own, and a
    # connection may be served on any of them; with enough connections in a
    # row, a later one lands on a loop that holds a session.
    for i in range(2 * loops + 2):
        ping_through(relay, b"ping-%d" % i)
        gw.conns[i].done.wait(10)
    resumed = [c.resumed for c in gw.conns]
    assert not resumed[0] and resumed[-1], resumed


@pytest.mark.parametrize("curve", [None, "prime256v1", "secp384r1"])
def test_suites_and_groups_offered(curve, certs, gateways, start_relay, token_file):
    # The gateway follows the client's order of suites here, so the relay's
    # first choice shows: AES-128, whose key schedule hashes with SHA-256. A
    # gateway limited to another key exchange than X25519 still completes
    # the handshake.
    def handler(conn):
        conn.cipher = conn.sock.cipher()[0]
        tunnel_ok(conn)

    ctx = certs.server_context()
    ctx.options &= ~ssl.OP_CIPHER_SERVER_PREFERENCE
    if curve:
        ctx.set_ecdh_curve(curve)
    gw = gateways(handler, ctx)
    relay = start_relay(f"https://localhost:{gw.port}", token_file, ca_file=certs.ca_cert)
    ping_through(relay)
    conn = gw.conns[0]
    assert conn.done.wait(10)
    assert (conn.tls_version, conn.cipher) == ("TLSv1.3", "TLS_AES_128_GCM_SHA256")


def test_own_bundle_leaves_the_system_roots_unread(tmp_path, certs, gateways, start_relay, token_file):
    # OpenSSL finds the system's bundle through SSL_CERT_FILE. A FIFO there
    # without a writer blocks whoever opens it, so a relay that starts and
    # serves shows the bundle was never read.
    fifo = tmp_path / "system-roots"
    os.mkfifo(fifo)
    gw = gateways(tunnel_ok, certs.server_context())
    relay = start_relay(f"https://localhost:{gw.port}", token_file, ca_file=certs.ca_cert,
                        SSL_CERT_FILE=str(fifo))
    ping_through(relay)
