# Faults of every kind in a program that carries the whole crash reporter: each ends with its own
# signal after one log entry with the fault's code and instruction, a back trace of code
# addresses only, and a compressed dump of the logged size.
import os
import re
import shutil
import subprocess
import zlib

import pytest

CASES = [("null", -11, b"C0000005"), ("ill", -4, b"C000001D"), ("div0", -8, b"C0000094"),
         ("abort", -6, b"40000015"), ("assert", -6, b"40000015"),
         ("overflow", -11, b"C00000FD")]
FRAME = re.compile(rb"^ *(\d+): ([0-9A-F]{16}) : +([0-9a-f]+) : (\S+)$")


def faulter_path():
    faulter = os.environ.get("ZYVREL_FAULTER")
    if not faulter:
        pytest.fail("ZYVREL_FAULTER is not set (ctest sets it)", pytrace=False)
    return faulter


def crash(tmp_path, mode):
    """Runs the faulter in mode; returns (wait status, log, crash folder)."""
    env = {"TMPDIR": str(tmp_path), "PATH": "/nonexistent", "HOME": str(tmp_path)}
    run = subprocess.run([faulter_path(), mode], env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=60)
    folder = tmp_path / f"zyvrel-{os.geteuid()}"
    return run.returncode, (folder / "zyvrel_exception.log").read_bytes(), folder


def back_trace(log):
    """The trace's frames as (address, offset, module); every line must be a frame in a module."""
    text = log.split(b"---- back trace info ----\r\n")[1].split(b"------------------------")[0]
    frames = []
    for line in text.split(b"\r\n")[:-1]:
        m = FRAME.match(line)
        assert m, f"not a frame in code: {line!r}"
        assert int(m.group(1)) == len(frames)
        frames.append((int(m.group(2), 16), int(m.group(3), 16), m.group(4).decode()))
    return frames


@pytest.mark.parametrize("mode,status,code", CASES, ids=[c[0] for c in CASES])
def test_fault_is_reported_and_ends_with_its_signal(tmp_path, mode, status, code):
    rc, log, folder = crash(tmp_path, mode)
    assert rc == status, log[:600]
    assert log.count(b"---- back trace info ----") == 1
    found = re.search(rb" Code/Addr   : " + code + rb" / ([0-9A-F]{16})\r\n", log)
    assert found, log[:600]
    # The exception address is the faulting instruction, where the trace starts; a memory
    # fault's data address (null here) is the dump's.
    frames = back_trace(log)
    assert frames and int(found.group(1), 16) == frames[0][0], (found.group(1), frames[:2])
    size = int(re.search(rb" size=(\d+) flags=1a25\r\n", log).group(1))
    assert log.endswith(b"------------------------\r\n\r\n")
    dump = zlib.decompress((folder / "zyvrel_exception.dmp").read_bytes())
    assert len(dump) == size and dump[:4] == b"MDMP"


def test_assert_trace_runs_through_the_c_library_to_main(tmp_path):
    addr2line = shutil.which("addr2line")
    if not addr2line:
        pytest.fail("addr2line is needed (install binutils)", pytrace=False)
    rc, log, _ = crash(tmp_path, "assert")
    assert rc == -6
    frames = back_trace(log)
    own = os.path.basename(faulter_path())
    assert frames[0][2].startswith("libc"), frames  # abort() is in the C library
    # The return addresses in the program itself, named from its symbols (the byte before each
    # lies in the call).
    offsets = [f"{offset - 1:x}" for _, offset, module in frames if module == own]
    names = subprocess.run([addr2line, "-f", "-C", "-e", faulter_path()] + offsets,
                           capture_output=True, text=True, check=True,
                           timeout=60).stdout.splitlines()[::2]
    assert [n for n in names if n != "??"][:3] == [
        "(anonymous namespace)::AssertDeep(int)", "(anonymous namespace)::AssertShallow(int)",
        "main"], (names, frames)
