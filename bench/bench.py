#!/usr/bin/env python3
"""The updater against curl, in the same run, on the same files, from the same nginx on loopback.

The updater side is the program's own window and run (build/zelvor-bench: a TMainForm on the
offscreen platform, progress display on, the completion box answered), each run in a fresh program
folder holding an older copy of every file, so every file is really replaced: written beside its
target, flushed to disk, backed up and renamed into place. The curl side is one process with a -K
config, one connection, writing the same files (and flushing nothing).

Every figure is the median of RUNS alternating runs, with min and max."""
import argparse
import base64
import hashlib
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import BASE_URL, HTTPS_BASE_URL, PORT, Nginx  # noqa: E402
import delta  # noqa: E402
import pipeline  # noqa: E402
import weak  # noqa: E402
from figures import make_file, print_table, quiet_opener, remove_run_folder, spread, verdict  # noqa: E402

MiB = 1024 * 1024
GiB = 1024 * MiB


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


class Case:
    def __init__(self, name, files):
        self.name, self.files = name, files  # files: list of (relative name under update/, size)


# What the comparison manifests give beyond [HTTP] (--manifest): nothing ("plain"), each file's
# [SHA256] digest ("digests"), or format 2 with digests and signed lengths ("lengths"), so that the two
# last runs differ by the lengths alone.
MANIFEST = {"kind": "plain", "served": None}
_digests = {}


def served_digest(name):
    if name not in _digests:
        h = hashlib.sha256()
        with open(os.path.join(MANIFEST["served"], "update", name), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        _digests[name] = h.hexdigest()
    return _digests[name]


def prepare_folder(root, case, old=True):
    folder = tempfile.mkdtemp(prefix="run-", dir=root)
    lines = ["[HTTP]"] + [f"F{i}={BASE_URL}{name}" for i, (name, _) in enumerate(case.files)]
    if MANIFEST["kind"] != "plain":
        lines += ["[SHA256]"] + [f"F{i}={served_digest(name)}" for i, (name, _) in enumerate(case.files)]
    if MANIFEST["kind"] == "lengths":
        lines += ["[Release]", "Product=Zelvor", "Channel=stable", "Sequence=1", "Expires=2090-01-01T00:00:00Z",
                  "[Length]"] + [f"F{i}={size}" for i, (_, size) in enumerate(case.files)]
    with open(os.path.join(folder, "Update.ini"), "w") as f:
        f.write("\n".join(lines) + "\n")
    names = [name for name, _ in case.files]
    if old:
        write_older_copies(folder, names)
    else:
        for name in names:
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
    return folder


def run_updater(exe, root, case, gaps=None):
    """One run of the updater side. gaps: whether the program watches its event loop's gaps with a
    1 ms timer (by default only for the 1 GiB file, the one case whose gaps are reported): the timer
    wakes the window's thread a thousand times a second, which the program itself never does."""
    if gaps is None:
        gaps = case.name == "1 GiB"
    folder = prepare_folder(root, case)
    # Its figures go to a file: a pipe would be held open by the program it starts at the end, and
    # the wait would include that program's run.
    with tempfile.TemporaryFile("w+") as figures_file, tempfile.TemporaryFile("w+") as boxes_file:
        cpu0 = children_cpu()
        t0 = time.perf_counter()
        subprocess.run([exe, folder, BASE_URL] + ([] if gaps else ["--no-gaps"]), stdout=figures_file, stderr=boxes_file, check=True)
        wall = time.perf_counter() - t0
        cpu = children_cpu() - cpu0
        figures_file.seek(0)
        out = figures_file.read()
        boxes_file.seek(0)
        boxes = boxes_file.read()
    figures = dict(line.split() for line in out.splitlines() if line.strip())
    figures = {k: float(v) for k, v in figures.items()}
    if figures.get("completed") != 1:
        raise RuntimeError(f"the updater did not complete {case.name}: {out}{boxes}")
    for name, size in case.files:
        if os.path.getsize(os.path.join(folder, name)) != size:
            raise RuntimeError(f"{name} has the wrong size after the update")
    remove_run_folder(folder, case.files)
    figures.update(process_wall_s=wall, process_cpu_s=cpu)
    return figures


def run_curl(root, case):
    folder = prepare_folder(root, case, old=False)
    config = os.path.join(folder, "curl.cfg")
    with open(config, "w") as f:
        for name, _ in case.files:
            f.write(f'url = "{BASE_URL}{name}"\noutput = "{os.path.join(folder, name)}"\n')
    cpu0 = children_cpu()
    t0 = time.perf_counter()
    subprocess.run(["curl", "-s", "-S", "--fail", "-K", config], check=True)
    wall = time.perf_counter() - t0
    cpu = children_cpu() - cpu0
    for name, size in case.files:
        if os.path.getsize(os.path.join(folder, name)) != size:
            raise RuntimeError(f"curl fetched {name} with the wrong size")
    remove_run_folder(folder, case.files)
    return {"process_wall_s": wall, "process_cpu_s": cpu}


def write_older_copies(folder, names):
    """An older copy of each named file in folder, as a program folder that a release updates holds."""
    for name in names:
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"older copy\n")


