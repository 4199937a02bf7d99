#!/usr/bin/env python3
"""The real Windows program (ZelvorUpdate.exe) under Wine against nginx on loopback, driven through
the window probe (a Win32 program of the tests that reads and clicks the program's controls).

1. An update of three files, the first a program: the list shows each file's downloaded size, the
   completion box "Zelvor" is answered with OK, every file holds the new bytes, each previous copy is
   kept as NAME.BAK, nothing partial is left, the first file is started in the program folder and
   the updater ends with exit code 0.
2. A stop: "Close" while the second file comes slowly, "Yes" to the question: the first file stays
   replaced, the file in flight keeps its previous copy, the third is untouched, nothing partial is
   left and nothing is started.

Usage: test_windows_update.py WINE_RUN ZELVORUPDATE_EXE PROBE_EXE MARK_FILE_EXE SCREENSHOTS

Runs on the caller's X display (the Wine server of the build's prefix is already running on it);
without one it reports itself skipped. It takes the machine-wide end-to-end lock while nginx holds
the update port, unless a process it was started by holds that lock already."""
import errno
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, make_update, shown, Nginx, BASE_URL, wait_for  # noqa: E402

LOCK_FILE = "/tmp/zelvor-e2e.lock"
LOCK_WAIT = 900  # seconds: another checkout's whole end-to-end run may hold the lock meanwhile
COMPLETED = "OK, Update Completed!\r\rClick OK Button to run now?"
QUESTION = "File not download Completed, Aborted\uff1f"  # a full-width question mark


def lock_held_by_caller():
    """Whether the machine-wide lock is already held for this process: by one of its ancestors
    (`flock /tmp/zelvor-e2e.lock scripts/test` around the whole run), or through a descriptor it
    inherited. Taking it again would then wait for ever on the run that waits for this test."""
    try:
        inode = os.stat(LOCK_FILE).st_ino
    except FileNotFoundError:
        return False
    for fd in os.listdir("/proc/self/fd"):
        try:
            st = os.stat(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if st.st_ino == inode and st.st_dev == os.stat(LOCK_FILE).st_dev:
            return True
    ancestors = set()
    pid = os.getppid()
    while pid > 1 and pid not in ancestors:
        ancestors.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            # "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
            if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5].rsplit(":", 1)[-1] == str(inode):
                if int(fields[4]) in ancestors:
                    return True
    return False


class MachineLock:
    """The machine-wide lock of the end-to-end tests, which share port 8787 across build folders."""

    def __enter__(self):
        self.file = None
        if lock_held_by_caller():
            return self
        self.file = open(LOCK_FILE, "a")
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            try:
                fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EACCES):
                    raise
            if time.monotonic() > deadline:
                raise TimeoutError(f"{LOCK_FILE} stayed held for {LOCK_WAIT} s")
            time.sleep(0.5)

    def __exit__(self, *exc):
        if self.file:
            self.file.close()


