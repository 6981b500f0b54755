"""What the benchmark scripts share: the machine's processor, dropping the page cache, and a
data file of random bytes."""
import os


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