def prepare_start_folder(program_exe, root, entries, old_copies, digests=False):
    """A program folder with the real program and a manifest of `entries` files (s4/f0.bin ...),
    holding an older copy of each when old_copies, as a folder that a large release updates does;
    with digests, the manifest gives each file a [SHA256] digest (not the older copy's) and a
    [Blocks] entry, as a release published for pipelined and delta fetches does."""
    folder = tempfile.mkdtemp(prefix="start-", dir=root)
    shutil.copy2(program_exe, os.path.join(folder, "ZelvorUpdate"))
    names = ["first.bin"] if entries == 1 else [f"s4/f{i}.bin" for i in range(entries)]
    with open(os.path.join(folder, "Update.ini"), "w") as f:
        f.write("[HTTP]\n" + "".join(f"F{i}={BASE_URL}{name}\n" for i, name in enumerate(names)))
        if digests:
            digest = hashlib.sha256(b"newer copy\n").hexdigest()
            for section in ("SHA256", "Blocks"):
                f.write(f"[{section}]\n" + "".join(f"F{i}={digest}\n" for i in range(entries)))
    if old_copies:
        write_older_copies(folder, names)
    return folder


def canonical_manifest2(release, files, indexes):
    """The bytes a format-2 signature covers (src/core/Manifest.cpp, CanonicalManifest2): the release,
    then every file as (entry, digest, length), then each block index as (digest, length) by the
    file's place; none of the files is a program."""
    product, channel, sequence, expires = release
    lines = ["ZelvorUpdate manifest 2", f"product {product}", f"channel {channel}", f"sequence {sequence}",
             f"expires {expires}"]
    lines += [f"{digest} {length} {entry}" for entry, digest, length in files]
    lines += [f"blocks {i + 1} {digest} {length}" for i, (digest, length) in enumerate(indexes)]
    return ("\n".join(lines) + "\n").encode()


