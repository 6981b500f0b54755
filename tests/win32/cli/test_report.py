# The crash report's user-facing side of the Windows build, under Wine: a crash of the
# cross-built faulter starts the report helper (the same executable again), which asks with the
# Wine message box on an X server of its own (Xvfb, answered with xdotool), posts the compressed
# dump on Yes to an HTTPS server on 127.0.0.1 whose CA sits in the Wine prefix's Root store, and
# opens the folder window. The module has a Wine prefix of its own (xwine), not the session's
# shared one: its Root store and its desktop (which takes the X server, or none, when its
# wineserver starts) are nobody else's.
import getpass
import os
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from report_service import Servers, body_for, make_ca, make_server_cert, openssl

DEADLINE = 90  # seconds for one crash and its report under Wine; nothing here may hang
TITLE = "Zyvrel ver5.2.6"
CONTENT_TYPE = "application/x-www-form-urlencoded"
# Wine's name check reads only the DNS names of a certificate, so the address is a DNS name too.
SERVER_NAMES = "IP:127.0.0.1,DNS:127.0.0.1"

FAULTER = Path(os.environ.get("ZYVREL_WIN_FAULTER", ""))
pytestmark = pytest.mark.skipif(not FAULTER.is_file(),
                                reason="ZYVREL_WIN_FAULTER names no zyvrel_faulter.exe")


def build_dir():
    """The Windows build's folder: the one holding zyvrel.exe (ZYVREL_WIN_BIN)."""
    return Path(os.environ.get("ZYVREL_WIN_BIN", "")).parent


def cache_value(name):
    cache = build_dir() / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
    return ""


def setting(env_name, default):
    return os.environ.get(env_name) or default


def need_tool(name, package):
    path = shutil.which(name)
    if not path:
        pytest.fail(f"no {name} (apt-get install {package})", pytrace=False)
    return path


# ---------------------------------------------------------------------------------------------
# Wine, X and the certificates


@dataclass
class Wine:
    env: dict        # the environment of every Wine process of the module (DISPLAY included)
    temp: Path       # the prefix's temporary folder, where the crash files land
    tool: Path       # zyvrel_report_tool.exe

    def run(self, *args, display=True):
        env = dict(self.env)
        if not display:
            env.pop("DISPLAY", None)
        return subprocess.run(["wine", *map(str, args)], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=DEADLINE, check=True).stdout

    def stop(self):
        """Ends every process of the prefix (the folder windows included); the next start
        makes a new desktop, with the X server or without it."""
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=DEADLINE)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=DEADLINE)


