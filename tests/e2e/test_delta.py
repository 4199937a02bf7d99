#!/usr/bin/env python3
"""The real program under Xvfb against nginx, with a release made by zelvor-sign: a folder of 20
files of which 19 are current costs exactly one request; a 64 MiB file changed in three places and
by a 1,000-byte insertion is rebuilt from its old copy and its block index, with the bytes nginx
sent (its access log) a small part of the file; with the block indexes removed from the server the
same update still arrives, whole; and with the connection cut in the middle of the changed blocks
(by the tests' proxy in front of nginx) the next attempt asks only for what is still missing."""
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, BASE_URL, PORT, Display, Nginx, ProgramFolder, answer_completion, wait_for  # noqa: E402
from proxy import Proxy, cut  # noqa: E402

APP = b"#!/bin/sh\necho 2.0 > \"$(dirname \"$0\")/started.txt\"\n"
MIB = 1 << 20


def release(sign, files):
    """A server root whose update/ folder holds files and the Update.ini (with block indexes) that
    zelvor-sign manifest writes for them; returns (root, manifest text)."""
    server = tempfile.mkdtemp(prefix="zelvor-server-")
    update = os.path.join(server, "update")
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(update, name)), exist_ok=True)
        with open(os.path.join(update, name), "wb") as f:
            f.write(data)
    manifest = os.path.join(server, "Update.ini")
    subprocess.run([sign, "manifest", "--files", update, "--base", BASE_URL, "--first", "ZelvorApp", manifest],
                   check=True, stderr=subprocess.DEVNULL)
    with open(manifest, "rb") as f:
        return server, f.read()


class Served:
    """nginx serving server on the update port, or, with cuts, behind the tests' proxy that cuts its
    first connections at those byte counts of the answers."""

    def __init__(self, server, cuts=()):
        self.server, self.cuts = server, cuts

    def __enter__(self):
        self.nginx = Nginx(self.server, port=PORT + 1 if self.cuts else PORT).__enter__()
        self.proxy = Proxy(PORT, PORT + 1, [cut(n) for n in self.cuts]).__enter__() if self.cuts else None
        return self.nginx

    def __exit__(self, *exc):
        if self.proxy:
            self.proxy.__exit__(*exc)
        self.nginx.__exit__(*exc)


def run(exe, shots, display, shot, server, manifest, present, cuts=()):
    """Runs the updater on a program folder holding present (name: bytes) against server; returns
    the folder and what nginx logged."""
    program = ProgramFolder(exe)
    for name, data in present.items():
        program.write(name, data, mode=0o755 if name == "ZelvorApp" else None)
    program.write("Update.ini", manifest)
    with Served(server, cuts) as nginx:
        app = program.start(display)
        window = display.wait_window("Zelvor Update", pid=app.pid)
        box = display.wait_window("Zelvor", timeout=120, pid=app.pid)
        answer_completion(display, app, window, box, os.path.join(shots, shot))
        logged = nginx.logged()
    wait_for(lambda: os.path.exists(program.file("started.txt")), 10, "the first file to start")
    return program, logged


def all_current_but_one(exe, shots, display, sign):
    files = {"ZelvorApp": APP}
    for i in range(19):
        files[f"data/part{i:02}.bin"] = random.randbytes(20000 + i)
    server, manifest = release(sign, files)
    present = dict(files)
    present["data/part07.bin"] = b"the previous version"
    program, logged = run(exe, shots, display, "delta-current.png", server, manifest, present)
    check([(r["request"], r["status"], r["range"]) for r in logged] == [
        ("GET /update/data/part07.bin HTTP/1.1", 200, "")], logged)
    for name, data in files.items():
        check(program.read(name) == data, name)
    backups = sorted(n for n in os.listdir(program.file("data")) if n.endswith(".BAK"))
    check(backups == ["part07.BAK"], backups)
    check(not os.path.exists(program.file("ZelvorApp.BAK")), "a current file gets no backup")
    program.cleanup()
    shutil.rmtree(server)


def changed_file():
    old = bytearray(random.randbytes(64 * MIB))
    new = bytearray(old)
    for at in (3 * MIB + 17, 31 * MIB, 64 * MIB - 5000):
        new[at:at + 4096] = random.randbytes(4096)
    new[10 * MIB + 333:10 * MIB + 333] = random.randbytes(1000)
    return bytes(old), bytes(new)