class WindowsProgram:
    """A program folder (a temporary folder, Z:\\tmp\\... to Wine) holding ZelvorUpdate.exe, and the
    means to start it and look at its window."""

    def __init__(self, wine_run, exe, probe, prefix="zelvor-win-program-", path=None):
        self.wine_run, self.probe_exe = wine_run, probe
        if path:
            os.makedirs(path)
            self.path = path
        else:
            self.path = tempfile.mkdtemp(prefix=prefix)
        self.exe = os.path.join(self.path, "ZelvorUpdate.exe")
        shutil.copy2(exe, self.exe)
        self.process = None
        self.log = os.path.join(self.path, "..", os.path.basename(self.path) + ".log")

    def file(self, name):
        return os.path.join(self.path, name)

    def windows_path(self, name=""):
        return "Z:" + os.path.join(self.path, name).rstrip("/").replace("/", "\\")

    def write(self, name, data):
        with open(self.file(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def names(self):
        return sorted(os.listdir(self.path))

    def manifest(self, names, digests=None):
        """An Update.ini for names, in this order; with digests (name: SHA-256), a [SHA256] section."""
        lines = ["[Version]", "Ver=2.0", "[HTTP]"] + [f"File{i}={BASE_URL}{n}" for i, n in enumerate(names)]
        if digests:
            lines += ["[SHA256]"] + [f"File{i}={digests[n]}" for i, n in enumerate(names)]
        self.write("Update.ini", ("\r\n".join(lines) + "\r\n").encode())

    def files(self):
        """Every file below the folder (hidden ones too), by relative name, with its bytes."""
        result = {}
        for folder, _, names in os.walk(self.path):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    result[os.path.relpath(os.path.join(folder, name), self.path)] = f.read()
        return result

    def start(self):
        # Its output goes to a file, not a pipe: a pipe held by a Wine helper would never close.
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen([self.wine_run, self.exe], cwd=self.path, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def probe(self, *args):
        """The probe's lines, or None while what it looks for is not there (yet)."""
        # Files again, not pipes (see start).
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run([self.wine_run, self.probe_exe, *args], stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=err, timeout=60).returncode
            out.seek(0)
            err.seek(0)
            if code == 2:
                raise RuntimeError(f"probe {args}: {err.read().decode(errors='replace')}")
            return out.read().decode("utf-8").splitlines() if code == 0 else None

    def wait_box(self, message, timeout):
        """The open box (caption, text lines..., buttons) once its text shows message."""
        def box():
            self.check_running()
            lines = self.probe("box")
            return lines if lines and shown(message, "\n".join(lines)) else None
        return wait_for(box, timeout, f'a box that reads "{message}"')

    def check_running(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the updater ended early with exit code {self.process.returncode}: {self.output()}")

    def wait_end(self, timeout=30):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the updater did not end after its box was answered")
        check(code == 0, f"exit code {code}: {self.output()}")

    def cleanup(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.path, ignore_errors=True)
        if os.path.exists(self.log):
            os.unlink(self.log)


def window_manager():
    """The name of the window manager that manages the display now (EWMH), or None. The root
    window's mark outlives a manager that has ended: only a mark whose window is still there counts."""
    root = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout
    if "window id" not in root:
        return None
    result = subprocess.run(["xprop", "-id", root.split()[-1], "_NET_WM_NAME"], capture_output=True, text=True)
    if result.returncode != 0 or "=" not in result.stdout:
        return None
    return result.stdout.split("=", 1)[1].strip().strip('"')


class WindowManager:
    """With ZELVOR_E2E_WM=openbox, openbox on the display while the cases run, as on a person's
    desktop (unless a window manager manages the display already: the cases then run under that
    one); otherwise the bare display."""

    def __enter__(self):
        self.process = None
        wanted = os.environ.get("ZELVOR_E2E_WM", "")
        if not wanted:
            return self
        if wanted != "openbox":
            raise RuntimeError(f"unknown window manager {wanted!r}")
        running = window_manager()
        if running:
            print(f"e2e windows update: under the display's own window manager, {running}")
            return self
        self.process = subprocess.Popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def managed():
            if self.process.poll() is not None:
                raise RuntimeError("openbox ended at once")
            return window_manager() == "Openbox"
        wait_for(managed, 10, "openbox to manage the screen")
        return self

    def __exit__(self, *exc):
        if self.process:
            self.process.terminate()
            self.process.wait()


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


# The folder's record of the signed releases it took stays by design; every other name of the
# updater's own (partial copies, records, aside copies, the lock) is a leftover.
RELEASE_STATE = ".zelvor-update.state"


def no_partial_copies(program):
    leftovers = [n for n in program.names() if ".zelvor-" in n and os.path.basename(n) != RELEASE_STATE]
    check(not leftovers, f"partial copies left: {leftovers}")


def update_three_files(wine_run, exe, probe, mark_exe, shots, suffix):
    with open(mark_exe, "rb") as f:
        app = f.read()
    new = {"ZelvorApp.exe": app, "Zelvor.dat": os.urandom(300 * 1024 + 17), "readme.txt": b"new readme\r\n" * 2000}
    old = {"ZelvorApp.exe": b"old app\r\n", "Zelvor.dat": b"old data\r\n"}
    server = make_update(new)
    program = WindowsProgram(wine_run, exe, probe)
    try:
        for name, data in old.items():
            program.write(name, data)
        program.manifest(list(new))
        with MachineLock(), Nginx(server) as nginx:
            program.start()
            box = program.wait_box(COMPLETED, 120)
            # What the window shows while the box is up: every row with its file's size in KB, the
            # whole gauge full.
            rows = program.probe("list", "FileListView")
            check(rows == [f"{name}\t{len(data) // 1024} KB" for name, data in new.items()], rows)
            gauge = program.probe("text", "PB_Whole")
            check(gauge and gauge[0] == "100%", gauge)
            check(box[0] == "Zelvor", f"the box's caption is {box[0]!r}")
            check(box[-1].replace("&", "") == "OK", box)
            screenshot(os.path.join(shots, f"windows-update-completed{suffix}.png"))
            wait_for(lambda: program.probe("click", "OK") is not None, 10, "the OK button")
            program.wait_end()
            requests = nginx.requests()
            check([r[1] for r in requests] == [f"GET /update/{n} HTTP/1.1" for n in new], requests)
            check(all(r[2] == 200 for r in requests), requests)
        for name, data in new.items():
            check(program.read(name) == data, f"{name} does not hold the new bytes")
        check(program.read("ZelvorApp.BAK") == old["ZelvorApp.exe"])
        check(program.read("Zelvor.BAK") == old["Zelvor.dat"])
        # The first file, started in the program folder, writes that folder into mark.txt.
        mark = wait_for(lambda: os.path.exists(program.file("mark.txt")) and program.read("mark.txt"), 30,
                        "the first file to be started")
        check(mark.decode() == program.windows_path(), f"mark.txt holds {mark!r}")
        no_partial_copies(program)
        names = sorted(["Update.ini", "ZelvorUpdate.exe", "mark.txt", "readme.txt", "ZelvorApp.exe",
                        "ZelvorApp.BAK", "Zelvor.dat", "Zelvor.BAK"])
        check(program.names() == names, program.names())
    finally:
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def stop_during_second_file(wine_run, exe, probe, mark_exe, shots, suffix):
    with open(mark_exe, "rb") as f:
        app = f.read()
    new = {"ZelvorApp.exe": app, "two.dat": os.urandom(8 * 1024 * 1024), "three.dat": b"new three\r\n"}
    old = {name: f"old {name}\r\n".encode() for name in new}
    server = make_update(new)
    program = WindowsProgram(wine_run, exe, probe)
    part = program.file(".two.dat.zelvor-part")
    try:
        for name, data in old.items():
            program.write(name, data)
        program.manifest(list(new))
        # Only the second file comes slowly (8 MB at 256 KB/s), so that it is surely in flight.
        with MachineLock(), Nginx(server, locations={"/update/two.dat": "limit_rate 256k;"}) as nginx:
            program.start()
            wait_for(lambda: program.check_running() or os.path.exists(part) and os.path.getsize(part) > 100_000,
                     60, "the second file to be on its way")
            check(program.probe("click", "Btn_Cancel") is not None, "the Close button was not found")
            box = program.wait_box(QUESTION, 30)
            check(box[0] == "Zelvor", f"the box's caption is {box[0]!r}")
            check([b.replace("&", "") for b in box[-2:]] == ["Yes", "No"], box)
            screenshot(os.path.join(shots, f"windows-stop-question{suffix}.png"))
            wait_for(lambda: program.probe("click", "Yes") is not None, 10, "the Yes button")
            program.wait_end()
            check([r[1] for r in nginx.requests()] == [f"GET /update/{n} HTTP/1.1" for n in ["ZelvorApp.exe", "two.dat"]],
                  nginx.requests())
        check(program.read("ZelvorApp.exe") == new["ZelvorApp.exe"], "the file before the stop was not replaced")
        check(program.read("ZelvorApp.BAK") == old["ZelvorApp.exe"])
        check(program.read("two.dat") == old["two.dat"], "the stopped file lost its previous copy")
        check(program.read("three.dat") == old["three.dat"])
        no_partial_copies(program)
        names = sorted(["Update.ini", "ZelvorUpdate.exe", "ZelvorApp.exe", "ZelvorApp.BAK", "two.dat", "three.dat"])
        check(program.names() == names, f"{program.names()} (mark.txt: the program was started after a stop)")
    finally:
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def main(wine_run, exe, probe, mark_exe, shots):
    if not os.environ.get("DISPLAY"):
        print("e2e windows update: needs an X display (xvfb-run, or DISPLAY)")
        return
    os.makedirs(shots, exist_ok=True)
    suffix = "-wm" if os.environ.get("ZELVOR_E2E_WM") else ""
    with WindowManager():
        update_three_files(wine_run, exe, probe, mark_exe, shots, suffix)
        stop_during_second_file(wine_run, exe, probe, mark_exe, shots, suffix)
    print("e2e windows update: 2 passed, 0 failed")


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    main(*map(os.path.abspath, sys.argv[1:]))
