#!/usr/bin/env python3
"""What the updater leaves out of its transfers, measured in the same run against yardsticks on the
same files: a folder whose 200 files (2 GiB) are all current, against sha256sum over those files;
a 1 GiB file changed in 8 places of 1 MiB and by a 1,000-byte insertion, served by nginx at 20 MB/s
(limit_rate 20m), assembled by the updater from its old copy and its block index, against zsync on
the same files from the same server (zsyncmake, then zsync -i OLD) and against the updater's whole
fetch of the file. Bytes on the wire are nginx's body bytes sent (its access log), the index or the
.zsync file included. The updater's copies are made durable as every copy is (fsync); zsync's and
sha256sum's are not.

bench/bench.py prints these rows beside its own; `bench/delta.py --build DIR` runs them alone."""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from figures import make_file, print_table, quiet_opener, spread, verdict  # noqa: E402
from harness import Nginx, sha256  # noqa: E402

# A port of its own rather than the tests' 8787, so that no other run on the machine is caught
# answering in between; the manifests name it in their URLs, the base URL goes with them.
PORT = 8797
BASE_URL = f"http://127.0.0.1:{PORT}/update/"
MiB = 1024 * 1024
GiB = 1024 * MiB


def changed_copy(old, new):
    """new: old with 1 MiB changed in 8 places and 1,000 bytes inserted near the start."""
    if os.path.exists(new) and os.path.getsize(new) == os.path.getsize(old) + 1000:
        return
    rng = random.Random(99)
    with open(old, "rb") as src, open(new, "wb") as dst:
        size = os.path.getsize(old)
        changes = [size * (2 * k + 1) // 16 for k in range(8)]
        at = 0
        for where in [7 * MiB + 12345] + changes:
            while at < where:
                block = src.read(min(16 * MiB, where - at))
                dst.write(block)
                at += len(block)
            if where == 7 * MiB + 12345:
                dst.write(rng.randbytes(1000))
            else:
                dst.write(rng.randbytes(MiB))
                src.seek(MiB, os.SEEK_CUR)
                at += MiB
        shutil.copyfileobj(src, dst, 16 * MiB)


def updater(bench_exe, root, manifest, present):
    """One run of the program's own window and run in a fresh program folder holding present (name:
    path of the copy to start from); returns its wall time."""
    folder = tempfile.mkdtemp(prefix="run-", dir=root)
    for name, path in present.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        subprocess.run(["cp", "--reflink=auto", path, os.path.join(folder, name)], check=True)
    with open(os.path.join(folder, "Update.ini"), "wb") as f:
        f.write(manifest)
    os.sync()
    with tempfile.TemporaryFile("w+") as out:
        t0 = time.perf_counter()
        subprocess.run([bench_exe, folder, BASE_URL, "--no-gaps"], stdout=out, stderr=subprocess.DEVNULL, check=True)
        wall = time.perf_counter() - t0
        out.seek(0)
        figures = dict(line.split() for line in out.read().splitlines() if line.strip())
    if figures.get("completed") != "1":
        raise RuntimeError(f"the updater did not complete: {figures}")
    return wall, folder


def manifest_of(sign, update, names, blocks=True):
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "Update.ini")
        subprocess.run([sign, "manifest", "--files", update, "--base", BASE_URL, "--first", names[0], path],
                       check=True, stderr=subprocess.DEVNULL)
        with open(path, "rb") as f:
            text = f.read()
    if not blocks:
        text = text[:text.index(b"[Blocks]")] if b"[Blocks]" in text else text
    # Only the names asked for, in that order (the release folder may hold others).
    lines = text.decode().splitlines()
    keep = []
    section = ""
    for line in lines:
        if line.startswith("["):
            section = line
            keep.append(line)
            continue
        key = line.split("=", 1)[0]
        if section in ("[HTTP]", "[SHA256]", "[Blocks]") and key not in names:
            continue
        keep.append(line)
    return ("\n".join(keep) + "\n").encode()


def sent(nginx, since):
    return sum(r["sent"] for r in nginx.logged()[since:])


