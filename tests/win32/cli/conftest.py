# Shared fixtures of the black-box tests of the Windows build under Wine: a Wine prefix of the
# session's own with a persistent server, runs of any Windows program in it with a timeout,
# Windows paths and extra drive letters, parsing of zyvrel.exe's output, reference digests.
#
# Fixtures for every test file of this folder:
#   wine        (session)  the prefix. wine.run(exe, *args, env=, timeout=, cwd=, stdout=, stdin=,
#                          input=) runs any Windows program (a Unix path to the .exe, or a name
#                          Wine finds, like "cmd") and returns a Run (rc = low 8 bits of the exit
#                          code, out and err as bytes); wine.popen(...) starts one that the test
#                          ends itself; wine.call(...) runs one with its output discarded;
#                          wine.env(extra) is the environment all of them get;
#                          wine.map_drive(folder) and wine.map_share(folder) give a folder a drive
#                          root or a \\server\share name for a with-block; wine.temp_dir is the
#                          Unix path of the programs' %TEMP% (set from the registry, not from env).
#   zyvrel_win  (session)  zyvrel.exe: .path (Unix), .win_path, .run(*args, **same as wine.run).
#   zyvrel_linux (session) the Linux build from ZYVREL_LINUX_BIN, or None.
#
# Environment: ZYVREL_WIN_BIN names zyvrel.exe (required by zyvrel_win only). ZYVREL_WINEPREFIX
# names the prefix to use and keep (made when missing); without it the session makes a prefix in
# a temporary folder and removes it at the end. ZYVREL_LINUX_BIN optionally names the Linux build.
#
# The prefix as the session leaves it for the tests: no X display, Wine's crash debugger off, a
# notepad left open in the background (it keeps Wine's desktop process alive, which programs that
# use windows wait seconds for otherwise), and, when the tests run as root, a server without
# root's file-access override, so that file modes hold. At the end the server is stopped
# (wineserver -k), which ends every program still running in the prefix.
import contextlib
import getpass
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path

import pytest

# What this suite shares with the Linux build's (texts, output parsing, references, files).
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "common"))
from zyvrel_output import (ALGORITHMS, MORE_ALGORITHMS, KiB, Listing, MiB, USAGE_TEXT,  # noqa: E402
                           VERSION_TEXT,
                           effective_unit_kib, expected_verbose, mib_text, parse_listing,
                           reference_digests, usage_error_text, write_file)

RUN_TIMEOUT = 120  # seconds; no single run may take longer (a cold Wine start takes seconds)
BOOT_TIMEOUT = 300
PIPE_GRACE = 5  # seconds to collect the last output after the program ended

VERSION_LINE = VERSION_TEXT
USAGE = USAGE_TEXT
usage_error = usage_error_text

# Wine's crash debugger is switched off in the prefix: an exception that the program does not
# handle itself ends the process, instead of starting winedbg, which writes a long report to the
# program's own standard output.
NO_CRASH_DEBUGGER = (
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]\r\n"
    "\"Debugger\"=-\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]"
    "\r\n\"Debugger\"=-\r\n"
)


# ---------------------------------------------------------------------------------------------
# Windows paths


def win_path(path):
    """The Windows name of a Unix path through drive Z:, which Wine maps to /."""
    return "Z:" + os.path.abspath(os.fsdecode(path)).replace("/", "\\")


def win_dir_key(path):
    """A directory as zyvrel.exe shows it in a header (through Z:), as UTF-8 bytes."""
    return win_path(path).encode()


# ---------------------------------------------------------------------------------------------
# Running Windows programs


@dataclass
class Run:
    rc: int  # the exit code as Unix sees it: its low 8 bits (-1 is 255)
    out: bytes
    err: bytes

    def lines(self):
        """stdout split into lines (bytes, without their LF)."""
        assert self.out.endswith(b"\n"), self.out[-200:]
        return self.out[:-1].split(b"\n")

    def err_text(self):
        """stderr as zyvrel.exe writes it (the runtime's UTF-16 text-mode stream: UTF-16LE, every
        LF written as CR LF), decoded and with that translation undone."""
        assert len(self.err) % 2 == 0, self.err
        return self.err.decode("utf-16-le").replace("\r\n", "\n")


