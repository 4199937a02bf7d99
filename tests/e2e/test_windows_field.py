#!/usr/bin/env python3
"""The real Windows program (ZelvorUpdate.exe) under Wine against nginx on loopback, in the cases a
program folder meets on users' machines, its window read and answered through the window probe:

1. A program folder the user cannot write (a tmpfs mounted read-only over it): the box offers
   administrator rights; on "Yes" (the folder writable again, as the rights would make it) a second
   copy of the program, started with the folder as its argument, does the update with its own
   window; the first waits for it and, once that one's completion box is answered, starts the first
   file itself and ends with exit code 0.
2. A file of a program folder the user may write, in a folder of its own (sub/) whose access list lets
   nobody add files there (Read & Execute, set by zelvor_set_rights.exe; Wine keeps it as the Unix
   permissions r-x, which it also judges by): the same box, naming that file, before anything is
   fetched; on "Yes" the second copy completes the update and the first starts the program.
3. A file held open by another program (zelvor_holder.exe, sharing neither writing nor deletion):
   after the retries the Retry/Cancel box names it; Retry once the holder let go completes the update.
4. The same, answered with Cancel: the update stops as a stop does, every file keeps its previous
   copy, nothing partial is left, nothing is started, the program ends.

The held cases use build-windows/short-held/ZelvorUpdate.exe, whose waits before a held file is tried
again are 10 ms, not the release's 250.

Usage: test_windows_field.py WINE_RUN ZELVORUPDATE_EXE SHORT_HELD_EXE PROBE_EXE MARK_FILE_EXE HOLDER_EXE
       SET_RIGHTS_EXE SCREENSHOTS

Runs on the caller's X display; without one it reports itself skipped. Case 1 needs root (it
mounts the tmpfs) and is reported skipped without."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, make_update, Nginx, wait_for  # noqa: E402
from test_windows_update import (COMPLETED, MachineLock, WindowManager, WindowsProgram,  # noqa: E402
                                 no_partial_copies, screenshot)

ASK_RIGHTS = "cannot be written with your rights.\r\rUpdate it with administrator rights?"
# Access lists for everyone: the whole of it; Read & Execute.
FULL, READ_ONLY = "D:P(A;OICI;0x1F01FF;;;WD)", "D:P(A;;0x1200A9;;;WD)"
# Whom the box names is the Restart Manager's to say (Wine's names nobody: "by another program").
HELD_TAIL = "then choose Retry; Cancel stops the update."


class ReadOnlyDisk:
    """A small tmpfs over a folder, which can be made read-only and writable again."""

    def __init__(self, path):
        self.path = path
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128m", "tmpfs", path], capture_output=True, text=True)
        self.mounted = result.returncode == 0
        self.reason = result.stderr.strip()

    def read_only(self, yes):
        subprocess.run(["mount", "-o", "remount," + ("ro" if yes else "rw"), self.path], check=True)

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.path], check=False)


def elevated_command_lines():
    """The command lines of the Wine processes started with the elevated argument."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "--elevated" in line and "ZelvorUpdate.exe" in line:
            found.append(line.strip())
    return found


def yes_hands_over(program, nginx, new):
    """Yes on the box asking for rights: a second copy, given this folder, updates it and shows its
    completion box while the first still waits for it (wait_box checks that the first runs); the
    second has started nothing, and fetched each new file once."""
    wait_for(lambda: program.probe("click", "Yes") is not None, 10, "the Yes button")
    program.wait_box(COMPLETED, 120)
    lines = elevated_command_lines()
    check(len(lines) == 1 and lines[0].endswith(f'--elevated {program.windows_path()}'), lines)
    check(not os.path.exists(program.file("mark.txt")), "the copy with the rights started the program")
    wait_for(lambda: program.probe("click", "OK") is not None, 10, "the OK button")
    program.wait_end()
    check([r[1] for r in nginx.requests()] == [f"GET /update/{n} HTTP/1.1" for n in new], nginx.requests())


def the_first_starts_the_program(program, new, backup, before):
    """After the hand-over: the new files in place, the backup holding what was there, the first copy
    (not the second) starting the first file, and nothing left of the second or of partial copies."""
    for name, data in new.items():
        check(program.read(name) == data, f"{name} does not hold the new bytes")
    check(program.read(backup) == before, f"{backup} does not hold the previous copy")
    mark = wait_for(lambda: os.path.exists(program.file("mark.txt")) and program.read("mark.txt"), 30,
                    "the first file to be started")
    check(mark.decode() == program.windows_path(), f"mark.txt holds {mark!r}")
    check(elevated_command_lines() == [], "the second copy is gone")
    no_partial_copies(program)