def prepare_signed_start_folder(signed_exe, sign_exe, key, root, entries):
    """A program folder with the signed program (the demo's, built with the key of this build folder,
    whose update comes over https) and a format-2 manifest of `entries` files signed with that key:
    [Release], each file's [SHA256] digest and [Length], and for more than one entry each file's block
    index in [Blocks] and [BlockLength], as a large release published for pipelined and delta fetches
    gives them; the program folder holds an older copy of each. zelvor-sign would write a block index
    only beside a file of 1 MiB or more, which 100,000 times over takes a quarter of an hour, so the
    bench writes the manifest and signs its canonical bytes with openssl, and the tool's own
    judgement (`zelvor-sign verify`, the program's check) must take it before it is measured."""
    folder = tempfile.mkdtemp(prefix="start-", dir=root)
    shutil.copy2(signed_exe, os.path.join(folder, "ZelvorUpdate"))
    names = ["first.bin"] if entries == 1 else [f"s4/f{i}.bin" for i in range(entries)]
    digest = hashlib.sha256(b"newer copy\n").hexdigest()
    release = ("Zelvor", "stable", 1, time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 30 * 86400)))
    files = [(f"F{i}={HTTPS_BASE_URL}{name}", digest, 11) for i, name in enumerate(names)]
    indexes = [(digest, 4124)] * entries if entries > 1 else []
    with open(os.path.splitext(key)[0] + ".pub") as f:  # beside the key, as cmake/MakeDemoKey.cmake writes it
        public_key = f.read().strip()
    key_id = hashlib.sha256(base64.b64decode(public_key)).hexdigest()[:16]
    signed = os.path.join(folder, "canonical")
    with open(signed, "wb") as f:
        f.write(canonical_manifest2(release, files, indexes))
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", signed],
                               check=True, capture_output=True).stdout
    os.remove(signed)
    keys = [entry.split("=", 1)[0] for entry, _, _ in files]
    sections = [["[HTTP]"] + [entry for entry, _, _ in files],
                ["[Release]", f"Product={release[0]}", f"Channel={release[1]}", f"Sequence={release[2]}",
                 f"Expires={release[3]}"],
                ["[SHA256]"] + [f"{k}={d}" for k, (_, d, _) in zip(keys, files)],
                ["[Length]"] + [f"{k}={n}" for k, (_, _, n) in zip(keys, files)],
                ["[Signature]", f"Ed25519.{key_id}={base64.b64encode(signature).decode()}"]]
    if indexes:
        sections += [["[Blocks]"] + [f"{k}={d}" for k, (d, _) in zip(keys, indexes)],
                     ["[BlockLength]"] + [f"{k}={n}" for k, (_, n) in zip(keys, indexes)]]
    manifest = os.path.join(folder, "Update.ini")
    with open(manifest, "w") as f:
        f.write("".join(line + "\n" for section in sections for line in section))
    verdict_of = subprocess.run([sign_exe, "verify", "--public-key", public_key, "--product", release[0],
                                 "--channel", release[1], manifest], capture_output=True, text=True)
    if verdict_of.returncode != 0 or ": taken, " not in verdict_of.stdout:
        raise RuntimeError(f"the program would not take the signed manifest: {verdict_of.stdout}{verdict_of.stderr}")
    write_older_copies(folder, names)
    return folder


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/PID/status")


