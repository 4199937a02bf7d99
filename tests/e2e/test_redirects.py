#!/usr/bin/env python3
"""The program built to follow redirects, against nginx answering `return 302`:

1. A file sent to another port, and from there to where it is stored: it arrives under the name of
   its manifest URL, checked against its digest; the file beside it, served where it is named,
   arrives too. The program as built by default fails the same file with the redirect's status.
2. Redirects that lead round in a loop between the two ports: a box names the file and the loop, and
   the file keeps its present copy."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, make_update, sha256, shown, BASE_URL, PORT, Display, Nginx, ProgramFolder  # noqa: E402

OTHER = PORT + 1


def box_text(display, box):
    time.sleep(0.3)  # painted
    return display.box_text(box)


def through_two_redirects(exe, default_exe, display):
    stored = os.urandom(300_000)
    beside = b"served where it is named\n"
    # The update folder holds only the file that is not moved; the other is stored on the second server.
    server = make_update({"beside.dat": beside})
    other = make_update({})
    os.makedirs(os.path.join(other, "store"))
    with open(os.path.join(other, "store", "app-1.2.dat"), "wb") as f:
        f.write(stored)
    digests = [sha256(os.path.join(other, "store", "app-1.2.dat")), sha256(os.path.join(server, "update", "beside.dat"))]
    moved = {"/update/app.dat": f"return 302 http://127.0.0.1:{OTHER}/cdn/app.dat;"}
    program = ProgramFolder(exe)
    program.old_copies(["app.dat", "beside.dat"])
    program.manifest(["app.dat", "beside.dat"], digests=digests)
    with Nginx(server, locations=moved) as first, \
            Nginx(other, port=OTHER, locations={"/cdn/app.dat": "absolute_redirect off; return 301 /store/app-1.2.dat;"}) as second:
        app = program.start(display)
        box = display.wait_window("Zelvor", timeout=60, pid=app.pid)
        text = box_text(display, box)
        check(shown("OK, Update Completed!", text), text)
        display.answer(box, "Return")
        check(app.wait(20) == 0)
        check([(r["request"], r["status"]) for r in first.logged()] ==
              [("GET /update/app.dat HTTP/1.1", 302), ("GET /update/beside.dat HTTP/1.1", 200)], first.logged())
        check([(r["request"], r["status"]) for r in second.logged()] ==
              [("GET /cdn/app.dat HTTP/1.1", 301), ("GET /store/app-1.2.dat HTTP/1.1", 200)], second.logged())
    check(program.read("app.dat") == stored, "the stored file, under its manifest name")
    check(program.read("beside.dat") == beside)
    check(sorted(os.listdir(program.path)) == ["Update.ini", "ZelvorUpdate", "app.BAK", "app.dat", "beside.BAK", "beside.dat"],
          os.listdir(program.path))
    program.cleanup()

    # The default build takes no redirect: the file fails with the status, its present copy stays.
    program = ProgramFolder(default_exe)
    program.old_copies(["app.dat"])
    with Nginx(server, locations=moved):
        app = program.start(display)
        box = display.wait_window("Zelvorupdate", timeout=60, pid=app.pid)
        text = box_text(display, box)
        check(shown("Unable to download app.dat: 302 Moved Temporarily.", text), text)
        display.answer(box, "Return")
        app.kill()
        app.wait(10)
    check(program.read("app.dat") == b"old app.dat\n")
    program.cleanup()
    print("e2e redirects: through two redirects to another port and the stored file: installed as app.dat", flush=True)


def a_loop(exe, display):
    server = make_update({})
    program = ProgramFolder(exe)
    program.old_copies(["loop.dat"])
    back = f"return 307 {BASE_URL}loop.dat;"
    with Nginx(server, locations={"/update/loop.dat": f"return 302 http://127.0.0.1:{OTHER}/cdn/loop.dat;"}) as first, \
            Nginx(server, port=OTHER, locations={"/cdn/loop.dat": back}) as second:
        app = program.start(display)
        box = display.wait_window("Zelvorupdate", timeout=60, pid=app.pid)
        text = box_text(display, box)
        check(shown("Unable to download loop.dat: the redirects go round in a loop, back to", text), text)
        display.answer(box, "Return")
        app.kill()
        app.wait(10)
        # Each URL asked for once: the loop is seen before the request that would close it.
        check([r["status"] for r in first.logged()] == [302], first.logged())
        check([r["status"] for r in second.logged()] == [307], second.logged())
    check(program.read("loop.dat") == b"old loop.dat\n")
    check(sorted(os.listdir(program.path)) == ["Update.ini", "ZelvorUpdate", "loop.dat"], os.listdir(program.path))
    program.cleanup()
    print("e2e redirects: a loop between two ports: the box, the present copy kept", flush=True)


def main(exe, shots, default_exe):
    with Display() as display:
        through_two_redirects(exe, default_exe, display)
        a_loop(exe, display)
    print("e2e redirects: 2 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
