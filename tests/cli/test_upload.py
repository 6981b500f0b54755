# The crash report's upload against a real HTTPS server on 127.0.0.1, started by the test with a
# certificate from a CA that the test makes with openssl and writes where the build looks for its
# CA (ZYVREL_TEST_UPLOAD). The report helper runs as the crashed program starts it, on a terminal
# of its own, so its trace lines show there; the folder request goes to a stand-in file manager.
import base64
import os
import random
import signal
from pathlib import Path

import pytest

from report_service import DUMP_NAME, Servers, body_for, make_ca, make_server_cert
from test_crash_report import crash_while_waiting
from test_report_helper import (PROMPT, copy_binary, crash_tmp, crash_uris, file_manager,
                                helper_env, run_helper, session_bus, shown_items, sign)

DEADLINE = 20  # seconds for any step; nothing here may hang
CONTENT_TYPE = "application/x-www-form-urlencoded"
MiB = 1 << 20


def form_data(body):
    """The dump bytes carried by a body: its data field, base64url-decoded."""
    fields = dict(part.split(b"=", 1) for part in body.split(b"&"))
    data = fields[b"data"]
    assert b"=" not in data and b"+" not in data and b"/" not in data
    return base64.urlsafe_b64decode(data + b"=" * (-len(data) % 4))


# ---------------------------------------------------------------------------------------------
# Certificates


@pytest.fixture
def upload_port():
    port = os.environ.get("ZYVREL_TEST_UPLOAD_PORT")
    if not port or not os.environ.get("ZYVREL_TEST_UPLOAD_CA"):
        pytest.skip("the build posts to no test service (ZYVREL_TEST_UPLOAD=OFF or a real host)")
    return int(port)


@pytest.fixture
def trusted_ca(upload_port, tmp_path):
    """A CA made for the test and written where the build reads its CA file; removed after."""
    ca = make_ca(tmp_path / "pki", "zyvrel-test-ca")
    target = Path(os.environ["ZYVREL_TEST_UPLOAD_CA"])
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(ca.cert.read_bytes())
    try:
        yield ca
    finally:
        target.unlink(missing_ok=True)


# ---------------------------------------------------------------------------------------------
# The report service


@pytest.fixture
def report_service(upload_port):
    """Starts servers on the build's test port; yields start(cert, key, status, reply)."""
    servers = Servers()

    def start(cert, key, status=200, reply=b"thanks\n"):
        try:
            return servers.start(upload_port, cert, key, status, reply)
        except OSError as e:
            pytest.fail(f"cannot listen on 127.0.0.1:{upload_port}: {e}")

    try:
        yield start
    finally:
        servers.close()


@pytest.fixture
def trusted_service(report_service, trusted_ca, tmp_path):
    """start(status, reply): a server whose certificate the build trusts, for 127.0.0.1."""
    cert, key = make_server_cert(tmp_path / "pki", trusted_ca, "server",
                                 "IP:127.0.0.1,DNS:localhost")
    return lambda status=200, reply=b"thanks\n": report_service(cert, key, status, reply)


# ---------------------------------------------------------------------------------------------
# Helpers


def write_dump(folder, data):
    """The dump file in the private crash folder, as the dump step leaves it."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = folder + b"/" + DUMP_NAME
    with open(path, "wb") as f:
        f.write(data)
    return path


def tree(root):
    """Every path below root, with its size (files) or None (folders)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            found[os.path.join(dirpath, d)] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
            found[p] = os.lstat(p).st_size
    return found


def trace_line(body, port=None):
    return (b"host=127.0.0.1 path=/exp_upd.md data_len=%d data=" % len(body) + body[:300] +
            b"\r\n")


def check_request(req, dump, port):
    assert (req.method, req.path, req.version) == ("POST", "/exp_upd.md", "HTTP/1.1")
    names = [k.lower() for k, _ in req.headers]
    assert sorted(names) == sorted(set(names)), req.headers
    # Nothing beside the content type but what HTTP itself needs.
    assert set(names) <= {"host", "content-type", "content-length", "user-agent"}, req.headers
    headers = {k.lower(): v for k, v in req.headers}
    assert headers["content-type"] == CONTENT_TYPE
    assert headers.get("user-agent", "") == "", "no user-agent value"
    assert headers["host"] == f"127.0.0.1:{port}"
    assert int(headers["content-length"]) == len(req.body)
    assert req.body == body_for(dump)
    assert form_data(req.body) == dump


# ---------------------------------------------------------------------------------------------
# The tests


@pytest.mark.parametrize("size", [1, 2, 3, 4, 5, 6, 300, 70001, 1000003])
def test_yes_posts_the_dump_once_and_leaves_nothing(zyvrel, tmp_path, file_manager, crash_tmp,
                                                    trusted_service, upload_port, size):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    dump = random.Random(size).randbytes(size)
    write_dump(folder, dump)
    server = trusted_service()
    exe = sign(copy_binary(zyvrel, tmp_path))
    before = tree(tmpdir)
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), b"y\n")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert out.count(PROMPT) == 1, out
    assert len(server.requests) == 1 and server.connections == 1, server.requests
    check_request(server.requests[0], dump, upload_port)
    # The trace: the request with at most the body's first 300 bytes, then the status.
    body = body_for(dump)
    assert out.count(b"host=") == 1 and trace_line(body) in out, out
    assert out.count(b"status=") == 1 and b"status=200\r\n" in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]
    assert tree(tmpdir) == before, "the upload leaves nothing behind"
    with open(folder + b"/" + DUMP_NAME, "rb") as f:
        assert f.read() == dump