def hand_over_for_a_folder_the_user_cannot_write(wine_run, exe, probe, mark_exe, shots, suffix):
    with open(mark_exe, "rb") as f:
        app = f.read()
    new = {"ZelvorApp.exe": app, "Zelvor.dat": os.urandom(64 * 1024 + 5)}
    old = {"ZelvorApp.exe": b"old app\r\n", "Zelvor.dat": b"old data\r\n"}
    server = make_update(new)
    program = WindowsProgram(wine_run, exe, probe)
    disk = ReadOnlyDisk(program.path)
    if not disk.mounted:
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)
        print(f"e2e windows field: the read-only folder skipped (a tmpfs needs root: {disk.reason})")
        return False
    try:
        shutil.copy2(exe, program.exe)  # the tmpfs hides what the folder held
        for name, data in old.items():
            program.write(name, data)
        program.manifest(list(new))
        disk.read_only(True)
        with MachineLock(), Nginx(server) as nginx:
            program.start()
            box = program.wait_box(ASK_RIGHTS, 60)
            check(box[0] == "Zelvor", f"the box's caption is {box[0]!r}")
            check(any(f'"{program.windows_path()}"' in line for line in box), box)
            check([b.replace("&", "") for b in box[-2:]] == ["Yes", "No"], box)
            check(nginx.requests() == [], "nothing is fetched before the answer")
            screenshot(os.path.join(shots, f"windows-ask-rights{suffix}.png"))
            disk.read_only(False)  # what administrator rights would give
            yes_hands_over(program, nginx, new)
        the_first_starts_the_program(program, new, "ZelvorApp.BAK", old["ZelvorApp.exe"])
    finally:
        program.cleanup()
        disk.unmount()
        shutil.rmtree(program.path, ignore_errors=True)
        shutil.rmtree(server, ignore_errors=True)
    return True


def set_rights(wine_run, set_rights_exe, path, sddl):
    """Its output through a file, not a pipe (a pipe held by a Wine helper would never close)."""
    with tempfile.TemporaryFile() as out:
        code = subprocess.run([wine_run, set_rights_exe, path, sddl], stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=120).returncode
        out.seek(0)
        check(code == 0, f"zelvor_set_rights {path} {sddl}: exit code {code}: {out.read().decode(errors='replace')}")


def hand_over_for_a_file_the_user_cannot_write(wine_run, exe, probe, mark_exe, set_rights_exe, shots, suffix):
    with open(mark_exe, "rb") as f:
        app = f.read()
    new = {"ZelvorApp.exe": app, "sub/Zelvor.dat": os.urandom(64 * 1024 + 5), "readme.txt": b"new readme\r\n"}
    old = {"ZelvorApp.exe": b"old app\r\n", "sub/Zelvor.dat": b"old data\r\n", "readme.txt": b"old readme\r\n"}
    server = make_update(new)
    program = WindowsProgram(wine_run, exe, probe)
    try:
        os.mkdir(program.file("sub"))
        for name, data in old.items():
            program.write(name, data)
        program.manifest(list(new))
        set_rights(wine_run, set_rights_exe, program.windows_path("sub"), READ_ONLY)
        with MachineLock(), Nginx(server) as nginx:
            program.start()
            box = program.wait_box(ASK_RIGHTS, 60)
            check(box[0] == "Zelvor", f"the box's caption is {box[0]!r}")
            check(any(f'The file "sub/Zelvor.dat" of the program folder "{program.windows_path()}"' in line
                      for line in box), box)
            check([b.replace("&", "") for b in box[-2:]] == ["Yes", "No"], box)
            check(nginx.requests() == [], "nothing is fetched before the answer")
            check(program.read("ZelvorApp.exe") == old["ZelvorApp.exe"], "a file before it was replaced")
            screenshot(os.path.join(shots, f"windows-ask-rights-file{suffix}.png"))
            set_rights(wine_run, set_rights_exe, program.windows_path("sub"), FULL)  # what the rights would allow
            yes_hands_over(program, nginx, new)
        the_first_starts_the_program(program, new, "sub/Zelvor.BAK", old["sub/Zelvor.dat"])
    finally:
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)


