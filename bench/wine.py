#!/usr/bin/env python3
"""The Windows program under Wine against the Linux program, in the same run, on the same files, from
the same nginx on loopback: 1 GiB in one file, and 1,000 files of 20 KB, each with its digest. Wine
is no Windows: the ratio is for trend, not a target.

Both sides are the real program with its window (build/ZelvorUpdate under a private Xvfb;
build-windows/ZelvorUpdate.exe under Wine on the caller's display, its box read through the window
probe), each run in a fresh program folder holding an older copy of every file. A run's time is from
the program's start to the last of its files taking its name (the latest change time of the targets),
so that neither the box's detection nor its answer counts; Wine's start-up does. Every figure is the
median of RUNS alternating runs.

usage: xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/wine.py [--build build] [--windows build-windows]
       [--runs 3] (under `flock /tmp/zelvor-e2e.lock`, and with build-windows/wine-run --start done)"""
import argparse
import hashlib
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import Display, Nginx, ProgramFolder, wait_for  # noqa: E402
from test_windows_update import COMPLETED, WindowsProgram  # noqa: E402
from figures import make_file  # noqa: E402

MiB = 1024 * 1024
CASES = {"1 GiB": [("big.bin", 1024 * MiB)], "1,000 x 20 KB": [(f"s/f{i:04}.bin", 20 * 1024) for i in range(1000)]}
# The first file, which the updater starts at the end: the Windows tests' small program (on Linux the
# tests' opener takes it), so that Wine's shell is not asked to open a data file.
FIRST = "ZelvorApp.exe"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def finished_at(folder, names):
    return max(os.stat(os.path.join(folder, n)).st_ctime_ns for n in names) / 1e9


def lay_out(program, names, digests):
    for name in names:
        os.makedirs(os.path.dirname(program.file(name)), exist_ok=True)
        with open(program.file(name), "wb") as f:
            f.write(b"old " + name.encode())
    program.manifest(names, digests=digests)


def run_linux(exe, names, digests, display):
    program = ProgramFolder(exe)
    try:
        lay_out(program, names, digests)
        os.sync()
        started = time.time()
        app = program.start(display)
        box = display.wait_window("Zelvor", timeout=600, pid=app.pid)
        took = finished_at(program.path, names) - started
        display.answer(box, "Return")
        app.wait(60)
        return took
    finally:
        program.cleanup()


def run_windows(wine_run, exe, probe, names, digests):
    program = WindowsProgram(wine_run, exe, probe)
    try:
        lay_out(program, names, dict(zip(names, digests)))
        os.sync()
        started = time.time()
        program.start()
        lines = wait_for(lambda: program.check_running() or program.probe("box"), 600, "the box")
        if COMPLETED.split("\r")[0] not in "\n".join(lines):
            raise RuntimeError(f"the Windows program did not complete: {lines}")
        took = finished_at(program.path, names) - started
        wait_for(lambda: program.probe("click", "OK") is not None, 10, "the OK button")
        program.wait_end(60)
        return took
    finally:
        program.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--windows", default=os.path.join(HERE, "..", "build-windows"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--data", default=None, help="where the test files and program folders go")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("bench/wine.py: needs an X display for Wine (xvfb-run)")
    if args.data:
        tempfile.tempdir = args.data
    linux_exe = os.path.join(args.build, "ZelvorUpdate")
    wine_run = os.path.join(args.windows, "wine-run")
    windows_exe = os.path.join(args.windows, "ZelvorUpdate.exe")
    probe = os.path.join(args.windows, "tests", "win32", "zelvor_window_probe.exe")
    rows = []
    for case, files in CASES.items():
        server = tempfile.mkdtemp(prefix="zelvor-bench-wine-")
        try:
            names = [FIRST] + [name for name, _ in files]
            os.makedirs(os.path.join(server, "update"))
            shutil.copy(os.path.join(args.windows, "tests", "win32", "zelvor_mark_file.exe"),
                        os.path.join(server, "update", FIRST))
            for name, size in files:
                path = os.path.join(server, "update", name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                make_file(path, size, seed=name)
            digests = [digest(os.path.join(server, "update", n)) for n in names]
            linux, windows = [], []
            with Nginx(server), Display(wm="") as display:
                for run in range(args.runs):
                    order = [("linux", linux), ("windows", windows)]
                    for side, figures in order if run % 2 == 0 else reversed(order):
                        if side == "linux":
                            figures.append(run_linux(linux_exe, names, digests, display))
                        else:
                            figures.append(run_windows(wine_run, windows_exe, probe, names, digests))
            rows.append((case, statistics.median(windows), statistics.median(linux), windows, linux))
        finally:
            shutil.rmtree(server, ignore_errors=True)
    print(f"| case | Windows program under Wine | Linux program | ratio | runs |")
    print("|---|---|---|---|---|")
    for case, w, l, ws, ls in rows:
        print(f"| {case} | {w:.2f} s ({min(ws):.2f}-{max(ws):.2f}) | {l:.2f} s ({min(ls):.2f}-{max(ls):.2f}) "
              f"| {w / l:.2f} x | {args.runs} |")


if __name__ == "__main__":
    main()
