#!/usr/bin/env python3
"""The real program under Xvfb against nginx, behind the tests' proxy, with a release made by
zelvor-sign: one file current, one changed and assembled from its old copy and its block index, and
one new file whose first connection the proxy cuts in the middle, so that it is retried and resumed.
The run log in the state folder the test gives ($XDG_STATE_HOME) is read line by line: the block of
the run, each file's fate with the numbers nginx and the proxy saw, the completion box and the end;
a second run appends a block of its own."""
import os
import random
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, BASE_URL, Display, ProgramFolder, answer_completion, wait_for  # noqa: E402
from test_delta import APP, MIB, Served  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

TIME = r"\d\d:\d\d:\d\d "


def release(sign, files):
    """A server root with files below update/ and the Update.ini of version 2.0 that zelvor-sign
    writes for them (block indexes included); returns (root, manifest bytes)."""
    server = tempfile.mkdtemp(prefix="zelvor-server-")
    update = os.path.join(server, "update")
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(update, name)), exist_ok=True)
        with open(os.path.join(update, name), "wb") as f:
            f.write(data)
    manifest = os.path.join(server, "Update.ini")
    subprocess.run([sign, "manifest", "--files", update, "--base", BASE_URL, "--first", "ZelvorApp",
                    "--version", "2.0", manifest], check=True, stderr=subprocess.DEVNULL)
    with open(manifest, "rb") as f:
        return server, f.read()


def run_once(program, server, display, shots, shot, cuts=()):
    """One run of the updater in program against server (behind the proxy with cuts); returns what
    nginx logged."""
    with Served(server, cuts) as nginx:
        app = program.start(display)
        window = display.wait_window("Zelvor Update", pid=app.pid)
        box = display.wait_window("Zelvor", timeout=120, pid=app.pid)
        answer_completion(display, app, window, box, os.path.join(shots, shot))
        return nginx.logged()


def expect_lines(lines, patterns):
    """Each line matches its pattern, in order (every line but the block's first after its time);
    returns the matches."""
    check(len(lines) == len(patterns), "\n".join(lines))
    matches = []
    for i, (line, pattern) in enumerate(zip(lines, patterns)):
        match = re.fullmatch(pattern if i == 0 else TIME + pattern, line)
        check(match, f"line {i}: {line!r}\nagainst {pattern!r}")
        matches.append(match)
    return matches


def main(exe, shots, sign):
    # One X server for both runs: the first ends its program before the second starts.
    with Display() as display:
        runs(exe, shots, sign, display)
    print("e2e run log: 2 passed, 0 failed")


def runs(exe, shots, sign, display):
    old = bytearray(random.randbytes(4 * MIB))
    changed = bytearray(old)
    changed[MIB + 77:MIB + 77 + 3000] = random.randbytes(3000)
    fresh = random.randbytes(3 * MIB)
    files = {"ZelvorApp": APP, "big.dat": bytes(changed), "data/new.bin": fresh}
    server, manifest = release(sign, files)
    program = ProgramFolder(exe)
    program.write("ZelvorApp", APP, mode=0o755)
    program.write("big.dat", bytes(old))
    os.makedirs(program.file("data"))
    program.write("Update.ini", manifest)
    # The first connection carries the block index, the changed blocks and then the new file: it is cut
    # 1 MiB into its answers, in the middle of the new file.
    logged = run_once(program, server, display, shots, "runlog.png", cuts=[MIB])
    wait_for(lambda: os.path.exists(program.file("started.txt")), 10, "the first file to start")
    for name, data in files.items():
        check(program.read(name) == data, name)

    lines = program.log_lines()
    print("e2e run log: the first run's block:\n" + "\n".join(lines), flush=True)
    matches = expect_lines(lines, [
        r"=== ZelvorUpdate run of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC",
        "program folder " + re.escape(program.path.rstrip("/") + "/"),
        r"manifest \[Version\] Ver=2\.0, unsigned \(this build checks no signature\)",
        r"proxy none, direct",
        r"ZelvorApp: up to date",
        r"big\.dat: assembled from (\d+) blocks \((\d+) from the present copy\), (\d+) bytes fetched",
        r"data/new\.bin: (.+); retry 1 after 1\.0 s",
        r"data/new\.bin: resumed from byte (\d+)",
        r"data/new\.bin: fetched, (\d+) bytes in all with those resumed",
        r'box "OK, Update Completed! Click OK Button to run now\?"',
        r"ended: completed, after \d+\.\d s",
    ])
    blocks, held, fetched = (int(matches[5].group(i)) for i in (1, 2, 3))
    # One change of 3,000 bytes: one or two blocks of the file fetched, the rest from its old copy.
    check(blocks > 100 and blocks - 3 <= held < blocks, (blocks, held))
    big = [r for r in logged if r["request"].startswith("GET /update/big.dat")]
    check(fetched == sum(r["sent"] for r in big), (fetched, big))
    new = [r for r in logged if r["request"] == "GET /update/data/new.bin HTTP/1.1"]
    check(len(new) == 2 and new[0]["range"] == "" and new[1]["status"] == 206, new)
    resumed = int(matches[7].group(1))
    check(0 < resumed < len(fresh) and new[1]["range"] == f"bytes={resumed}-", (resumed, new))
    check(int(matches[8].group(1)) == len(fresh), matches[8].group(0))
    check(not any("password" in line or "***" in line for line in lines), lines)

    # The next run finds every file current: a block of its own after the first.
    os.remove(program.file("started.txt"))
    run_once(program, server, display, shots, "runlog-again.png")
    again = program.log_lines()
    check(again[:len(lines)] == lines, "the first run's block stays as it was")
    expect_lines(again[len(lines):], [
        r"=== ZelvorUpdate run of .+ UTC",
        r"program folder .+",
        r"manifest \[Version\] Ver=2\.0, .+",
        r"proxy none, direct",
        r"ZelvorApp: up to date",
        r"big\.dat: up to date",
        r"data/new\.bin: up to date",
        r'box "OK, Update Completed! .+"',
        r"ended: completed, after .+",
    ])
    check(not os.path.exists(os.path.join(program.path, "update.log")), "nothing of the log in the program folder")
    program.cleanup()
    shutil.rmtree(server)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
