#!/usr/bin/env python3
"""The real program under Xvfb against nginx: the window appears centred with its rows, the run
starts by itself, three files are replaced over one connection, the previous copies stay as
backups, the completion box is answered, and the first file - a program - is started."""
import os
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, Display, Nginx, ProgramFolder, wait_for  # noqa: E402

OLD_APP = b"#!/bin/sh\necho 1.0 > \"$(dirname \"$0\")/started.txt\"\n"
NEW_APP = b"#!/bin/sh\necho 2.0 > \"$(dirname \"$0\")/started.txt\"\n"


def main(exe, shots):
    server = tempfile.mkdtemp(prefix="zelvor-server-")
    update = os.path.join(server, "update")
    os.makedirs(os.path.join(update, "lib"))
    new_data = os.urandom(3 * 1024 * 1024 + 123)
    files = {"ZelvorApp": NEW_APP, "Zelvor.dat": new_data, "lib/readme.txt": b"new readme\n" * 1000}
    for name, data in files.items():
        with open(os.path.join(update, name), "wb") as f:
            f.write(data)

    program = ProgramFolder(exe)
    program.write("ZelvorApp", OLD_APP, mode=0o755)
    program.write("Zelvor.dat", b"old data")
    os.makedirs(program.file("lib"))
    program.manifest(list(files))

    with Nginx(server, limit_rate="2m") as nginx, Display() as display:
        app = program.start(display)
        window = display.wait_window("Zelvor Update", pid=app.pid)
        x, y, width, height = display.geometry(window)
        check((width, height) == (426, 246), (width, height))
        if display.wm:
            # The window manager puts its frame where the program asked: the client area sits
            # within the frame's few pixels of the centre.
            check(abs(x - (1280 - 426) // 2) <= 30 and abs(y - (1024 - 246) // 2) <= 30, (x, y))
        else:
            check((x, y) == ((1280 - 426) // 2, (1024 - 246) // 2), (x, y))
        # The run starts by itself: the big file is on its way while the window is up.
        wait_for(lambda: len(nginx.requests()) >= 2, 20, "the run to reach the second file")
        display.screenshot(window, os.path.join(shots, "update-running.png"))

        box = display.wait_window("Zelvor", timeout=60, pid=app.pid)
        time.sleep(0.5)  # let the box paint before the picture
        display.screenshot(window, os.path.join(shots, "update-completed.png"))
        display.answer(box, "Return")
        code = app.wait(20)
        output = app.stdout.read().decode(errors="replace")
        check(code == 0, f"exit code {code}: {output}")

        requests = nginx.requests()
        check([r[1] for r in requests] == [f"GET /update/{n} HTTP/1.1" for n in files], requests)
        check(all(r[2] == 200 for r in requests), requests)
        check(len({r[0] for r in requests}) == 1, f"one connection expected: {requests}")

    for name, data in files.items():
        check(program.read(name) == data, f"{name} was not replaced")
    check(program.read("ZelvorApp.BAK") == OLD_APP)
    check(program.read("Zelvor.BAK") == b"old data")
    check(not os.path.exists(program.file("lib/readme.BAK")), "a new file has no backup")
    check(stat.S_IMODE(os.stat(program.file("ZelvorApp")).st_mode) == 0o755)
    leftovers = [n for n in os.listdir(program.path) + os.listdir(program.file("lib")) if n.endswith(".zelvor-part")]
    check(not leftovers, leftovers)
    started = wait_for(lambda: os.path.exists(program.file("started.txt")) and program.read("started.txt"), 10,
                       "the updated program to start")
    check(started == b"2.0\n", started)
    program.cleanup()
    print("e2e update: 1 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir())
