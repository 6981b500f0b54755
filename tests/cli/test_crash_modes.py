# Faults of every kind in a program that carries the whole crash reporter: each ends with its own
# signal after one log entry with the fault's code and a compressed dump of the logged size.
import os
import re
import subprocess
import zlib

import pytest

CASES = [("null", -11, b"C0000005"), ("ill", -4, b"C000001D"), ("div0", -8, b"C0000094"),
         ("abort", -6, b"40000015"), ("overflow", -11, b"C00000FD")]


@pytest.mark.parametrize("mode,status,code", CASES, ids=[c[0] for c in CASES])
def test_fault_is_reported_and_ends_with_its_signal(tmp_path, mode, status, code):
    faulter = os.environ.get("ZYVREL_FAULTER")
    if not faulter:
        pytest.fail("ZYVREL_FAULTER is not set (ctest sets it)", pytrace=False)
    env = {"TMPDIR": str(tmp_path), "PATH": "/nonexistent", "HOME": str(tmp_path)}
    run = subprocess.run([faulter, mode], env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=60)
    assert run.returncode == status, run
    folder = tmp_path / f"zyvrel-{os.geteuid()}"
    log = (folder / "zyvrel_exception.log").read_bytes()
    assert log.count(b"---- back trace info ----") == 1
    assert re.search(rb" Code/Addr   : " + code + rb" / [0-9A-F]{16}\r\n", log), log[:600]
    size = int(re.search(rb" size=(\d+) flags=1a25\r\n", log).group(1))
    assert log.endswith(b"------------------------\r\n\r\n")
    dump = zlib.decompress((folder / "zyvrel_exception.dmp").read_bytes())
    assert len(dump) == size and dump[:4] == b"MDMP"
