# The README's GNU parallel recipes over ssh: an sshd of the test's own on a free local port
# (its own host and user keys, a known_hosts file, BatchMode), reached as two "hosts" with two
# slots each, one by ssh options on the command line and one by an alias of an ssh config file.
import pwd
import os
import socket
import subprocess

import pytest

from recipes_common import (RUN_TIMEOUT, check_with_peers, damage, free_port, make_tree, path_with,
                      recipe, reference_manifest, require_tools, run_block, wait_until)

SSHD = "/usr/sbin/sshd"


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Sshd:
    """An sshd in the foreground below folder, for the current user, with zyvrel on its PATH."""

    def __init__(self, folder, bin_folder):
        self.folder = folder
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        for key in ["host_key", "user_key"]:
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f",
                            str(folder / key)], check=True, timeout=RUN_TIMEOUT)
        (folder / "authorized_keys").write_bytes((folder / "user_key.pub").read_bytes())
        self.bin_folder = bin_folder
        self.proc = None

    def start(self):
        # A port that was free a moment ago may be taken when sshd binds it: try another.
        for _ in range(5):
            self.port = free_port()
            config = self.folder / "sshd_config"
            config.write_text(f"""\
ListenAddress 127.0.0.1
HostKey {self.folder}/host_key
AuthorizedKeysFile {self.folder}/authorized_keys
PidFile {self.folder}/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers {self.user}
SetEnv PATH={self.bin_folder}:/usr/local/bin:/usr/bin:/bin
MaxStartups 50
MaxSessions 50
LogLevel INFO
""")
            self.log = open(self.folder / "sshd.log", "wb")
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config), "-p",
                                          str(self.port)], stdin=subprocess.DEVNULL,
                                         stdout=self.log, stderr=subprocess.STDOUT)
            wait_until("sshd to listen or exit",
                       lambda: self.proc.poll() is not None or listening(self.port), 30)
            if self.proc.poll() is None:
                break
            self.log.close()
        assert self.proc.poll() is None, (self.folder / "sshd.log").read_text()
        host_key = (self.folder / "host_key.pub").read_text().split()
        (self.folder / "known_hosts").write_text(
            f"[127.0.0.1]:{self.port} {host_key[0]} {host_key[1]}\n")
        (self.folder / "ssh_config").write_text(f"""\
Host hosta hostb
  HostName 127.0.0.1
  Port {self.port}
  User {self.user}
  IdentityFile {self.folder}/user_key
  IdentitiesOnly yes
  BatchMode yes
  UserKnownHostsFile {self.folder}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
""")

    def host_a(self):
        """ssh with its options on the command line, as parallel's sshlogin takes it."""
        f = self.folder
        return (f"ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes "
                f"-o UserKnownHostsFile={f}/known_hosts -o GlobalKnownHostsFile=/dev/null "
                f"-o IdentitiesOnly=yes -i {f}/user_key -p {self.port} {self.user}@127.0.0.1")

    def host_b(self):
        """An alias of an ssh config file."""
        return f"ssh -F {self.folder}/ssh_config hostb"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc:
            self.log.close()


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, zyvrel_bin):
    require_tools(SSHD, "ssh", "ssh-keygen", "parallel")
    if os.geteuid() == 0:
        # sshd started by root separates its privileges into this folder, which a system that
        # never ran its own sshd may lack.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    server = Sshd(tmp_path_factory.mktemp("sshd"), zyvrel_bin)
    try:
        server.start()
        r = subprocess.run(server.host_b().split() + ["true"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        if r.returncode != 0 and os.geteuid() != 0 and b"account is locked" in (
                server.folder / "sshd.log").read_bytes():
            pytest.skip(f"sshd without PAM refuses the locked account {server.user}: give it "
                        "a password or run the tests as root")
        assert r.returncode == 0, (r.stderr, (server.folder / "sshd.log").read_text())
        yield server
    finally:
        server.stop()


@pytest.fixture
def setup(tmp_path, sshd, zyvrel_bin):
    root = make_tree(tmp_path / "data")
    work = tmp_path / "work"
    work.mkdir()
    settings = {"N": 8, "HOSTS": f"2/{sshd.host_a()},2/{sshd.host_b()}", "ROOT": root,
                "SUMS": tmp_path / "data.SHA256SUMS"}
    return root, work, settings, path_with(zyvrel_bin)


def test_hash_merge_and_check_in_shards_over_ssh(setup, sshd):
    root, work, settings, env = setup
    sums = settings["SUMS"]
    # A shard left from an earlier run with a larger N.
    (work / "shards").mkdir()
    (work / "shards" / f"shard-{settings['N']}.part").write_bytes(b"0" * 64 + b"  ./stale\n")
    run_block(recipe("parallel: hash"), settings, work, env)

    # Every job ran on one of the two hosts, both of them had jobs, and every one succeeded.
    log = (work / "shards" / "jobs.log").read_text().splitlines()[1:]
    assert len(log) == settings["N"]
    assert {row.split("\t")[1] for row in log} == {sshd.host_a(), sshd.host_b()}
    assert all(row.split("\t")[6] == "0" for row in log)
    # The shards are disjoint and whole, and their merge is the peers' manifest to the byte.
    parts = [(work / "shards" / f"shard-{k}.part").read_bytes() for k in range(settings["N"])]
    lines = [line for part in parts for line in part.splitlines()]
    assert len(lines) == len(set(lines))
    assert sum(1 for part in parts if part) > settings["N"] // 2
    assert sums.read_bytes() == reference_manifest(root)
    check_with_peers(root, sums, env)

    # The check in shards passes, then finds the one damaged file, in one shard.
    r = run_block(recipe("parallel: check"), settings, work, env)
    assert r.stdout == b""
    victim = root / "d3" / "e0" / "a.b 108"
    damage(victim)
    r = run_block(recipe("parallel: check"), settings, work, env, check=False)
    assert r.returncode == 1, r.stderr
    shard, line = r.stdout.decode().rstrip("\n").split("\t")
    assert line == "./d3/e0/a.b 108: FAILED"
    assert b"./d3/e0/a.b 108" in parts[int(shard)]
    r = subprocess.run(["sha256sum", "-c", "--quiet", str(sums)], cwd=root, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    assert r.returncode == 1 and r.stdout == b"./d3/e0/a.b 108: FAILED\n"


def test_a_failed_job_merges_nothing_until_it_ran_again(setup, sshd):
    root, work, settings, env = setup
    # Plain host names, their options in an ssh config file: parallel reads the job log's host
    # column as one word, so --resume-failed refuses a log of sshlogins with blanks.
    settings["HOSTS"] = "2/hosta,2/hostb"
    env["PARALLEL_SSH"] = f"ssh -F {sshd.folder}/ssh_config"
    sums = settings["SUMS"]
    fifo = root / "d2" / "e0" / "pipe"
    os.mkfifo(fifo)
    r = run_block(recipe("parallel: hash"), settings, work, env, check=False)
    assert r.returncode == 1, r.stderr
    assert not sums.exists()
    log = (work / "shards" / "jobs.log").read_text().splitlines()[1:]
    failed = [row.split("\t")[8] for row in log if row.split("\t")[6] != "0"]
    assert len(failed) == 1
    err = [p for p in (work / "shards").glob("*.err") if p.read_bytes()]
    assert [p.read_bytes() for p in err] == [b"zyvrel: ./d2/e0/pipe: not a regular file\n"]

    # Once the cause is gone, the README's --resume-failed runs that one job again and merges.
    fifo.unlink()
    again = recipe("parallel: hash").replace("parallel --will-cite",
                                             "parallel --will-cite --resume-failed", 1)
    assert again != recipe("parallel: hash")
    run_block(again, settings, work, env)
    log = (work / "shards" / "jobs.log").read_text().splitlines()[1:]
    assert len(log) == settings["N"] + 1
    assert sums.read_bytes() == reference_manifest(root)
    check_with_peers(root, sums, env)
