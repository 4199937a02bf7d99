"""What the benchmark's modules share: the files they measure on and how they print their figures."""
import os
import shutil
import random
import statistics

MiB = 1024 * 1024


def make_file(path, size, seed=None):
    """A file of size random bytes at path, unless one of that size is there already; with seed, the
    same bytes every time."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(seed) if seed is not None else None
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MiB)
            f.write(rng.randbytes(n) if rng else os.urandom(n))
            left -= n


def remove_run_folder(folder, files):
    """A run's folder of many files stays, within the benchmark's own folder, which goes at its end:
    on ext4 without a journal, as on the benchmark machine, every file created in the minutes after
    a removal passes over each inode the removal freed, and while the updater's copies went to disk
    beside it, that search made its file creations four to six times as slow as curl's (see
    README.md). A user's machine has not just removed thousands of files before an update."""
    if len(files) == 1:
        shutil.rmtree(folder)


def spread(values, scale=1.0, unit="s", digits=3):
    m = statistics.median(values) * scale
    return f"{m:.{digits}f} {unit} (min {min(values) * scale:.{digits}f}, max {max(values) * scale:.{digits}f})"


def verdict(ok):
    return "met" if ok else "NOT MET"


def print_table(rows, runs):
    """rows: (figure, value, target) each."""
    width = max(len(r[0]) for r in rows)
    print()
    print(f"{'figure':{width}}  {'median (min, max) of ' + str(runs) + ' runs':46}  target")
    for name, value, target in rows:
        print(f"{name:{width}}  {value:46}  {target}")


def quiet_opener(data):
    """Puts an xdg-open that hands every file on at once first on PATH, for every program the benchmark
    starts. The updater starts the list's last file when it is done and waits for the opener's verdict;
    on a machine without a desktop the system's xdg-open searches for a browser for a while and fails,
    which is no part of an update."""
    folder = os.path.join(data, "opener")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "xdg-open")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(path, 0o755)
    os.environ["PATH"] = folder + os.pathsep + os.environ.get("PATH", "")
