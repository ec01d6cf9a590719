"""Command line, configuration, listening and the start-up line."""
import re
import socket

import pytest

from harness import Relay, run_once, write_file

HELP = (
    "korvel-egress-relay - localhost egress proxy of browser sandboxes (F-19)\n"
    "\n"
    "Usage:\n"
    "  korvel-egress-relay              serve (configured by environment)\n"
    "  korvel-egress-relay --version    print the version\n"
    "  korvel-egress-relay --help       this help\n"
    "\n"
    "Environment:\n"
    "  KORVEL_EGRESS_RELAY_LISTEN  listen address (default 127.0.0.1:3128)\n"
    "  KORVEL_EGRESS_PROXY_URL     gateway base URL (http:// or https://), required\n"
    "  KORVEL_TOKEN_FILE           session token file, re-read per connection, required\n"
    "  KORVEL_EGRESS_CA_FILE       optional CA bundle for an https gateway\n"
)

CONFIG_ERROR = "KORVEL_EGRESS_PROXY_URL: invalid gateway URL "


@pytest.mark.parametrize("arg", ["--help", "-help", "-h", "help"])
def test_help_words(arg):
    code, out, err = run_once([arg])
    assert (code, out.decode(), err) == (0, HELP, b"")


@pytest.mark.parametrize("arg", ["--version", "-version", "version"])
def test_version_words(arg):
    code, out, err = run_once([arg])
    assert (code, out, err) == (0, b"v0.1.0\n", b"")


@pytest.mark.parametrize("args", [["-h", "extra"], ["Version"], ["--HELP"], [], ["serve", "now"]])
def test_other_command_lines_serve(args):
    # Without configuration, serving stops at the config check: proof it tried to serve.
    code, out, err = run_once(args)
    assert code == 2 and out == b""
    assert '"msg":"config"' in err.decode()


def config_error(env):
    code, out, err = run_once([], env)
    assert code == 2 and out == b"", (code, out, err)
    lines = err.decode().splitlines()
    assert len(lines) == 1, lines
    assert re.fullmatch(r'\{"time":"[^"]+","level":"ERROR","msg":"config","err":".*"\}', lines[0]), lines[0]
    import json
    return json.loads(lines[0])["err"]


@pytest.mark.parametrize("url, shown", [
    (None, '""'),
    ("", '""'),
    ("127.0.0.1:8080", '"127.0.0.1:8080"'),
    ("ftp://gw.example", '"ftp://gw.example"'),
    ("http://", '"http://"'),
    ("http:///path", '"http:///path"'),
    ("http://gw\x7f.example", '"http://gw\\x7f.example"'),
    ('http://g"w\n', '"http://g\\"w\\n"'),
    ("http://bad host/", '"http://bad host/"'),
    ("héllo", '"héllo"'),
])
def test_invalid_gateway_url(url, shown, tmp_path):
    env = {"KORVEL_TOKEN_FILE": str(tmp_path / "token")}
    if url is not None:
        env["KORVEL_EGRESS_PROXY_URL"] = url
    assert config_error(env) == CONFIG_ERROR + shown


def test_both_unset_reports_the_url_first():
    assert config_error({}) == CONFIG_ERROR + '""'


def test_token_file_required():
    assert config_error({"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:1"}) == "KORVEL_TOKEN_FILE is required"


def test_ca_file_unreadable(tmp_path):
    missing = str(tmp_path / "nope.pem")
    err = config_error({"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:1", "KORVEL_TOKEN_FILE": "/x",
                        "KORVEL_EGRESS_CA_FILE": missing})
    assert err == f"open {missing}: No such file or directory"


@pytest.mark.parametrize("content", [
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIBQ=\n-----END PRIVATE KEY-----\n",
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
    "",
    "just text\n",
])
def test_ca_file_without_certificate(content, tmp_path):
    ca = write_file(str(tmp_path), "ca.pem", content)
    err = config_error({"KORVEL_EGRESS_PROXY_URL": "https://127.0.0.1:1", "KORVEL_TOKEN_FILE": "/x",
                        "KORVEL_EGRESS_CA_FILE": ca})
    assert err == "KORVEL_EGRESS_CA_FILE holds no certificate"


def test_ca_file_checked_for_an_http_gateway_too(tmp_path):
    ca = write_file(str(tmp_path), "ca.pem", "nothing")
    err = config_error({"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:1", "KORVEL_TOKEN_FILE": "/x",
                        "KORVEL_EGRESS_CA_FILE": ca})
    assert err == "KORVEL_EGRESS_CA_FILE holds no certificate"


def test_startup_line(certs):
    r = Relay({"KORVEL_EGRESS_PROXY_URL": "HTTPS://user:s3cret@gw.example:8443/base?q=1",
               "KORVEL_TOKEN_FILE": "/does/not/exist",
               "KORVEL_EGRESS_CA_FILE": certs.ca_cert})
    try:
        raw = None
        rec = r.wait_listening()
        raw = r.stderr_lines[0]
        assert list(rec) == ["time", "level", "msg", "addr", "gateway", "version"]
        assert rec["level"] == "INFO"
        assert rec["addr"] == r.listen
        assert rec["gateway"] == "https://user:xxxxx@gw.example:8443/base?q=1"
        assert re.fullmatch(r"v0\.1\.0( \([0-9a-f]{12}\))?", rec["version"]), rec["version"]
        assert "s3cret" not in raw and " " not in raw.split('"msg"')[0]
        assert re.match(r'\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","level"', raw)
        # Exactly one line: no line per request, nothing else at start-up.
        assert len(r.records()) == 1
    finally:
        r.stop()


def test_listen_failure_exit_1():
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    try:
        code, out, err = run_once([], {"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:1",
                                       "KORVEL_TOKEN_FILE": "/x",
                                       "KORVEL_EGRESS_RELAY_LISTEN": f"127.0.0.1:{port}"})
        assert code == 1 and out == b""
        assert '"level":"ERROR","msg":"listen","err":"listen tcp 127.0.0.1:%d: bind: Address already in use"' % port in err.decode()
        assert "listening" not in err.decode()
    finally:
        busy.close()


def test_second_relay_on_same_port_fails(token_file, start_relay):
    first = start_relay("http://127.0.0.1:1", token_file)
    code, out, err = run_once([], {"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:1",
                                   "KORVEL_TOKEN_FILE": token_file,
                                   "KORVEL_EGRESS_RELAY_LISTEN": first.listen})
    assert code == 1 and '"msg":"listen"' in err.decode()


@pytest.mark.parametrize("addr", ["nonsense", "127.0.0.1:99999", "256.1.1.1:80"])
def test_unusable_listen_address(addr):
    code, out, err = run_once([], {"KORVEL_EGRESS_PROXY_URL": "http://127.0.0.1:1",
                                   "KORVEL_TOKEN_FILE": "/x", "KORVEL_EGRESS_RELAY_LISTEN": addr})
    assert code == 1 and out == b"" and '"msg":"listen"' in err.decode()


def test_missing_token_file_passes_startup(start_relay):
    r = start_relay("http://127.0.0.1:1", "/no/such/token")
    assert r.proc.poll() is None