def _drain(stream, chunks):
    while data := stream.read1(1 << 16):
        chunks.append(data)


class Wine:
    """One Wine prefix with a persistent server; every run gets the same environment."""

    def __init__(self, prefix):
        self.prefix = Path(prefix)
        self.wine = shutil.which("wine")
        self.wineserver = shutil.which("wineserver")
        # True when the server that opens files for the programs is subject to file modes:
        # a user other than root, or root's server started without its override capabilities.
        self.enforces_permissions = os.geteuid() != 0
        self._shares = None
        self.keeper = None

    def env(self, extra=None):
        """The environment of a Wine program: no X display (a test that wants one passes
        DISPLAY in extra), no Wine debug channels, a UTF-8 locale for the command line."""
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPREFIX", "WINEDEBUG"):
            env.pop(name, None)
        env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all", LC_ALL="C.UTF-8",
                   WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml=")
        if extra:
            env.update(extra)
        return env

    def popen(self, exe, *args, env=None, cwd=None, stdin=subprocess.DEVNULL,
              stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """Start a Windows program (a Unix path to the .exe, or a name Wine finds, like "cmd")
        in a process group of its own; the caller waits for it or ends it."""
        argv = [self.wine, os.fsencode(exe)] + [os.fsencode(a) for a in args]
        return subprocess.Popen(argv, cwd=cwd, env=self.env(env), stdin=stdin, stdout=stdout,
                                stderr=stderr, start_new_session=True)

    def run(self, exe, *args, env=None, timeout=RUN_TIMEOUT, cwd=None, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, input=None):
        """Run a Windows program to its end and capture stdout and stderr as bytes. stdout: a
        pipe by default (the program sees FILE_TYPE_PIPE), or an open file (FILE_TYPE_DISK).
        input: bytes for a stdin pipe. A run that outlives timeout is killed with its process
        group and fails the test. The run is over when the program ends: a process that it
        started and that still holds the pipes (a Wine service) is not waited for."""
        if input is not None:
            stdin = subprocess.PIPE
        proc = self.popen(exe, *args, env=env, cwd=cwd, stdin=stdin, stdout=stdout)
        chunks = {"out": [], "err": []}
        readers = [threading.Thread(target=_drain, args=(stream, chunks[key]), daemon=True)
                   for key, stream in (("out", proc.stdout), ("err", proc.stderr)) if stream]
        for r in readers:
            r.start()
        if input is not None:
            with contextlib.suppress(BrokenPipeError):
                proc.stdin.write(input)
            proc.stdin.close()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            for r in readers:
                r.join(PIPE_GRACE)
            pytest.fail(f"{os.path.basename(os.fsdecode(exe))} {list(args)} did not end within "
                        f"{timeout} s; stdout {b''.join(chunks['out'])[-500:]!r}, "
                        f"stderr {b''.join(chunks['err'])[-500:]!r}", pytrace=False)
        for r in readers:
            r.join(PIPE_GRACE)
        return Run(proc.returncode, b"".join(chunks["out"]), b"".join(chunks["err"]))

    def call(self, exe, *args, timeout=RUN_TIMEOUT, output=subprocess.DEVNULL):
        """Run a Windows program with its output to output (nothing captured); its exit code."""
        proc = self.popen(exe, *args, stdout=output, stderr=output)
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            pytest.fail(f"{exe} {list(args)} did not end within {timeout} s", pytrace=False)

    def server(self, *args, timeout=60):
        return subprocess.run([self.wineserver, *args], env=self.env(), timeout=timeout,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    @property
    def temp_dir(self):
        """The Unix path of %TEMP% of the programs. Wine sets TEMP and TMP from the prefix's
        registry, so a TEMP in env= does not move it."""
        return self.prefix / "drive_c" / "users" / getpass.getuser() / "Temp"

    @contextlib.contextmanager
    def map_drive(self, folder, letter=None):
        """Give folder a drive letter for the duration of the block; yields the drive root, like
        "R:\\". The first free letter from R on is taken unless one is asked for."""
        devices = self.prefix / "dosdevices"
        if letter is None:
            letter = next(c for c in "rstuvwxy" if not os.path.lexists(devices / f"{c}:"))
        link = devices / f"{letter.lower()}:"
        assert not os.path.lexists(link), f"drive {letter}: is already mapped"
        link.symlink_to(os.path.abspath(folder))
        try:
            yield f"{letter.upper()}:\\"
        finally:
            link.unlink()

    @contextlib.contextmanager
    def map_share(self, folder, server="zyvsrv", share="share"):
        """Give folder the network name \\\\server\\share for the duration of the block (Wine
        looks network names up in dosdevices/unc/); yields that name."""
        link = self.prefix / "dosdevices" / "unc" / server / share
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(os.path.abspath(folder))
        try:
            yield f"\\\\{server}\\{share}"
        finally:
            link.unlink()

    def shares_supported(self, tmp_folder):
        """Whether this Wine resolves \\\\server\\share names through dosdevices/unc/, asked of
        Wine's own cmd once per session."""
        if self._shares is None:
            probe = Path(tmp_folder) / "probe.txt"
            probe.write_bytes(b"x")
            with self.map_share(tmp_folder, "zyvprobe", "probe") as share:
                run = self.run("cmd", "/c", f"if exist {share}\\probe.txt echo found")
            self._shares = b"found" in run.out
        return self._shares


def _start_wine(wine):
    if not wine.wine or not wine.wineserver:
        pytest.fail("wine and wineserver are needed for these tests", pytrace=False)
    wine.prefix.mkdir(parents=True, exist_ok=True)
    # A server left from an earlier step (the prefix set-up) ends on its own within seconds;
    # one still running after that was left persistent by an interrupted session.
    try:
        wine.server("-w", timeout=30)
    except subprocess.TimeoutExpired:
        wine.server("-k")
    setpriv = shutil.which("setpriv")
    if os.geteuid() == 0 and setpriv:
        # Root's server would open every file whatever its mode; without the two override
        # capabilities it obeys file modes, so that unreadable files can be tested.
        rc = subprocess.run([setpriv, "--bounding-set=-dac_override,-dac_read_search",
                             wine.wineserver, "-p"], env=wine.env(), timeout=60,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        wine.enforces_permissions = rc == 0
    else:
        wine.server("-p")
    with tempfile.TemporaryFile() as log:
        # Quiet: the services that wineboot starts keep its standard handles open.
        rc = wine.call("wineboot", "-i", timeout=BOOT_TIMEOUT, output=log)
        if rc != 0:
            log.seek(0)
            pytest.fail(f"wineboot -i failed ({rc}): {log.read()[-2000:]!r}", pytrace=False)
    # Programs that use windows (zyvrel.exe does, through its start-up) need the desktop
    # process, which Wine starts on first use and ends a second after the last such program;
    # starting it costs seconds. A program left open for the session keeps it.
    wine.keeper = wine.popen("notepad", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    reg = wine.prefix / "drive_c" / "zyvrel-tests.reg"
    reg.write_text(NO_CRASH_DEBUGGER)
    wine.call("regedit", "/S", "C:\\zyvrel-tests.reg")
    reg.unlink()


@pytest.fixture(scope="session")
def wine():
    given = os.environ.get("ZYVREL_WINEPREFIX")
    w = Wine(given or tempfile.mkdtemp(prefix="zyvrel-wineprefix-"))
    try:
        _start_wine(w)
        yield w
    finally:
        w.server("-k")  # ends the server and every program still running in the prefix
        if w.keeper:
            w.keeper.wait(timeout=60)
        if not given:
            shutil.rmtree(w.prefix, ignore_errors=True)


class ZyvrelWin:
    """zyvrel.exe under Wine. The session runs a copy taken at its start, so that a rebuild
    during the run cannot change the program under test."""

    def __init__(self, wine, path):
        self.wine = wine
        self.path = path
        self.win_path = win_path(path)

    def run(self, *args, **kw):
        return self.wine.run(self.path, *args, **kw)


@pytest.fixture(scope="session")
def zyvrel_win(wine, tmp_path_factory):
    path = os.environ.get("ZYVREL_WIN_BIN")
    if not path:
        pytest.fail("ZYVREL_WIN_BIN is not set: point it at the built zyvrel.exe", pytrace=False)
    if not os.path.isfile(path):
        pytest.fail(f"ZYVREL_WIN_BIN={path!r} is not a file", pytrace=False)
    copy = tmp_path_factory.mktemp("exe") / "zyvrel.exe"
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o755)
    z = ZyvrelWin(wine, str(copy))
    z.run("--ver")  # the first start waits for Wine's desktop process; the later ones do not
    return z


@pytest.fixture(scope="session")
def zyvrel_linux():
    path = os.environ.get("ZYVREL_LINUX_BIN")
    if path and not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.fail(f"ZYVREL_LINUX_BIN={path!r} is not an executable file", pytrace=False)
    return os.path.abspath(path) if path else None


# ---------------------------------------------------------------------------------------------
# Parsing zyvrel.exe's standard output (UTF-8; pass CR LF output through crlf_to_lf first)

HEADER_RE = re.compile(rb"(.+)\\ :")


def parse(out: bytes) -> Listing:
    """Parse stdout with LF line ends; asserts the blank line and the total line at the end."""
    return parse_listing(out, HEADER_RE)


def crlf_to_lf(data: bytes) -> bytes:
    """Output written to a disk file, with its CR LF line ends made LF; asserts that no line
    ended in a bare LF."""
    assert re.search(rb"(?<!\r)\n", data) is None, data[:300]
    return data.replace(b"\r\n", b"\n")


# ---------------------------------------------------------------------------------------------
# The release zip

REPO = Path(__file__).resolve().parents[3]
RELEASE_HOST = "reports.zyvrel.invalid"


@dataclass
class ReleaseZip:
    path: Path
    folder: str  # the zip's top folder, zyvrel-<version>-win32
    public_key: Path  # the PEM public key the release build was given
    build_dir: Path


@pytest.fixture(scope="session")
def release_zip():
    """scripts/package-win32.sh run as a release would run it, with a key of its own (which also
    signs the program) and a report host, in a build folder beside the tested build's (sharing its
    libcrypto)."""
    exe = os.environ.get("ZYVREL_WIN_BIN")
    if not exe:
        pytest.fail("ZYVREL_WIN_BIN is not set: point it at the built zyvrel.exe", pytrace=False)
    out = Path(exe).resolve().parent / "package-test"
    key_dir = out / "release-key"
    key_dir.mkdir(parents=True, exist_ok=True)
    key, pub = key_dir / "key.pem", key_dir / "pub.pem"
    if not pub.is_file():
        subprocess.run(["openssl", "genpkey", "-algorithm", "ED25519", "-out", key], check=True)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True)
    env = dict(os.environ, ZYVREL_WIN32_OUT=str(out), ZYVREL_SIGNING_KEY=str(key))
    run = subprocess.run(
        ["bash", REPO / "scripts" / "package-win32.sh", f"-DZYVREL_SIGNING_PUBKEY={pub}",
         f"-DZYVREL_UPLOAD_HOST={RELEASE_HOST}", "-DZYVREL_UPLOAD_PORT=8443"],
        env=env, capture_output=True, timeout=1200)
    assert run.returncode == 0, run.stderr.decode(errors="replace")[-3000:]
    path = Path(run.stdout.decode().strip())
    assert path.parent == out and path.is_file(), run.stdout
    return ReleaseZip(path, path.name[:-len(".zip")], pub, out)