def cpu_seconds(pid):
    """User and system CPU time of a running process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def first_request(folder, runs):
    """Time from starting the real program in folder to its first request arriving at a listener
    on the update port (nginx is not running meanwhile), with the process's peak RSS and CPU time by
    then; one (seconds, KiB, CPU seconds) per run. The program is killed once its request is in: it waits for an
    answer that never comes and touches nothing."""
    results = []
    for _ in range(runs):
        listener = socket.create_server(("127.0.0.1", PORT))
        arrived = {}
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        t0 = time.perf_counter()
        process = subprocess.Popen([os.path.join(folder, "ZelvorUpdate")], cwd=folder, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def accept():
            connection, _ = listener.accept()
            connection.recv(65536)
            arrived["t"] = time.perf_counter()
            arrived["rss"] = peak_rss_kib(process.pid)
            arrived["cpu"] = cpu_seconds(process.pid)
            connection.close()

        thread = threading.Thread(target=accept, daemon=True)
        thread.start()
        thread.join(60)
        process.kill()
        process.wait()
        listener.close()
        if "t" not in arrived:
            raise RuntimeError("the program sent no request within 60 s")
        results.append((arrived["t"] - t0, arrived["rss"], arrived["cpu"]))
    return results


def start_up(program_exe, root, runs, signed=None, format2_only=False):
    """First request and peak RSS for a manifest of 1, 10,000 and 100,000 entries, and of 10,000 and
    100,000 with digests and block indexes (format 1), and with signed (the signed program, zelvor-sign
    and the key) of 1 and 100,000 entries in format 2, signed: (entries, kind, runs), kind "plain",
    "digests" or "signed". format2_only: the format-2 rows and the format-1 row of 100,000 entries with
    digests and block indexes alone."""
    measured = []
    cases = [(1, "plain"), (10000, "plain"), (100000, "plain"), (10000, "digests"), (100000, "digests")]
    if format2_only:
        cases = [(100000, "digests")]
    if signed:
        cases += [(1, "signed"), (100000, "signed")]
    for entries, kind in cases:
        print(f"  start-up, {entries:,} entries{'' if kind == 'plain' else ', ' + kind}", flush=True)
        if kind == "signed":
            folder = prepare_signed_start_folder(*signed, root, entries)
        else:
            folder = prepare_start_folder(program_exe, root, entries, old_copies=entries > 1,
                                          digests=kind == "digests")
        os.sync()
        measured.append((entries, kind, first_request(folder, runs)))
        shutil.rmtree(folder)
    return measured


def start_up_rows(measured):
    rows = []
    for entries, kind, runs in measured:
        what = "a 1-entry manifest" if entries == 1 else f"{entries:,} entries"
        if kind == "digests":
            what += " with digests and block indexes"
        elif kind == "signed":
            what += ", format 2 signed" + (" with lengths and block indexes" if entries > 1 else "") + " (https)"
        times = [t for t, _, _ in runs]
        rss = [r for _, r, _ in runs]
        cpu = [c for _, _, c in runs]
        target = ""
        if entries == 1:
            target = f"median <= 150 ms: {verdict(statistics.median(times) <= 0.150)}"
        elif entries == 100000:
            target = f"<= 1 s in every run: {verdict(max(times) <= 1.0)}"
        rows.append((f"{what}: start to first request", spread(times, 1000, "ms", 1), target))
        rows.append((f"{what}: CPU time to first request", spread(cpu, 1000, "ms", 0), ""))
        rows.append((f"{what}: peak RSS at first request", spread(rss, 1 / 1024, "MiB", 1),
                     f"< 64 MiB: {verdict(max(rss) < 64 * 1024)}" if entries == 100000 else ""))
    return rows


def gap_rows(ours):
    gaps = [r["longest_gap_s"] for r in ours]
    return [("1 GiB: longest event-loop gap", spread(gaps, 1000, "ms", 1),
             f"<= 50 ms in every run: {verdict(max(gaps) <= 0.050)}")]


def comparison_rows(case, ours, theirs, single=None):
    """The rows of one case run by both sides: wall times, their ratio against its target, and for
    the large file the CPU times. single: (ours, theirs) of runs of the case's first file alone, made
    in the same rounds, which tell each side's cost of a run apart from its cost of a file."""
    ratio = [a["process_wall_s"] / b["process_wall_s"] for a, b in zip(ours, theirs)]
    target = 1.0 if case.name == "1 GiB" else 1.2
    rows = [(f"{case.name}: updater wall time", spread([r["process_wall_s"] for r in ours]), ""),
            (f"{case.name}: curl wall time", spread([r["process_wall_s"] for r in theirs]), ""),
            (f"{case.name}: ratio to curl", spread(ratio, unit="x", digits=2),
             f"<= {target} x: {verdict(statistics.median(ratio) <= target)}")]
    if case.name != "1 GiB":
        # Within the process, from the window's showing to the run's end, and what lies outside it:
        # loading Qt and the libraries, making the application, and ending the process.
        rows += [(f"{case.name}: updater in-process time", spread([r["wall_s"] for r in ours]), ""),
                 (f"{case.name}: updater start-up and exit", spread([r["process_wall_s"] - r["wall_s"] for r in ours]), "")]
    if single is not None:
        # What one more file costs each side: the run of all the files less the run of the first
        # alone, the same round, over the files beyond the first. What a run costs whatever its
        # files (starting the process and its libraries, the window, the end) drops out.
        extra = len(case.files) - 1
        one_ours, one_theirs = single
        per_ours = [(a["process_wall_s"] - b["process_wall_s"]) / extra for a, b in zip(ours, one_ours)]
        per_theirs = [(a["process_wall_s"] - b["process_wall_s"]) / extra for a, b in zip(theirs, one_theirs)]
        rows += [(f"{case.files[0][0]} alone: updater / curl wall time",
                  f"{statistics.median([r['process_wall_s'] for r in one_ours]):.3f} s / "
                  f"{statistics.median([r['process_wall_s'] for r in one_theirs]):.3f} s", ""),
                 (f"{case.name}: each file beyond the first, updater", spread(per_ours, 1000, "ms", 3), ""),
                 (f"{case.name}: each file beyond the first, curl", spread(per_theirs, 1000, "ms", 3), ""),
                 (f"{case.name}: each file beyond the first, ratio", spread([a / b for a, b in zip(per_ours, per_theirs)], unit="x", digits=2), "")]
    if case.name == "1 GiB":
        rows += [("1 GiB: updater CPU", spread([r["process_cpu_s"] for r in ours]), ""),
                 ("1 GiB: curl CPU", spread([r["process_cpu_s"] for r in theirs]), "")]
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--data", default=None, help="where the test files and program folders go")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--skip-4gib", action="store_true", help="leave out the 4 GiB RSS comparison")
    parser.add_argument("--skip-cuts", action="store_true", help="leave out the 1 GiB runs through the cutting proxy")
    parser.add_argument("--only", choices=["start-up", "start-up-format2", "gap"],
                        help="only the start-up figures (1, 10,000 and 100,000 entries, with and without digests, and "
                             "signed format 2), only those of format 2 beside format 1's of 100,000 with digests, or only the updater's "
                             "1 GiB runs with their event-loop gaps")
    parser.add_argument("--compare", default=None,
                        help="only these comparisons with curl, comma-separated: 1gib, 20kb (e.g. --compare 20kb,1gib); "
                             "the rest of the benchmark is left out")
    parser.add_argument("--bench-exe", default=None,
                        help="the updater side's program (default BUILD/zelvor-bench), e.g. an earlier build's copy")
    parser.add_argument("--manifest", choices=["plain", "digests", "lengths"], default="plain",
                        help="what the comparison manifests give: [HTTP] alone (default), digests, or format 2 with "
                             "digests and signed lengths")
    args = parser.parse_args()
    only = None if args.compare is None else set(args.compare.split(","))
    if only is not None and not only <= {"1gib", "20kb"}:
        parser.error("--compare takes 1gib and 20kb")
    bench_exe = os.path.abspath(args.bench_exe or os.path.join(args.build, "zelvor-bench"))
    program_exe = os.path.abspath(os.path.join(args.build, "ZelvorUpdate"))
    # The format-2 start-up rows need the demo's signed program and its key, which the release build makes.
    signed = (os.path.abspath(os.path.join(args.build, "demo-signed", "ZelvorUpdate")),
              os.path.abspath(os.path.join(args.build, "zelvor-sign")),
              os.path.abspath(os.path.join(args.build, "demo-signed", "demo-key.pem")))
    if not all(os.path.exists(path) for path in signed):
        print("  (no signed program in the build: the format-2 start-up rows are left out)", flush=True)
        signed = None
    data = os.path.abspath(args.data or os.path.join(args.build, "bench-data"))
    quiet_opener(data)
    served = os.path.join(data, "served")
    MANIFEST.update(kind=args.manifest, served=served)
    work = os.path.join(data, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    if args.only in ("start-up", "start-up-format2"):
        print_table(start_up_rows(start_up(program_exe, work, args.runs, signed,
                                           format2_only=args.only == "start-up-format2")), args.runs)
        shutil.rmtree(work, ignore_errors=True)
        return
    print("Preparing files ...", flush=True)
    if only is None or "1gib" in only:
        make_file(os.path.join(served, "update", "big.bin"), GiB)
    if args.only == "gap":
        big = Case("1 GiB", [("big.bin", GiB)])
        ours = []
        with Nginx(served):
            for i in range(args.runs):
                print(f"  {big.name}: run {i + 1}/{args.runs}", flush=True)
                os.sync()
                ours.append(run_updater(bench_exe, work, big))
        rows = [("1 GiB: updater wall time", spread([r["process_wall_s"] for r in ours]), ""),
                ("1 GiB: updater peak RSS", spread([r["peak_rss_kib"] for r in ours], 1 / 1024, "MiB", 1), "")]
        print_table(rows + gap_rows(ours), args.runs)
        print("longest gaps, run by run: " + ", ".join(f"{r['longest_gap_s'] * 1000:.1f} ms" for r in ours))
        shutil.rmtree(work, ignore_errors=True)
        return
    if not args.skip_4gib and only is None:
        make_file(os.path.join(served, "update", "big4.bin"), 4 * GiB)
    for i in range(1000):
        make_file(os.path.join(served, "update", "s20", f"f{i}.bin"), 20 * 1024)
    for i in range(10000 if only is None else 0):
        make_file(os.path.join(served, "update", "s4", f"f{i}.bin"), 4 * 1024)

    big = Case("1 GiB", [("big.bin", GiB)])
    twenty = Case("1,000 x 20 KB", [(f"s20/f{i}.bin", 20 * 1024) for i in range(1000)])
    four = {n: Case(f"{n:,} x 4 KB", [(f"s4/f{i}.bin", 4 * 1024) for i in range(n)]) for n in (100, 1000, 10000)}
    for case in [big, twenty, *four.values()]:
        for name, _ in case.files:
            os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)

    rows = []
    with Nginx(served):
        results = {}
        compared = [c for c, key in ((big, "1gib"), (twenty, "20kb")) if only is None or key in only]
        singles = {}
        for case in compared:
            ours, theirs = [], []
            # The small files' rounds also run their first file alone on each side (see comparison_rows).
            one = Case(f"{case.files[0][0]} alone", case.files[:1]) if case is twenty else None
            one_ours, one_theirs = [], []
            for i in range(args.runs):
                print(f"  {case.name}: run {i + 1}/{args.runs}", flush=True)
                os.sync()  # no run pays for what the one before left unwritten
                sides = [(lambda c: run_updater(bench_exe, work, c), ours, one_ours),
                         (lambda c: run_curl(work, c), theirs, one_theirs)]
                if i % 2:
                    sides.reverse()
                for run, whole, alone in sides:
                    whole.append(run(case))
                    if one is not None:
                        alone.append(run(one))
            results[case.name] = (ours, theirs)
            if one is not None:
                singles[case.name] = (one_ours, one_theirs)
        if only is not None:
            rows = [row for case in compared for row in comparison_rows(case, *results[case.name], singles.get(case.name))]
            print_table(rows, args.runs)
            shutil.rmtree(work, ignore_errors=True)
            return
        per_file = {}
        for n, case in four.items():
            print(f"  {case.name}", flush=True)
            per_file[n] = []
            for _ in range(args.runs):
                os.sync()
                per_file[n].append(run_updater(bench_exe, work, case))
        rss4 = None
        if not args.skip_4gib:
            rss4 = []
            for i in range(3):
                print(f"  4 GiB (peak RSS): run {i + 1}/3", flush=True)
                os.sync()
                rss4.append(run_updater(bench_exe, work, Case("4 GiB", [("big4.bin", 4 * GiB)]))["peak_rss_kib"])
        print("  through a delaying proxy", flush=True)
        piped = pipeline.rows(bench_exe, served, work, args.runs)
    cut_rows = []
    if not args.skip_cuts:
        cut_rows = weak.measure(served, work, big, min(args.runs, 3), lambda case: run_updater(bench_exe, work, case),
                                lambda case: run_curl(work, case))
    starts = start_up(program_exe, work, args.runs, signed)

    ours, theirs = results[big.name]
    rows += comparison_rows(big, ours, theirs)
    rss = [r["peak_rss_kib"] for r in ours]
    rows.append(("1 GiB: updater peak RSS", spread(rss, 1 / 1024, "MiB", 1),
                 f"<= 64 MiB: {verdict(max(rss) <= 64 * 1024)}"))
    if rss4 is not None:
        diff = abs(statistics.median(rss4) - statistics.median(rss)) / 1024
        rows.append(("4 GiB: updater peak RSS (3 runs)", spread(rss4, 1 / 1024, "MiB", 1),
                     f"medians within 2 MiB ({diff:.1f}): {verdict(diff <= 2)}"))
    rows += gap_rows(ours)

    rows += comparison_rows(twenty, *results[twenty.name], singles.get(twenty.name))

    per = {n: [r["wall_s"] / n for r in runs] for n, runs in per_file.items()}
    for n, values in per.items():
        rows.append((f"{n:,} x 4 KB: time per file", spread(values, 1000, "ms", 3), ""))
    growth = statistics.median(per[10000]) / statistics.median(per[100])
    rows.append(("per-file cost, 10,000 vs 100 files", f"{growth:.2f} x", f"<= 1.3 x: {verdict(growth <= 1.3)}"))
    load = [r["load_list_s"] for r in per_file[10000]]
    rows.append(("loading a 10,000-entry manifest", spread(load, 1000, "ms", 1),
                 f"< 100 ms: {verdict(statistics.median(load) < 0.100)}"))
    rows += start_up_rows(starts)
    rows += cut_rows

    rows += delta.rows(args.build, data, args.runs)

    rows += piped
    print_table(rows, args.runs)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