@pytest.fixture(scope="module")
def xserver():
    """An Xvfb display of the module's own; yields its DISPLAY value."""
    xvfb = need_tool("Xvfb", "xvfb")
    need_tool("xdotool", "xdotool")
    read, write = os.pipe()
    proc = subprocess.Popen([xvfb, "-displayfd", str(write), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        pytest.fail("Xvfb did not start")
    try:
        yield f":{number}"
    finally:
        proc.terminate()
        proc.wait(timeout=DEADLINE)


@pytest.fixture(scope="module")
def xwine(tmp_path_factory, xserver):
    """The module's Wine prefix, its programs shown on xserver."""
    tool = Path(setting("ZYVREL_REPORT_TOOL", FAULTER.parent / "zyvrel_report_tool.exe"))
    if not tool.is_file():
        pytest.fail(f"no {tool} (target zyvrel_report_tool)", pytrace=False)
    prefix = tmp_path_factory.mktemp("wine") / "prefix"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "DISPLAY"))}
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="winemenubuilder.exe=d", DISPLAY=xserver)
    boot = dict(env)
    boot.pop("DISPLAY")
    subprocess.run(["wineboot", "-i"], env=boot, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
    w = Wine(env, prefix / "drive_c" / "users" / getpass.getuser() / "Temp", tool)
    try:
        w.stop()
        yield w
    finally:
        w.stop()
        shutil.rmtree(prefix, ignore_errors=True)


@pytest.fixture(scope="module")
def certs(tmp_path_factory, xwine):
    """{"trusted": (cert, key), "stranger": (cert, key)}: server certificates from a CA in the
    prefix's Root store, and from one that is not."""
    folder = tmp_path_factory.mktemp("pki")
    trusted_ca = make_ca(folder, "zyvrel-test-ca")
    xwine.run(xwine.tool, "trust", "add", trusted_ca.cert, display=False)
    xwine.stop()  # the crashes start a desktop of their own
    stranger_ca = make_ca(folder, "stranger-ca")
    return {"trusted": make_server_cert(folder, trusted_ca, "server", SERVER_NAMES),
            "stranger": make_server_cert(folder, stranger_ca, "stranger", SERVER_NAMES)}


# ---------------------------------------------------------------------------------------------
# The report service


@pytest.fixture
def service(certs):
    """start(which): a server on the build's test port with the "trusted" or "stranger"
    certificate."""
    port = setting("ZYVREL_TEST_UPLOAD_PORT", cache_value("ZYVREL_TEST_UPLOAD_PORT"))
    if not port:
        pytest.skip("the build posts to no test service (ZYVREL_TEST_UPLOAD_PORT unknown)")
    servers = Servers()
    try:
        yield lambda which="trusted": servers.start(int(port), *certs[which])
    finally:
        servers.close()


# ---------------------------------------------------------------------------------------------
# The crash and the windows


def windows_named(env, name):
    """Ids of the visible X windows whose whole name is name."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                       env=env, capture_output=True, text=True, timeout=DEADLINE)
    return r.stdout.split()


def signed_copy(folder, how):
    """A copy of the faulter: "signed" (a detached signature under the build's test key),
    "unsigned", or "tampered" (signed, then changed)."""
    exe = folder / "zyvrel_faulter.exe"
    shutil.copy(FAULTER, exe)
    if how != "unsigned":
        key = setting("ZYVREL_TEST_SIGNING_KEY",
                      build_dir() / "test-signing" / "test_signing_key.pem")
        if not Path(key).is_file():
            pytest.skip("the build embeds no test signing key")
        openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", exe, "-out", f"{exe}.sig",
                cwd=folder)
    if how == "tampered":
        with open(exe, "ab") as f:
            f.write(b"\0")
    return exe


@pytest.fixture
def crash(xwine, tmp_path):
    """crash(exe, answer=None, display=True): runs exe null under Wine; once the question box
    shows, presses the key answer in it (none given: fails the test if a box shows). Returns
    the dump file's bytes after the process ended."""
    for name in ("zyvrel_exception.log", "zyvrel_exception.dmp"):
        (xwine.temp / name).unlink(missing_ok=True)

    def run(exe, answer=None, display=True):
        env = dict(xwine.env)
        if not display:
            env.pop("DISPLAY")
        with open(tmp_path / "wine.out", "wb") as out:
            # Files, not pipes: Wine's own processes would hold a pipe open after the end.
            proc = subprocess.Popen(["wine", str(exe), "null"], env=env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        end = time.monotonic() + DEADLINE
        try:
            while proc.poll() is None and time.monotonic() < end:
                boxes = windows_named(xwine.env, TITLE) if display else []
                if boxes and answer is None:
                    pytest.fail("the question was asked")
                for box in boxes:
                    subprocess.run(["xdotool", "key", "--window", box, answer], env=xwine.env,
                                   timeout=DEADLINE)
                time.sleep(0.2)
            if proc.poll() is None:
                pytest.fail("the crashed program did not end")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return (xwine.temp / "zyvrel_exception.dmp").read_bytes()

    try:
        yield run
    finally:
        xwine.stop()


def folder_window_opened(xwine):
    """The prefix's temporary folder shows in a window of its own (named after the folder)."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if windows_named(xwine.env, xwine.temp.name):
            return True
        time.sleep(0.2)
    return False


# ---------------------------------------------------------------------------------------------
# The tests


@pytest.mark.parametrize("key", ["y", "Return"])
def test_yes_posts_the_dump_once_then_opens_the_folder(xwine, crash, service, tmp_path, key):
    server = service()
    dump = crash(signed_copy(tmp_path, "signed"), answer=key)
    assert dump[:1] == b"\x78", "the compressed dump"
    assert len(server.requests) == 1 and server.connections == 1, server.requests
    req = server.requests[0]
    assert (req.method, req.path, req.version) == ("POST", "/exp_upd.md", "HTTP/1.1")
    assert req.named["content-type"] == CONTENT_TYPE
    assert req.named.get("user-agent", "") == ""
    assert int(req.named["content-length"]) == len(req.body)
    assert req.body == body_for(dump)
    assert folder_window_opened(xwine)


def test_no_sends_nothing_and_opens_the_folder(xwine, crash, service, tmp_path):
    server = service()
    crash(signed_copy(tmp_path, "signed"), answer="n")
    assert server.connections == 0
    assert folder_window_opened(xwine)


@pytest.mark.parametrize("how", ["unsigned", "tampered"])
def test_executable_that_does_not_verify_asks_nothing(xwine, crash, service, tmp_path, how):
    server = service()
    crash(signed_copy(tmp_path, how))
    assert server.connections == 0
    assert folder_window_opened(xwine)


def test_untrusted_server_receives_no_body(xwine, crash, service, tmp_path):
    server = service("stranger")
    crash(signed_copy(tmp_path, "signed"), answer="y")
    assert server.connections == 1, "the helper tried exactly once"
    assert server.requests == []
    assert folder_window_opened(xwine)


def test_without_an_x_server_the_question_counts_as_no(xwine, crash, service, tmp_path):
    server = service()
    dump = crash(signed_copy(tmp_path, "signed"), display=False)
    assert dump[:1] == b"\x78"
    assert server.connections == 0
