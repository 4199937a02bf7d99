#!/usr/bin/env python3
"""The real program built with a key (build/demo-signed/ZelvorUpdate) under Xvfb, against nginx over
https with a certificate from a test CA that the program trusts as one of the system's, with a manifest
signed by zelvor-sign:

1. the update completes over one connection, every file replaced, the first one started;
2. a manifest changed after signing (one byte of a URL) stops the run before any request, with its
   message, the folder untouched;
3. a file changed on the server after signing (longer than signed) stops the run with its signed
   length, the folder untouched;
4. release 42 installed, release 41 offered: refused as a rollback, the folder byte for byte as it was;
   release 43 offered: installed, and the folder's state says 43."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, answer_completion, shown, HTTPS_BASE_URL, Display, Nginx, ProgramFolder, TestCa, wait_for  # noqa: E402

OLD_APP = b"#!/bin/sh\necho 1.0 > \"$(dirname \"$0\")/started.txt\"\n"
NEW_APP = b"#!/bin/sh\necho 2.0 > \"$(dirname \"$0\")/started.txt\"\n"


def window_of(display, app, title, timeout):
    """The window of app with title; fails with what the program said if it does not come."""
    try:
        return display.wait_window(title, timeout=timeout, pid=app.pid)
    except TimeoutError:
        running = app.poll() is None
        if running:
            app.kill()
        raise AssertionError(f'no window "{title}" (program {"running" if running else f"ended, code {app.poll()}"}): '
                             f"{app.communicate(timeout=10)[0].decode(errors='replace')}")


class Release:
    """The new version's files, served from update/, and a program folder with the old version and
    an Update.ini signed for the new one."""

    def __init__(self, exe, sign, key, sequence=None):
        self.server = tempfile.mkdtemp(prefix="zelvor-server-")
        self.update = os.path.join(self.server, "update")
        os.makedirs(os.path.join(self.update, "lib"))
        self.files = {"ZelvorApp": NEW_APP, "Zelvor.dat": os.urandom(2 * 1024 * 1024 + 7),
                      "lib/readme.txt": b"new readme\n" * 500}
        for name, data in self.files.items():
            with open(os.path.join(self.update, name), "wb") as f:
                f.write(data)
        self.program = ProgramFolder(exe)
        self.program.write("ZelvorApp", OLD_APP, mode=0o755)
        self.program.write("Zelvor.dat", b"old data")
        os.makedirs(self.program.file("lib"))
        self.sign, self.key = sign, key
        self.program.manifest(list(self.files), base=HTTPS_BASE_URL)
        self.resign(sequence)

    def resign(self, sequence):
        """Signs the program folder's Update.ini for the files on the server, as release sequence."""
        subprocess.run([self.sign, "sign", "--key", self.key, "--files", self.update, "--base", HTTPS_BASE_URL] +
                       (["--sequence", str(sequence)] if sequence is not None else []) +
                       [self.program.file("Update.ini")], check=True, stderr=subprocess.DEVNULL)

    def cleanup(self):
        self.program.cleanup()
        shutil.rmtree(self.server, ignore_errors=True)


def completes(exe, sign, key, ca, shots, display):
    release = Release(exe, sign, key)
    program = release.program
    with Nginx(release.server, tls=ca.server("good")) as nginx:
        app = program.start(display, ca)
        window = window_of(display, app, "Zelvor Update", 60)
        box = window_of(display, app, "Zelvor", 90)
        answer_completion(display, app, window, box, os.path.join(shots, "signed-completed.png"))
        requests = nginx.requests()
        check([r[1] for r in requests] == [f"GET /update/{n} HTTP/1.1" for n in release.files], requests)
        check(len({r[0] for r in requests}) == 1, f"one connection expected: {requests}")
    for name, data in release.files.items():
        check(program.read(name) == data, f"{name} was not replaced")
    check(program.read("ZelvorApp.BAK") == OLD_APP)
    check(stat.S_IMODE(os.stat(program.file("ZelvorApp")).st_mode) == 0o755)
    started = wait_for(lambda: os.path.exists(program.file("started.txt")) and program.read("started.txt"), 10,
                       "the updated program to start")
    check(started == b"2.0\n", started)
    release.cleanup()


