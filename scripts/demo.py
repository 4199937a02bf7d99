#!/usr/bin/env python3
"""The demo: an installed "Zelvor 1.0" in build/demo/program, a "Zelvor 2.0" update served from
loopback, and the updater bringing the one up to the other while you watch (or, without a display,
while Xvfb watches and screenshots are taken)."""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Display, Nginx, ProgramFolder, wait_for  # noqa: E402

APP = """#!/bin/sh
# Zelvor {version}: the demo's stand-in for the product.
cd "$(dirname "$0")"
echo "Zelvor {version} started at $(date)" >> started.log
command -v xmessage >/dev/null && xmessage -timeout 5 "Zelvor {version} is running" &
"""


def populate(demo):
    shutil.rmtree(demo, ignore_errors=True)
    update = os.path.join(demo, "server", "update")
    os.makedirs(os.path.join(update, "data"))
    new = {
        "Zelvor": APP.format(version="2.0").encode(),
        "Assets.dat": os.urandom(6 * 1024 * 1024),
        "data/maps.pak": os.urandom(3 * 1024 * 1024),
        "readme.txt": b"Zelvor 2.0\n\nWhat is new: everything.\n",
    }
    for name, data in new.items():
        with open(os.path.join(update, name), "wb") as f:
            f.write(data)
    return os.path.join(demo, "server"), list(new)


def main(exe, demo):
    server, names = populate(demo)
    program = ProgramFolder(exe, os.path.join(demo, "program"))
    os.makedirs(program.file("data"), exist_ok=True)
    program.write("Zelvor", APP.format(version="1.0"), mode=0o755)
    program.write("Assets.dat", b"Zelvor 1.0 assets\n")
    program.write("data/maps.pak", b"Zelvor 1.0 maps\n")
    program.manifest(names)
    print(f"Program folder: {program.path}")
    print(f"Update served from: {server} on http://127.0.0.1:8787/")

    with Nginx(server, limit_rate="3m"):
        if os.environ.get("DISPLAY"):
            import subprocess
            code = subprocess.call([program.exe], cwd=program.path)
            print(f"The updater ended with exit code {code}.")
        else:
            with Display() as display:
                app = program.start(display)
                window = display.wait_window("Zelvor Update", pid=app.pid)
                time.sleep(1.5)
                running = display.screenshot(window, os.path.join(demo, "screenshot-running.png"))
                box = display.wait_window("Zelvor", timeout=120, pid=app.pid)
                done = display.screenshot(window, os.path.join(demo, "screenshot-completed.png"))
                display.answer(box, "Return")
                code = app.wait(30)
                print(f"The updater ended with exit code {code}.")
                print(f"Screenshot while updating: {running}")
                print(f"Screenshot at completion:  {done}")

    wait_for(lambda: os.path.exists(program.file("started.log")), 10, "the updated program to start")
    with open(program.file("started.log")) as f:
        print(f.read().strip())
    print("Files now in the program folder:")
    for base, _, files in sorted(os.walk(program.path)):
        for name in sorted(files):
            path = os.path.join(base, name)
            print(f"  {os.path.relpath(path, program.path):20} {os.path.getsize(path):>10} bytes")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
