# The bash completion (resources/zyvrel.bash-completion): sourced in a plain bash, it completes
# zyvrel's option words, exactly those that `zyvrel --help` lists, the values of the options that
# take one (also when '=' breaks the words, as it does by default) and file names.
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import RUN_TIMEOUT

COMPLETION = Path(__file__).resolve().parents[2] / "resources" / "zyvrel.bash-completion"


def complete(words, cwd=None):
    """COMPREPLY of the completion function for the command line `words`, the last word being
    the one completed, in the order given."""
    script = ('source "$1"; shift; COMP_CWORD=$(($# - 1)); COMP_WORDS=("$@"); _zyvrel; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "_", COMPLETION] + words,
                          cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=RUN_TIMEOUT)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr
    return sorted(line for line in proc.stdout.decode().split("\n") if line)


def help_words(zyvrel):
    """The option words of the usage text, those that begin one of its columns (or an
    alternative after "|"): --recur(sive) is both words, --io_unit=K wants a value,
    --format=gnu is a word of its own."""
    run = zyvrel.run("--help")
    assert run.rc == 0
    words = set()
    for line in run.out.decode().splitlines():
        for column in re.split(r" {2,}", line.strip()):
            for part in column.split(" | "):
                if not part.startswith("--"):
                    continue
                m = re.fullmatch(r"--([a-z0-9_]*)(?:\(([a-z]+)\))?(=[a-z]*)?[A-Z/]*",
                                 part.split()[0])
                assert m, part
                base, tail, value = m.group(1), m.group(2), m.group(3) or ""
                words.add("--" + base + value)
                if tail:
                    words.add("--" + base + tail + value)
    return words


def test_sourcing_it_registers_the_function():
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                           'source "$1" && complete -p zyvrel', "_", COMPLETION],
                          stdout=subprocess.PIPE, timeout=RUN_TIMEOUT)
    assert proc.returncode == 0 and proc.stdout == b"complete -F _zyvrel zyvrel\n"


def test_its_option_words_are_those_of_the_usage_text(zyvrel):
    assert set(complete(["zyvrel", "--"])) == help_words(zyvrel)


POWERS = [str(32 << i) for i in range(17)]  # 32 KiB to 2 GiB, the units the program takes
# The names --algos= offers: every algorithm option word but the BLAKE2b lengths past the four
# common ones (the program takes all of them).
ALGOS = ["xxh3", "xxh", "md5", "sha1", "sha256", "sha512", "blake3", "sha224", "sha384",
         "sha3_256", "sha3_512", "blake2b", "blake2s", "sm3", "blake2b_160", "blake2b_224",
         "blake2b_256", "blake2b_384", "crc32", "xxh32", "xxh3_64"]


def offered(prefix, *given):
    """The names of the list that begin with prefix and are not given yet, sorted."""
    return sorted(a for a in ALGOS if a.startswith(prefix) and a not in given)


@pytest.mark.parametrize("words, want", [
    (["zyvrel", "--io"], ["--io_unit="]),
    (["zyvrel", "--sha2"], ["--sha224", "--sha256"]),
    (["zyvrel", "--for"], ["--format=bsd", "--format=gnu", "--format=json"]),
    (["zyvrel", "--io_unit=1"], sorted("--io_unit=" + p for p in POWERS if p.startswith("1"))),
    (["zyvrel", "--io_unit", "=", ""], sorted(POWERS)),
    (["zyvrel", "--io_unit", "=", "20"], ["2048", "2097152"]),
    (["zyvrel", "--format=b"], ["--format=bsd"]),
    (["zyvrel", "--format", "=", ""], ["bsd", "gnu", "json"]),
    (["zyvrel", "--au"], ["--audit="]),
    (["zyvrel", "--format=j"], ["--format=json"]),
    (["zyvrel", "--upd"], ["--update="]),
    (["zyvrel", "--md5", "--jobs=1"], None),  # starts with --jobs=1, one per core
    # Each name of a list, after every comma, none given twice.
    (["zyvrel", "--algos=x"], ["--algos=" + a for a in offered("x")]),
    (["zyvrel", "--algos=md5,sh"], ["--algos=md5," + a for a in offered("sh", "md5")]),
    (["zyvrel", "--algos=md5,"], ["--algos=md5," + a for a in offered("", "md5")]),
    (["zyvrel", "--algos=xxh,sha256,"], ["--algos=xxh,sha256," + a
                                         for a in offered("", "xxh", "sha256")]),
    (["zyvrel", "--algos=" + ",".join(ALGOS) + ","], []),
    (["zyvrel", "--algos", "=", "sha1,s"], ["sha1," + a for a in offered("s", "sha1")]),
    (["zyvrel", "--algos=blake2b_"], ["--algos=" + a for a in offered("blake2b_")]),
])
def test_words_and_values(words, want):
    got = complete(words)
    if want is None:
        assert "--jobs=1" in got and all(w.startswith("--jobs=1") for w in got)
    else:
        assert got == want


@pytest.mark.parametrize("words, want", [
    (["zyvrel", "da"], ["dat.bin", "data dir"]),
    (["zyvrel", "--recur", "data dir/"], ["data dir/in"]),
    (["zyvrel", "--", "--h"], ["--hash-me"]),
    (["zyvrel", "--files_from=da"], ["--files_from=dat.bin", "--files_from=data dir"]),
    (["zyvrel", "--files_from", "=", "-"], ["-", "--hash-me"]),
])
def test_file_names(tmp_path, words, want):
    (tmp_path / "data dir").mkdir()
    (tmp_path / "data dir" / "in").write_bytes(b"")
    (tmp_path / "dat.bin").write_bytes(b"")
    (tmp_path / "--hash-me").write_bytes(b"")
    assert complete(words, cwd=tmp_path) == want


def test_the_package_installs_it():
    rules = (COMPLETION.parents[1] / "packaging" / "packaging.cmake").read_text()
    assert re.search(r"install\(FILES resources/zyvrel\.bash-completion\s+DESTINATION "
                     r"\$\{CMAKE_INSTALL_DATADIR\}/bash-completion/completions RENAME zyvrel\)",
                     rules)
    assert os.access(COMPLETION, os.R_OK)