class HeldFile:
    """zelvor_holder.exe holding a file of the program folder open until released."""

    def __init__(self, wine_run, holder_exe, program, name):
        self.folder = tempfile.mkdtemp(prefix="zelvor-holder-")
        self.ready, self.release_mark = os.path.join(self.folder, "ready"), os.path.join(self.folder, "release")
        to_wine = lambda path: "Z:" + path.replace("/", "\\")  # noqa: E731
        self.log = open(os.path.join(self.folder, "log"), "wb")
        self.process = subprocess.Popen([wine_run, holder_exe, program.windows_path(name), to_wine(self.ready),
                                         to_wine(self.release_mark)], stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists(self.ready) or self.process.poll() is not None, 60, "the holder")
        check(os.path.exists(self.ready), f"the holder ended with {self.process.returncode}")

    def release(self):
        if self.process.poll() is None:
            open(self.release_mark, "wb").close()
            self.process.wait(60)
        check(self.process.returncode == 0, f"the holder ended with {self.process.returncode}")

    def cleanup(self):
        if self.process.poll() is None:
            open(self.release_mark, "wb").close()
            self.process.wait(60)
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def held_file(wine_run, exe, probe, mark_exe, holder_exe, shots, suffix, answer):
    with open(mark_exe, "rb") as f:
        app = f.read()
    new = {"ZelvorApp.exe": app, "Zelvor.dat": b"new data\r\n" * 100, "after.txt": b"new after\r\n"}
    old = {name: f"old {name}\r\n".encode() for name in new}
    server = make_update(new)
    program = WindowsProgram(wine_run, exe, probe)
    holder = None
    try:
        for name, data in old.items():
            program.write(name, data)
        program.manifest(list(new))
        holder = HeldFile(wine_run, holder_exe, program, "Zelvor.dat")
        with MachineLock(), Nginx(server):
            program.start()
            box = program.wait_box('"Zelvor.dat" is in use by ', 120)
            check(box[0] == "Zelvor", f"the box's caption is {box[0]!r}")
            check(HELD_TAIL in " ".join(box), box)
            check([b.replace("&", "") for b in box[-2:]] == ["Retry", "Cancel"], box)
            check(program.read("Zelvor.dat") == old["Zelvor.dat"], "replaced while held")
            check(program.read("ZelvorApp.exe") == new["ZelvorApp.exe"], "the file before it was not replaced")
            screenshot(os.path.join(shots, f"windows-held-{answer.lower()}{suffix}.png"))
            if answer == "Retry":
                holder.release()
            wait_for(lambda: program.probe("click", answer) is not None, 10, f"the {answer} button")
            if answer == "Retry":
                program.wait_box(COMPLETED, 60)
                wait_for(lambda: program.probe("click", "OK") is not None, 10, "the OK button")
            program.wait_end()
        if answer == "Retry":
            for name, data in new.items():
                check(program.read(name) == data, f"{name} does not hold the new bytes")
            check(program.read("Zelvor.BAK") == old["Zelvor.dat"])
            wait_for(lambda: os.path.exists(program.file("mark.txt")), 30, "the first file to be started")
        else:
            holder.release()
            check(program.read("Zelvor.dat") == old["Zelvor.dat"], "the held file lost its previous copy")
            check(program.read("after.txt") == old["after.txt"], "a file after the held one was replaced")
            check(not os.path.exists(program.file("mark.txt")), "the program was started after Cancel")
        no_partial_copies(program)
    finally:
        if holder:
            holder.cleanup()
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def main(wine_run, exe, short_held_exe, probe, mark_exe, holder_exe, set_rights_exe, shots):
    if not os.environ.get("DISPLAY"):
        print("e2e windows field: needs an X display (xvfb-run, or DISPLAY)")
        return
    os.makedirs(shots, exist_ok=True)
    suffix = "-wm" if os.environ.get("ZELVOR_E2E_WM") else ""
    passed = 0
    with WindowManager():
        passed += hand_over_for_a_folder_the_user_cannot_write(wine_run, exe, probe, mark_exe, shots, suffix)
        hand_over_for_a_file_the_user_cannot_write(wine_run, exe, probe, mark_exe, set_rights_exe, shots, suffix)
        passed += 1
        held_file(wine_run, short_held_exe, probe, mark_exe, holder_exe, shots, suffix, "Retry")
        held_file(wine_run, short_held_exe, probe, mark_exe, holder_exe, shots, suffix, "Cancel")
        passed += 2
    print(f"e2e windows field: {passed} passed, 0 failed")


if __name__ == "__main__":
    if len(sys.argv) != 9:
        sys.exit(__doc__)
    main(*map(os.path.abspath, sys.argv[1:]))
