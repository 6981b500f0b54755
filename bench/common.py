"""What the benchmark scripts share: the machine's processor, dropping the page cache, a
data file of random bytes and a set of small files."""
import os
import random
import shutil


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "?"


def drop_caches():
    """True when the page cache was dropped (it needs root)."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def write_random(path, size, sync=False):
    """size bytes (rounded down to 64 MiB steps) of one random 64 MiB block over and over; sync:
    on disk before returning."""
    chunk = os.urandom(64 << 20)
    with open(path, "wb") as f:
        for _ in range(size // len(chunk)):
            f.write(chunk)
        if sync:
            f.flush()
            os.fsync(f.fileno())


def make_files(root, folders, per_folder, most, seed, folder_name):
    """folders x per_folder files of random content from 0 to `most` bytes below root, in
    folders named folder_name(i); made once (a .complete marker keeps them for later runs)."""
    done = root / ".complete"
    if done.exists():
        return
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(seed)
    for d in range(folders):
        sub = root / folder_name(d)
        sub.mkdir(parents=True)
        for i in range(per_folder):
            (sub / f"f{i:04d}").write_bytes(rng.randbytes(rng.randint(0, most)))
    done.write_text("")