def assembled(exe, shots, display, sign, old, new):
    server, manifest = release(sign, {"ZelvorApp": APP, "big.dat": new})
    check(b"[Blocks]" in manifest and os.path.exists(os.path.join(server, "update", "big.dat.zelvor-blocks")))
    index_size = os.path.getsize(os.path.join(server, "update", "big.dat.zelvor-blocks"))
    program, logged = run(exe, shots, display, "delta-assembled.png", server, manifest, {"ZelvorApp": APP, "big.dat": old})
    check(program.read("big.dat") == new, "big.dat was not rebuilt")
    check(program.read("big.BAK") == old)
    requests = [r["request"] for r in logged]
    check(requests[0] == "GET /update/big.dat.zelvor-blocks HTTP/1.1" and logged[0]["status"] == 200, logged)
    spans = [r for r in logged[1:]]
    check(spans and all(r["request"] == "GET /update/big.dat HTTP/1.1" and r["status"] == 206 and r["range"]
                         for r in spans), logged)
    sent = sum(r["sent"] for r in logged)
    # The index, and the blocks around the four changes: 8 KiB blocks for a 64 MiB file.
    check(sent < index_size + 4 * 3 * 8192 + 64 * 1024, (sent, index_size, logged))
    print(f"e2e delta: 64 MiB file, 3 changes and a 1,000-byte insertion: nginx sent {sent} bytes "
          f"({sent / len(new):.4%} of the file; index {index_size} bytes) in {len(logged)} requests")
    program.cleanup()
    shutil.rmtree(server)


def without_indexes(exe, shots, display, sign, old, new):
    server, manifest = release(sign, {"ZelvorApp": APP, "big.dat": new})
    os.remove(os.path.join(server, "update", "big.dat.zelvor-blocks"))
    program, logged = run(exe, shots, display, "delta-whole.png", server, manifest, {"ZelvorApp": APP, "big.dat": old})
    check(program.read("big.dat") == new, "big.dat did not arrive")
    check([(r["request"], r["status"], r["range"]) for r in logged] == [
        ("GET /update/big.dat.zelvor-blocks HTTP/1.1", 404, ""), ("GET /update/big.dat HTTP/1.1", 200, "")], logged)
    program.cleanup()
    shutil.rmtree(server)


def cut_in_the_spans(exe, shots, display, sign, old, new):
    server, manifest = release(sign, {"ZelvorApp": APP, "big.dat": new})
    index_size = os.path.getsize(os.path.join(server, "update", "big.dat.zelvor-blocks"))
    # The first connection carries the index and then the changed blocks: cut it 20,000 bytes into them.
    program, logged = run(exe, shots, display, "delta-cut.png", server, manifest, {"ZelvorApp": APP, "big.dat": old},
                          cuts=[index_size + 300 + 20000])
    check(program.read("big.dat") == new, "big.dat was not rebuilt")
    spans = [r for r in logged if r["request"] == "GET /update/big.dat HTTP/1.1"]
    check(len(spans) >= 2 and all(r["status"] == 206 for r in spans), logged)
    first = [tuple(map(int, s.split("-"))) for s in spans[0]["range"][len("bytes="):].split(",")]
    again = [tuple(map(int, s.split("-"))) for s in spans[1]["range"][len("bytes="):].split(",")]
    # The next attempt starts inside a span of the first and asks for nothing already in the copy.
    check(again[0][0] > first[0][0] and any(f <= again[0][0] <= l for f, l in first), (first, again))
    check(again[-1] == first[-1], (first, again))
    print(f"e2e delta: cut {index_size + 20300} bytes into the first connection; asked again for {spans[1]['range']}")
    program.cleanup()
    shutil.rmtree(server)


def main(exe, shots, sign):
    # One X server for every case: each ends its program before the next starts.
    with Display() as display:
        all_current_but_one(exe, shots, display, sign)
        old, new = changed_file()
        assembled(exe, shots, display, sign, old, new)
        without_indexes(exe, shots, display, sign, old, new)
        cut_in_the_spans(exe, shots, display, sign, old, new)
    print("e2e delta: 4 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
