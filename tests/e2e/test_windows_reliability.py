#!/usr/bin/env python3
"""The real Windows program (ZelvorUpdate.exe) under Wine, against nginx on loopback, in the cases
where the Linux program's promises are the hardest to keep, driven through the window probe:

1. Signed: the build with a key (demo-signed/ZelvorUpdate.exe, https://localhost base URL), over https
   with a certificate of the tests' CA, trusted in the prefix's Root store; the manifest written and
   signed by zelvor-sign.exe under Wine (--first named in another case). The update completes; the
   same manifest with one byte of a URL changed stops the run before any request with its message,
   and the folder stays byte for byte as it was.
2. A kill and a rerun, in a program folder whose name is beyond the ANSI code page: killed while the
   large file is on its way, every file holds its previous or its new copy; the next run goes on from
   the bytes the record gives (its digest reading the copy left on disk) and completes.
3. A resumed download: the tests' proxy cuts the connection twice in the middle of a file; every
   attempt after the first asks for the rest only, and the file arrives whole.
4. A delta: a large file changed in two places arrives as its block index and the blocks that
   differ, assembled from its present copy (release made by zelvor-sign.exe).
5. The updater replacing itself: ZelvorUpdate.exe listed in the manifest is renamed aside to
   .ZelvorUpdate.exe.zelvor-old while it runs, the new copy takes its name, and the next run (the new
   copy) removes the aside copy.

Usage: test_windows_reliability.py WINE_RUN ZELVORUPDATE_EXE SIGNED_EXE SIGN_EXE PROBE_EXE MARK_FILE_EXE
       TRUST_CA_EXE SCREENSHOTS

Runs on the caller's X display (the Wine server of the build's prefix is already running on it);
without one it reports itself skipped."""
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, make_update, shown, Nginx, PORT, TestCa, wait_for  # noqa: E402
from proxy import Proxy, cut  # noqa: E402
from test_windows_update import (COMPLETED, MachineLock, WindowManager, WindowsProgram, no_partial_copies,  # noqa: E402
                                 screenshot)

HTTPS_BASE = f"https://localhost:{PORT}/update/"
UPSTREAM = PORT + 1
MIB = 1 << 20
NOT_SIGNED = "Update.ini is not signed correctly: the signature does not match this program's key."


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Tools:
    """The build's programs and the means to run a console one under Wine."""

    def __init__(self, wine_run, exe, signed, sign, probe, mark, trust, shots, suffix):
        self.wine_run, self.exe, self.signed, self.sign, self.probe = wine_run, exe, signed, sign, probe
        self.trust, self.shots, self.suffix = trust, shots, suffix
        with open(mark, "rb") as f:
            self.app = f.read()

    def console(self, program, *args):
        """Runs a console program of the build under Wine; its output goes through files, not pipes
        (a pipe held by a Wine helper would never close). Raises with its output on a failure."""
        with tempfile.TemporaryFile() as out:
            code = subprocess.run([self.wine_run, program, *args], stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=300).returncode
            out.seek(0)
            text = out.read().decode(errors="replace")
        check(code == 0, f"{os.path.basename(program)} {' '.join(args)}: exit code {code}: {text}")
        return text

    def program(self, exe=None, prefix="zelvor-win-program-", path=None):
        return WindowsProgram(self.wine_run, exe or self.exe, self.probe, prefix, path)

    def shot(self, name):
        screenshot(os.path.join(self.shots, f"windows-{name}{self.suffix}.png"))


def complete(program, tools, shot, timeout=180):
    """Starts the updater, waits for its completion box, answers it and waits for its end."""
    program.start()
    # Whichever box comes first: a failure's box ends the case at once, with its text.
    box = wait_for(lambda: program.check_running() or program.probe("box"), timeout, "the completion box")
    check(shown(COMPLETED, "\n".join(box)), f"the box that came: {box}")
    tools.shot(shot)
    wait_for(lambda: program.probe("click", "OK") is not None, 10, "the OK button")
    program.wait_end()


def started_mark(program):
    return wait_for(lambda: os.path.exists(program.file("mark.txt")) and program.read("mark.txt"), 30,
                    "the first file to be started")