def refused(exe, sign, key, ca, shots, display, what, tamper, message, requests_expected, state=None):
    """state: what the folder's state file holds afterwards, for a sound release refused at a file
    (it is taken before the first file is touched); None: the folder is byte for byte as it was."""
    release = Release(exe, sign, key)
    program = release.program
    tamper(release)
    before = program.files()
    with Nginx(release.server, tls=ca.server("good")) as nginx:
        app = program.start(display, ca)
        window = window_of(display, app, "Zelvor Update", 60)
        box = window_of(display, app, "Zelvorupdate", 60)
        time.sleep(0.5)
        display.screenshot(window, os.path.join(shots, f"signed-{what}.png"))
        text = display.box_text(box)
        check(shown(message, text), f"{what}: {text!r}")
        display.answer(box, "Return")
        time.sleep(0.5)
        check(app.poll() is None, "the window stays after a failed run")
        app.kill()
        app.wait(10)
        check(len(nginx.requests()) == requests_expected, nginx.requests())
    after = program.files()
    if state is not None:
        check(after.pop(".zelvor-update.state", None) == state, f"{what}: the state file")
    check(after == before, f"{what}: the folder changed")
    release.cleanup()


def state_of(program):
    return program.read(".zelvor-update.state")


def rolled_back(exe, sign, key, ca, shots, display):
    """42 installed, 41 refused with the folder unchanged, 43 installed."""
    release = Release(exe, sign, key, sequence=42)
    program = release.program
    with Nginx(release.server, tls=ca.server("good")) as nginx:
        app = program.start(display, ca)
        window = window_of(display, app, "Zelvor Update", 60)
        box = window_of(display, app, "Zelvor", 90)
        answer_completion(display, app, window, box, os.path.join(shots, "signed-release-42.png"))
        check(len(nginx.requests()) == len(release.files), nginx.requests())
    check(state_of(program) == b"ZelvorUpdate state 1\nformat 2\nsequence 42\n", state_of(program))
    # The program it started has written what it writes, so that the folder holds still from here.
    wait_for(lambda: os.path.exists(program.file("started.txt")) and program.read("started.txt"), 10,
             "the updated program to start")

    # Last release's manifest, correctly signed, offered again.
    release.resign(41)
    before = program.files()
    with Nginx(release.server, tls=ca.server("good")) as nginx:
        app = program.start(display, ca)
        window = window_of(display, app, "Zelvor Update", 60)
        box = window_of(display, app, "Zelvorupdate", 60)
        display.screenshot(window, os.path.join(shots, "signed-release-41.png"))
        text = display.box_text(box)
        message = ("Update.ini is not signed correctly: it is older than the update already installed "
                   "(sequence 41, installed 42).")
        check(shown(message, text), f"rollback: {text!r}")
        display.answer(box, "Return")
        check(app.poll() is None, "the window stays after a refused run")
        app.kill()
        app.wait(10)
        check(nginx.requests() == [], nginx.requests())
    check(program.files() == before, "rollback: the folder changed")

    # The next release: a file changed, signed as 43.
    newer = b"new readme, release 43\n" * 300
    with open(os.path.join(release.update, "lib/readme.txt"), "wb") as f:
        f.write(newer)
    release.resign(43)
    with Nginx(release.server, tls=ca.server("good")) as nginx:
        app = program.start(display, ca)
        window = window_of(display, app, "Zelvor Update", 60)
        box = window_of(display, app, "Zelvor", 90)
        answer_completion(display, app, window, box, os.path.join(shots, "signed-release-43.png"))
        check([r[1] for r in nginx.requests()] == ["GET /update/lib/readme.txt HTTP/1.1"], nginx.requests())
    check(program.read("lib/readme.txt") == newer)
    check(state_of(program) == b"ZelvorUpdate state 1\nformat 2\nsequence 43\n", state_of(program))
    release.cleanup()


def tamper_manifest(release):
    path = release.program.file("Update.ini")
    with open(path, "rb") as f:
        text = f.read()
    changed = text.replace(b"/update/Zelvor.dat\r\n", b"/update/Zelvor.daT\r\n", 1)
    check(changed != text)
    with open(path, "wb") as f:
        f.write(changed)


def tamper_file(release):
    with open(os.path.join(release.update, "ZelvorApp"), "ab") as f:
        f.write(b"echo owned\n")


def main(exe, shots, sign, key):
    ca = TestCa()
    try:
        # One X server for every case: each ends its program before the next starts.
        with Display() as display:
            completes(exe, sign, key, ca, shots, display)
            refused(exe, sign, key, ca, shots, display, "tampered-manifest", tamper_manifest,
                    "Update.ini is not signed correctly: the signature does not match this program's key.", 0)
            refused(exe, sign, key, ca, shots, display, "tampered-file", tamper_file,
                    f"Unable to download ZelvorApp: it is longer than the manifest says ({len(NEW_APP)} bytes).", 1,
                    state=b"ZelvorUpdate state 1\nformat 2\nsequence 1\n")
            rolled_back(exe, sign, key, ca, shots, display)
    finally:
        ca.cleanup()
    print("e2e signed: 4 passed, 0 failed")


if __name__ == "__main__":
    main(*sys.argv[1:5])
