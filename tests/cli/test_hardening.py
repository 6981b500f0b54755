# The executable's hardening as the ELF file shows it: position-independent, full RELRO with
# immediate binding, stack protector, fortified C library calls, no run-path, no executable stack;
# and the libraries a run loads.
import os
import re
import subprocess

import pytest


def readelf(zyvrel, *options):
    return subprocess.run(["readelf", "-W", *options, zyvrel.path], stdout=subprocess.PIPE,
                          check=True, timeout=60).stdout.decode()


def test_position_independent(zyvrel):
    assert re.search(r"Type:\s+DYN\b", readelf(zyvrel, "-h"))


def test_immediate_binding(zyvrel):
    dynamic = readelf(zyvrel, "-d")
    flags = re.search(r"\(FLAGS\)\s+.*\bBIND_NOW\b", dynamic)
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic)
    assert flags or flags_1, dynamic


def test_read_only_after_relocation(zyvrel):
    assert re.search(r"^\s*GNU_RELRO\s", readelf(zyvrel, "-l"), re.M)


def test_stack_not_executable(zyvrel):
    stack = re.search(r"^\s*GNU_STACK\s.*\s(R?W?E?)\s+0x\w+$", readelf(zyvrel, "-l"), re.M)
    assert stack and "E" not in stack[1], stack


def test_no_run_path(zyvrel):
    # Libraries are found only where the system keeps them.
    assert not re.search(r"\((RPATH|RUNPATH)\)", readelf(zyvrel, "-d"))


@pytest.mark.parametrize("pattern", [r"__stack_chk_fail\b", r"__\w+_chk\b(?<!__stack_chk)"],
                         ids=["stack protector", "fortified calls"])
def test_imports(zyvrel, pattern):
    assert re.search(pattern, readelf(zyvrel, "--dyn-syms"))


def test_report_libraries_not_loaded_by_a_run(zyvrel, tmp_path):
    """libcurl and libsystemd serve only the crash report's helper, which loads them itself; a
    run that hashes a file loads neither."""
    (tmp_path / "f").write_bytes(b"data")
    env = dict(os.environ, LD_DEBUG="libs")
    proc = subprocess.run([zyvrel.path, tmp_path / "f"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True, timeout=60)
    loaded = proc.stderr.decode(errors="replace")
    assert "libcrypto" in loaded  # the loader's report is there
    assert "libcurl" not in loaded and "libsystemd" not in loaded