def signed(tools, key):
    release = {"ZelvorApp.exe": tools.app, "Zelvor.dat": os.urandom(2 * MIB + 7), "readme.txt": b"new readme\r\n" * 500}
    server = make_update(release)
    ca = TestCa()
    ca_file = ca.file("ca.pem")
    tools.console(tools.trust, windows_path(ca_file))
    programs = []
    try:
        manifest = os.path.join(server, "Update.ini")
        # --first in another case than the file's name: Windows' names are case-blind.
        tools.console(tools.sign, "manifest", "--files", windows_path(os.path.join(server, "update")), "--base",
                      HTTPS_BASE, "--first", "zelvorapp.EXE", "--key", windows_path(key), windows_path(manifest))
        with open(manifest, "rb") as f:
            text = f.read()
        check(text.split(b"[HTTP]\n", 1)[1].startswith(f"ZelvorApp.exe={HTTPS_BASE}ZelvorApp.exe\n".encode()), text)
        old = {"ZelvorApp.exe": b"old app\r\n", "Zelvor.dat": b"old data\r\n"}

        def folder(manifest_text):
            program = tools.program(tools.signed)
            programs.append(program)
            for name, data in old.items():
                program.write(name, data)
            program.write("Update.ini", manifest_text)
            return program

        with MachineLock(), Nginx(server, tls=ca.server("good")) as nginx:
            program = folder(text)
            complete(program, tools, "signed-completed")
            requests = nginx.requests()
            check([r[1] for r in requests] == [f"GET /update/{n} HTTP/1.1" for n in release], requests)
            for name, data in release.items():
                check(program.read(name) == data, f"{name} does not hold the new bytes")
            check(program.read("ZelvorApp.BAK") == old["ZelvorApp.exe"])
            check(started_mark(program).decode() == program.windows_path())

            # One byte of a URL changed after signing: refused before any request, nothing touched.
            tampered = text.replace(b"/update/Zelvor.dat\n", b"/update/Zelvor.daT\n", 1)
            check(tampered != text)
            program = folder(tampered)
            before = program.files()
            logged = len(nginx.requests())
            program.start()
            box = program.wait_box(NOT_SIGNED, 60)
            check(box[0] == "Zelvorupdate", f"the box's caption is {box[0]!r}")
            tools.shot("signed-tampered")
            wait_for(lambda: program.probe("click", "OK") is not None, 10, "the OK button")
            wait_for(lambda: program.probe("box") is None, 10, "the box to close")
            program.check_running()  # the window stays after a failed run
            check(len(nginx.requests()) == logged, nginx.requests()[logged:])
            check(program.files() == before, "the tampered manifest changed the folder")
    finally:
        for program in programs:
            program.cleanup()
        tools.console(tools.trust, "--remove", windows_path(ca_file))
        ca.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def killed_and_rerun(tools):
    new = {"ZelvorApp.exe": tools.app, "big.dat": random.randbytes(40 * MIB), "last.txt": b"new last\r\n"}
    old = {"ZelvorApp.exe": b"old app\r\n", "big.dat": b"old big\r\n", "last.txt": b"old last\r\n"}
    server = make_update(new)
    # A name beyond every ANSI code page: every path the program takes must reach the system as UTF-16.
    program = tools.program(prefix="zelvor-win-\u043f\u0430\u043f\u043a\u0430-\u65e5\u672c-")
    record = program.file(".big.dat.zelvor-resume")
    try:
        for name, data in old.items():
            program.write(name, data)
        program.manifest(list(new), {name: sha256(data) for name, data in new.items()})
        with MachineLock():
            with Nginx(server, locations={"/update/big.dat": "limit_rate 4m;"}):
                program.start()
                # The record follows the copy to disk, every 16 MiB.
                wait_for(lambda: program.check_running() or os.path.exists(record) and
                         "ondisk=0\n" not in program.read(".big.dat.zelvor-resume").decode(), 120,
                         "a record of bytes on disk")
                program.process.send_signal(signal.SIGKILL)
                program.process.wait(30)
            text = program.read(".big.dat.zelvor-resume").decode()
            on_disk = int(text.split("ondisk=")[1].split("\n")[0])
            check(on_disk >= 16 * MIB, text)
            partial = program.read(".big.dat.zelvor-part")
            check(len(partial) >= on_disk and new["big.dat"].startswith(partial[:on_disk]), "the partial copy")
            for name in new:
                check(program.read(name) in (old[name], new[name]), f"{name} holds neither copy after the kill")
            check(program.read("big.dat") == old["big.dat"], "the file in flight lost its previous copy")
            with Nginx(server) as nginx:
                complete(program, tools, "killed-rerun")
                logged = [r for r in nginx.logged() if "big.dat" in r["request"]]
        check(len(logged) == 1 and logged[0]["range"] == f"bytes={on_disk}-" and logged[0]["status"] == 206, logged)
        for name, data in new.items():
            check(program.read(name) == data, f"{name} does not hold the new bytes after the rerun")
        check(started_mark(program).decode() == program.windows_path())
        no_partial_copies(program)
        print(f"e2e windows reliability: killed with {on_disk} bytes on disk; the rerun asked for bytes={on_disk}-",
              flush=True)
    finally:
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def resumed_download(tools):
    data = random.randbytes(12 * MIB)
    server = make_update({"ZelvorApp.exe": tools.app, "big.dat": data})
    program = tools.program()
    try:
        program.write("big.dat", b"old big\r\n")
        program.manifest(["ZelvorApp.exe", "big.dat"], {"ZelvorApp.exe": sha256(tools.app), "big.dat": sha256(data)})
        # The first connection carries the small program, then is cut in big.dat; so is the second.
        with MachineLock(), Nginx(server, port=UPSTREAM) as nginx, \
                Proxy(PORT, UPSTREAM, [cut(len(tools.app) + 3 * MIB), cut(4 * MIB)]):
            complete(program, tools, "resumed")
            logged = [r for r in nginx.logged() if "big.dat" in r["request"]]
        check(program.read("big.dat") == data, "the file arrived whole")
        check([r["status"] for r in logged] == [200, 206, 206], logged)
        starts = [int(r["range"][len("bytes="):-1]) for r in logged[1:]]
        check(logged[0]["range"] == "" and 0 < starts[0] < starts[1] < len(data), logged)
        no_partial_copies(program)
    finally:
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def delta(tools):
    present = random.randbytes(24 * MIB)
    changed = bytearray(present)
    changed[5 * MIB:5 * MIB + 1000] = random.randbytes(1000)
    changed[17 * MIB + 3:17 * MIB + 3] = b"inserted" * 125
    changed = bytes(changed)
    server = make_update({"ZelvorApp.exe": tools.app, "big.dat": changed})
    program = tools.program()
    try:
        manifest = os.path.join(server, "Update.ini")
        tools.console(tools.sign, "manifest", "--files", windows_path(os.path.join(server, "update")), "--base",
                      f"http://127.0.0.1:{PORT}/update/", "--first", "ZelvorApp.exe", windows_path(manifest))
        with open(manifest, "rb") as f:
            text = f.read()
        check(b"[Blocks]\n" in text and os.path.exists(os.path.join(server, "update", "big.dat.zelvor-blocks")), text)
        program.write("big.dat", present)
        program.write("Update.ini", text)
        with MachineLock(), Nginx(server) as nginx:
            complete(program, tools, "delta")
            logged = nginx.logged()
        check(program.read("big.dat") == changed, "the assembled copy")
        check(program.read("big.BAK") == present, "the present copy, kept as the backup")
        big = [r for r in logged if "/update/big.dat " in r["request"]]
        sent = sum(r["sent"] for r in big)
        check(any(r["request"].startswith("GET /update/big.dat.zelvor-blocks ") for r in logged), logged)
        check(big and all(r["status"] == 206 for r in big), big)
        check(sent < len(changed) // 8, f"{sent} bytes of big.dat sent for two changes")
        no_partial_copies(program)
        print(f"e2e windows reliability: a delta of 24 MiB changed in two places: {sent} bytes of it sent", flush=True)
    finally:
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def replaces_itself(tools):
    with open(tools.exe, "rb") as f:
        present = f.read()
    # The new copy: the same program with bytes after its image, which Windows does not load.
    new_self = present + b"\0the new copy of the updater\0" * 37
    files = {"ZelvorApp.exe": tools.app, "ZelvorUpdate.exe": new_self}
    server = make_update(files)
    program = tools.program()
    aside = ".ZelvorUpdate.exe.zelvor-old"
    try:
        program.manifest(list(files), {name: sha256(data) for name, data in files.items()})
        with MachineLock(), Nginx(server) as nginx:
            complete(program, tools, "replaced-itself")
            check([r[1] for r in nginx.requests()] == [f"GET /update/{n} HTTP/1.1" for n in files], nginx.requests())
            check(program.read("ZelvorUpdate.exe") == new_self, "the new copy took the updater's name")
            check(program.read(aside) == present, "the running copy was put aside")
            check(program.read("ZelvorUpdate.BAK") == present, "the previous copy, kept as the backup")
            started_mark(program)
            os.unlink(program.file("mark.txt"))
            # The next run is the new copy: everything is current, and the aside copy goes.
            complete(program, tools, "replaced-itself-next")
            check(len(nginx.requests()) == 2, nginx.requests())
        check(aside not in program.names(), program.names())
        check(program.read("ZelvorUpdate.exe") == new_self)
        no_partial_copies(program)
    finally:
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def main(wine_run, exe, signed_exe, sign, probe, mark, trust, shots):
    if not os.environ.get("DISPLAY"):
        print("e2e windows reliability: needs an X display (xvfb-run, or DISPLAY)")
        return
    os.makedirs(shots, exist_ok=True)
    suffix = "-wm" if os.environ.get("ZELVOR_E2E_WM") else ""
    tools = Tools(wine_run, exe, signed_exe, sign, probe, mark, trust, shots, suffix)
    cases = [
        ("signed", lambda: signed(tools, os.path.join(os.path.dirname(signed_exe), "demo-key.pem"))),
        ("killed and rerun", lambda: killed_and_rerun(tools)),
        ("resumed", lambda: resumed_download(tools)),
        ("delta", lambda: delta(tools)),
        ("replaces itself", lambda: replaces_itself(tools)),
    ]
    only = os.environ.get("ZELVOR_E2E_ONLY")
    with WindowManager():
        for name, case in cases:
            if only and name != only:
                continue
            case()
            print(f"e2e windows reliability: {name}: passed", flush=True)
    print("e2e windows reliability: passed")


if __name__ == "__main__":
    if len(sys.argv) != 9:
        sys.exit(__doc__)
    main(*map(os.path.abspath, sys.argv[1:]))