def test_no_sends_nothing(zyvrel, tmp_path, file_manager, crash_tmp, trusted_service):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    write_dump(folder, b"\x78\x9c" + bytes(100))
    server = trusted_service()
    exe = sign(copy_binary(zyvrel, tmp_path))
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), b"n\n")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert server.connections == 0 and b"host=" not in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


@pytest.mark.parametrize("reply", [b"", b"internal error\n"], ids=["empty", "text"])
def test_server_error_ends_the_upload_normally(zyvrel, tmp_path, file_manager, crash_tmp,
                                               trusted_service, upload_port, reply):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    dump = random.Random(500).randbytes(4096)
    write_dump(folder, dump)
    server = trusted_service(500, reply)
    exe = sign(copy_binary(zyvrel, tmp_path))
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), b"y\n")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert len(server.requests) == 1, server.requests
    check_request(server.requests[0], dump, upload_port)
    assert b"status=500\r\n" in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


def test_reply_beyond_the_response_limit_ends_normally(zyvrel, tmp_path, file_manager,
                                                       crash_tmp, trusted_service):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    write_dump(folder, bytes(range(256)))
    server = trusted_service(200, b"x" * (21 * MiB))
    exe = sign(copy_binary(zyvrel, tmp_path))
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), b"y\n")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert len(server.requests) == 1
    assert b"status=200\r\n" in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


@pytest.mark.parametrize("case", ["unknown CA", "other host name"])
def test_untrusted_server_receives_no_body(zyvrel, tmp_path, file_manager, crash_tmp, trusted_ca,
                                           report_service, case):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    write_dump(folder, b"\x78\x9c secret dump bytes")
    pki = tmp_path / "pki"
    if case == "unknown CA":
        # Right name, but signed by a CA the build does not trust.
        cert, key = make_server_cert(pki, make_ca(pki, "stranger-ca"), "server",
                                     "IP:127.0.0.1,DNS:localhost")
    else:
        # The trusted CA, but for another name.
        cert, key = make_server_cert(pki, trusted_ca, "server", "DNS:reports.zyvrel.invalid")
    server = report_service(cert, key)
    exe = sign(copy_binary(zyvrel, tmp_path))
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), b"y\n")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert server.connections == 1, "the helper tried exactly once"
    # The client gives up during the handshake (unknown CA) or right after it, before it sends
    # anything (the name, which is checked on the completed handshake).
    assert server.requests == [], server.requests
    if case == "unknown CA":
        assert server.refused_handshakes == 1
    assert b"host=127.0.0.1 path=/exp_upd.md" in out and b"status=" not in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


def test_no_server_ends_the_upload_and_shows_the_folder(zyvrel, tmp_path, file_manager, crash_tmp,
                                                        trusted_ca):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    write_dump(folder, b"\x78\x9c" + bytes(10))
    exe = sign(copy_binary(zyvrel, tmp_path))
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), b"y\n")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert b"host=127.0.0.1" in out and b"status=" not in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


@pytest.mark.parametrize("case", ["empty", "missing", "link"])
def test_dump_that_cannot_be_mapped_sends_nothing(zyvrel, tmp_path, file_manager, crash_tmp,
                                                  trusted_service, case):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    if case == "empty":
        write_dump(folder, b"")
    elif case == "link":
        # Never through a link: the crash files are opened only as themselves.
        target = tmp_path / "elsewhere.bin"
        target.write_bytes(b"\x78\x9c not the dump")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.symlink(target, folder + b"/" + DUMP_NAME)
    server = trusted_service()
    exe = sign(copy_binary(zyvrel, tmp_path))
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), b"y\n")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert out.count(PROMPT) == 1, out
    assert server.connections == 0 and b"host=" not in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


def test_crash_of_the_signed_program_uploads_its_dump(zyvrel, tmp_path, file_manager,
                                                      trusted_service, upload_port):
    bus, record = file_manager
    server = trusted_service()
    exe = sign(copy_binary(zyvrel, tmp_path))
    tmpdir = os.fsencode(tmp_path / "tmp")
    os.mkdir(tmpdir)
    out, status = crash_while_waiting(exe, helper_env(tmp_path, tmpdir, bus), signal.SIGSEGV,
                                      b"y\n")
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGSEGV, (status, out)
    assert out.count(PROMPT) == 1, out
    folder = tmpdir + b"/zyvrel-" + str(os.geteuid()).encode()
    with open(folder + b"/" + DUMP_NAME, "rb") as f:
        dump = f.read()
    assert dump[:1] == b"\x78", "the compressed dump"
    assert len(server.requests) == 1, server.requests
    check_request(server.requests[0], dump, upload_port)
    assert b"status=200\r\n" in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]
    assert sorted(os.listdir(folder)) == [b"zyvrel_exception.dmp", b"zyvrel_exception.log"]