def all_current(bench_exe, sign, data, work, runs):
    served = os.path.join(data, "current", "update")
    names = [f"f{i:03}.bin" for i in range(200)]
    for i, name in enumerate(names):
        make_file(os.path.join(served, name), 2 * GiB // 200, 1000 + i)
    manifest = manifest_of(sign, served, names)
    # The program folder holds the very files served: one folder for every run, nothing is replaced.
    folder = tempfile.mkdtemp(prefix="current-", dir=work)
    for name in names:
        os.link(os.path.join(served, name), os.path.join(folder, name))
    with open(os.path.join(folder, "Update.ini"), "wb") as f:
        f.write(manifest)
    ours, theirs = [], []
    with Nginx(os.path.dirname(served), port=PORT) as nginx:
        for i in range(runs):
            print(f"  200 files, all current: run {i + 1}/{runs}", flush=True)
            for turn in ((0, 1) if i % 2 == 0 else (1, 0)):
                t0 = time.perf_counter()
                if turn == 0:
                    with tempfile.TemporaryFile("w+") as out:
                        subprocess.run([bench_exe, folder, BASE_URL, "--no-gaps"], stdout=out, stderr=subprocess.DEVNULL, check=True)
                        out.seek(0)
                        if "completed 1" not in out.read():
                            raise RuntimeError("the updater did not complete the current folder")
                    ours.append(time.perf_counter() - t0)
                else:
                    subprocess.run(["sha256sum", *names], cwd=folder, stdout=subprocess.DEVNULL, check=True)
                    theirs.append(time.perf_counter() - t0)
        requests = len(nginx.logged())
    if requests:
        raise RuntimeError(f"the updater made {requests} requests for a folder that was current")
    backups = [n for n in os.listdir(folder) if n.endswith(".BAK")]
    if backups:
        raise RuntimeError(f"current files were backed up: {backups[:3]}")
    shutil.rmtree(folder)
    ratio = [a / b for a, b in zip(ours, theirs)]
    print(f"    updater {ours}, sha256sum {theirs}", flush=True)
    return [
        ("200 files (2 GiB) current: updater wall time", spread(ours), "no request"),
        ("200 files (2 GiB) current: sha256sum wall time", spread(theirs), ""),
        ("200 files (2 GiB) current: ratio to sha256sum", spread(ratio, unit="x", digits=2),
         f"<= 1.2 x: {verdict(statistics.median(ratio) <= 1.2)}"),
    ]


def changed(bench_exe, sign, data, work, runs):
    served = os.path.join(data, "changed", "update")
    old = os.path.join(data, "changed", "old.bin")
    new = os.path.join(served, "big.dat")
    os.makedirs(served, exist_ok=True)
    make_file(old, GiB, 7)
    changed_copy(old, new)
    digest = sha256(new)
    delta_manifest = manifest_of(sign, served, ["big.dat"])
    whole_manifest = manifest_of(sign, served, ["big.dat"], blocks=False)
    if not os.path.exists(new + ".zsync") or os.path.getmtime(new + ".zsync") < os.path.getmtime(new):
        subprocess.run(["zsyncmake", "-u", "big.dat", "-o", new + ".zsync", new], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    figures = {"ours": ([], []), "zsync": ([], []), "whole": ([], [])}
    with Nginx(os.path.dirname(served), port=PORT, limit_rate="20m") as nginx:
        for i in range(runs):
            print(f"  1 GiB changed, 20 MB/s: run {i + 1}/{runs}", flush=True)
            order = ["ours", "zsync", "whole"] if i % 2 == 0 else ["zsync", "ours", "whole"]
            for who in order:
                since = len(nginx.logged())
                if who == "zsync":
                    folder = tempfile.mkdtemp(prefix="zsync-", dir=work)
                    os.sync()
                    t0 = time.perf_counter()
                    subprocess.run(["zsync", "-q", "-i", old, "-o", os.path.join(folder, "big.dat"),
                                    BASE_URL + "big.dat.zsync"], cwd=folder, check=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    wall = time.perf_counter() - t0
                    result = os.path.join(folder, "big.dat")
                else:
                    wall, folder = updater(bench_exe, work, delta_manifest if who == "ours" else whole_manifest,
                                           {"big.dat": old})
                    result = os.path.join(folder, "big.dat")
                if sha256(result) != digest:
                    raise RuntimeError(f"{who}: the file did not come out right")
                shutil.rmtree(folder)
                figures[who][0].append(sent(nginx, since))
                figures[who][1].append(wall)
                print(f"    {who}: {figures[who][0][-1]} bytes, {wall:.2f} s", flush=True)
    ours_bytes, ours_wall = figures["ours"]
    z_bytes, z_wall = figures["zsync"]
    w_bytes, w_wall = figures["whole"]
    byte_ratio = [a / b for a, b in zip(ours_bytes, z_bytes)]
    wall_ratio = [a / b for a, b in zip(ours_wall, z_wall)]
    return [
        ("1 GiB changed: updater bytes on the wire", spread(ours_bytes, 1 / MiB, "MiB", 2), ""),
        ("1 GiB changed: zsync bytes on the wire", spread(z_bytes, 1 / MiB, "MiB", 2), ""),
        ("1 GiB changed: whole fetch bytes on the wire", spread(w_bytes, 1 / MiB, "MiB", 1), ""),
        ("1 GiB changed: bytes, updater to zsync", spread(byte_ratio, unit="x", digits=2),
         f"<= 1.0 x: {verdict(statistics.median(byte_ratio) <= 1.0)}"),
        ("1 GiB changed: updater wall time", spread(ours_wall), ""),
        ("1 GiB changed: zsync wall time", spread(z_wall), ""),
        ("1 GiB changed: whole fetch wall time", spread(w_wall), ""),
        ("1 GiB changed: time, updater to zsync", spread(wall_ratio, unit="x", digits=2),
         f"<= 1.0 x: {verdict(statistics.median(wall_ratio) <= 1.0)}"),
        ("1 GiB changed: time, updater to whole fetch",
         spread([a / b for a, b in zip(ours_wall, w_wall)], unit="x", digits=3), ""),
    ]


def rows(build, data, runs):
    """The rows of this benchmark, as bench.py prints them: (figure, median (min, max), target)."""
    bench_exe = os.path.abspath(os.path.join(build, "zelvor-bench"))
    sign = os.path.abspath(os.path.join(build, "zelvor-sign"))
    data = os.path.join(os.path.abspath(data), "delta")
    work = os.path.join(data, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    print("Delta: preparing files ...", flush=True)
    result = all_current(bench_exe, sign, data, work, runs) + changed(bench_exe, sign, data, work, runs)
    shutil.rmtree(work, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--data", default=None, help="where the test files go (about 6 GB)")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    data = args.data or os.path.join(args.build, "bench-data")
    quiet_opener(data)
    table = rows(args.build, data, args.runs)
    print_table(table, args.runs)


if __name__ == "__main__":
    main()
