#!/usr/bin/env python3
"""Many files over a link with a round trip: the updater against curl one by one and against curl
with 8 transfers in parallel, in the same run, through the tests' proxy that delays every byte half
the round trip each way in front of the benchmark's nginx, bandwidth left as it is.

Cases: 1,000 files of 4 KB and 100 files of 1 MB, at a 20 ms and a 100 ms round trip. Targets: for
the small files at most 0.15 x curl one by one and no slower than curl with 8 in parallel; for the
large ones no slower than curl one by one.

bench.py calls rows(); run on its own it measures against a running nginx on the benchmark's port:
`python3 bench/pipeline.py --build build` (bench/run builds and starts everything)."""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import PORT, Nginx  # noqa: E402
from proxy import Proxy  # noqa: E402
from figures import make_file, print_table, quiet_opener, remove_run_folder, spread  # noqa: E402

PROXY_PORT = PORT + 2
BASE = f"http://127.0.0.1:{PROXY_PORT}/update/"
MB = 1000 * 1000


def cases():
    """(name, files, small): files as (name under update/, size)."""
    return [("1,000 x 4 KB", [(f"s4/f{i}.bin", 4 * 1024) for i in range(1000)], True),
            ("100 x 1 MB", [(f"p1m/f{i}.bin", MB) for i in range(100)], False)]


def prepare(served):
    """The files the cases need beyond those bench.py makes."""
    for _, files, _ in cases():
        for name, size in files:
            make_file(os.path.join(served, "update", name), size)


def folder_for(work, files, old, served=None):
    """A program folder for files; with served (the server's root), a manifest with every file's
    digest, as the updater asks ahead only for files with one."""
    folder = tempfile.mkdtemp(prefix="pipe-", dir=work)
    with open(os.path.join(folder, "Update.ini"), "w") as f:
        f.write("[HTTP]\n" + "".join(f"F{i}={BASE}{name}\n" for i, (name, _) in enumerate(files)))
        if served:
            f.write("[SHA256]\n" + "".join(f"F{i}={digest(os.path.join(served, 'update', name))}\n"
                                           for i, (name, _) in enumerate(files)))
    for name, _ in files:
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        if old:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"older copy\n")
    return folder


def check(folder, files, who):
    for name, size in files:
        if os.path.getsize(os.path.join(folder, name)) != size:
            raise RuntimeError(f"{who} fetched {name} with the wrong size")
    remove_run_folder(folder, files)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def updater(exe, work, files, served):
    folder = folder_for(work, files, old=True, served=served)
    with tempfile.TemporaryFile("w+") as out:
        t0 = time.perf_counter()
        subprocess.run([exe, folder, BASE, "--no-gaps"], stdout=out, stderr=subprocess.DEVNULL, check=True)
        wall = time.perf_counter() - t0
        out.seek(0)
        if "completed 1" not in out.read():
            raise RuntimeError("the updater did not complete")
    check(folder, files, "the updater")
    return wall


def curl(work, files, parallel):
    folder = folder_for(work, files, old=False)
    config = os.path.join(folder, "curl.cfg")
    with open(config, "w") as f:
        for name, _ in files:
            f.write(f'url = "{BASE}{name}"\noutput = "{os.path.join(folder, name)}"\n')
    extra = ["-Z", "--parallel-max", "8"] if parallel else []
    t0 = time.perf_counter()
    # In parallel, curl 7.88 draws its progress meter even with -s: the meter goes, failures still count.
    subprocess.run(["curl", "-s", "-S", "--fail", *extra, "-K", config], check=True,
                   stderr=subprocess.DEVNULL if parallel else None)
    wall = time.perf_counter() - t0
    check(folder, files, "curl")
    return wall


def rows(bench_exe, served, work, runs, upstream=PORT):
    """The figures as (name, value, target) rows, measured through the delay proxy in front of the
    nginx serving served on upstream."""
    prepare(served)
    result = []
    for rtt_ms in (20, 100):
        with Proxy(PROXY_PORT, upstream, delay=rtt_ms / 2000) as proxy:
            for name, files, small in cases():
                ours, one, eight = [], [], []
                for i in range(runs):
                    print(f"  {rtt_ms} ms round trip, {name}: run {i + 1}/{runs}", flush=True)
                    os.sync()
                    # Alternating who goes first, as bench.py does.
                    sides = [lambda: ours.append(updater(bench_exe, work, files, served)),
                             lambda: one.append(curl(work, files, False)),
                             lambda: eight.append(curl(work, files, True))]
                    for side in (sides if i % 2 == 0 else sides[::-1]):
                        side()
                to_one = [a / b for a, b in zip(ours, one)]
                to_eight = [a / b for a, b in zip(ours, eight)]
                label = f"{rtt_ms} ms RTT, {name}"
                result.append((f"{label}: updater", spread(ours), ""))
                result.append((f"{label}: curl one by one", spread(one), ""))
                result.append((f"{label}: curl -Z --parallel-max 8", spread(eight), ""))
                m1, m8 = statistics.median(to_one), statistics.median(to_eight)
                if small:
                    result.append((f"{label}: updater / curl one by one", f"{m1:.3f} x",
                                   f"<= 0.15 x: {'met' if m1 <= 0.15 else 'NOT MET'}"))
                    result.append((f"{label}: updater / curl -Z 8", f"{m8:.3f} x",
                                   f"<= 1.0 x: {'met' if m8 <= 1.0 else 'NOT MET'}"))
                else:
                    result.append((f"{label}: updater / curl one by one", f"{m1:.3f} x",
                                   f"<= 1.0 x: {'met' if m1 <= 1.0 else 'NOT MET'}"))
                    result.append((f"{label}: updater / curl -Z 8", f"{m8:.3f} x", ""))
        print(f"  ({rtt_ms} ms round trip: {proxy.accepted} connections through the proxy)", flush=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--data", default=None, help="where bench.py keeps its files")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    data = os.path.abspath(args.data or os.path.join(args.build, "bench-data"))
    quiet_opener(data)
    served, work = os.path.join(data, "served"), os.path.join(data, "work-pipeline")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for i in range(1000):
        make_file(os.path.join(served, "update", "s4", f"f{i}.bin"), 4 * 1024)
    with Nginx(served):
        table = rows(os.path.abspath(os.path.join(args.build, "zelvor-bench")), served, work, args.runs)
    print_table(table, args.runs)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
