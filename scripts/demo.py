#!/usr/bin/env python3
"""The demo: an installed "Zelvor 1.0" in build/demo/program, a "Zelvor 2.0" update served over
https from loopback with an Update.ini signed by zelvor-sign, and the updater - built with the demo
key - bringing the one up to the other while you watch (or, without a display, while Xvfb watches and
screenshots are taken).

The server's certificate comes from a CA made for the demo; the updater trusts only the system's CAs,
so it runs in a mount namespace of its own in which the system's certificate folder also holds the
demo CA (see harness.TestCa). Nothing on the machine itself changes."""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import HTTPS_BASE_URL, Display, Nginx, ProgramFolder, TestCa, wait_for  # noqa: E402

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


def main(exe, demo, sign, key):
    server, names = populate(demo)
    program = ProgramFolder(exe, os.path.join(demo, "program"))
    os.makedirs(program.file("data"), exist_ok=True)
    program.write("Zelvor", APP.format(version="1.0"), mode=0o755)
    program.write("Assets.dat", b"Zelvor 1.0 assets\n")
    program.write("data/maps.pak", b"Zelvor 1.0 maps\n")
    program.manifest(names, base=HTTPS_BASE_URL)
    subprocess.run([sign, "sign", "--key", key, "--files", os.path.join(server, "update"), "--base", HTTPS_BASE_URL,
                    program.file("Update.ini")], check=True)
    print(f"Program folder: {program.path}")
    print(f"Update served from: {server} on https://127.0.0.1:8787/")
    print("Update.ini, signed with the demo key:")
    with open(program.file("Update.ini")) as f:
        print("  " + f.read().strip().replace("\n", "\n  "))

    ca = TestCa()
    with Nginx(server, limit_rate="3m", tls=ca.server("good")):
        if os.environ.get("DISPLAY"):
            code = subprocess.call(ca.trusting([program.exe]), cwd=program.path)
            print(f"The updater ended with exit code {code}.")
        else:
            # Under a window manager, as on a desktop.
            with Display(wm="openbox") as display:
                app = program.start(display, ca)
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
    ca.cleanup()

    wait_for(lambda: os.path.exists(program.file("started.log")), 10, "the updated program to start")
    with open(program.file("started.log")) as f:
        print(f.read().strip())
    print("Files now in the program folder:")
    for base, _, files in sorted(os.walk(program.path)):
        for name in sorted(files):
            path = os.path.join(base, name)
            print(f"  {os.path.relpath(path, program.path):20} {os.path.getsize(path):>10} bytes")


def main_windows(build, demo):
    """The same with the Windows program under Wine: its window read and its completion box answered
    through the window probe of the Windows tests where there is no display of the caller's."""
    from test_windows_reliability import HTTPS_BASE, Tools, complete, started_mark, windows_path
    from test_windows_update import WindowManager
    if not os.environ.get("DISPLAY"):
        # Wine's windows need an X server: one of Xvfb's own, with this script again inside it.
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable,
                               os.path.abspath(__file__), "--windows-unattended", build, demo])
    unattended = sys.argv[1] == "--windows-unattended"
    tests = os.path.join(build, "tests", "win32")
    tools = Tools(os.path.join(build, "wine-run"), os.path.join(build, "ZelvorUpdate.exe"),
                  os.path.join(build, "demo-signed", "ZelvorUpdate.exe"), os.path.join(build, "zelvor-sign.exe"),
                  os.path.join(tests, "zelvor_window_probe.exe"), os.path.join(tests, "zelvor_mark_file.exe"),
                  os.path.join(tests, "zelvor_trust_ca.exe"), demo, "")
    shutil.rmtree(demo, ignore_errors=True)
    update = os.path.join(demo, "server", "update")
    os.makedirs(os.path.join(update, "data"))
    # The demo's stand-in for the product: a small program that notes the folder it was started in.
    new = {"Zelvor.exe": tools.app, "Assets.dat": os.urandom(6 * 1024 * 1024),
           "data/maps.pak": os.urandom(3 * 1024 * 1024), "readme.txt": b"Zelvor 2.0\r\n\r\nWhat is new: everything.\r\n"}
    for name, data in new.items():
        with open(os.path.join(update, name), "wb") as f:
            f.write(data)
    program = tools.program(tools.signed, path=os.path.join(demo, "program"))
    os.makedirs(program.file("data"))
    for name in new:
        program.write(name, f"Zelvor 1.0 {name}\r\n".encode())
    key = os.path.join(build, "demo-signed", "demo-key.pem")
    tools.console(tools.sign, "manifest", "--files", windows_path(update), "--base", HTTPS_BASE, "--first",
                  "Zelvor.exe", "--version", "2.0", "--key", windows_path(key), program.windows_path("Update.ini"))
    print(f"Program folder: {program.path} ({program.windows_path()} to Wine)")
    print(f"Update served from: {os.path.dirname(update)} on {HTTPS_BASE}")
    print("Update.ini, signed with the demo key:")
    print("  " + program.read("Update.ini").decode().strip().replace("\n", "\n  "))
    ca = TestCa()
    ca_file = windows_path(ca.file("ca.pem"))
    # The demo CA in the Root store of the build's own Wine prefix while the demo runs, and no longer.
    tools.console(tools.trust, ca_file)
    try:
        with Nginx(os.path.dirname(update), limit_rate="3m", tls=ca.server("good")):
            if unattended:
                os.environ["ZELVOR_E2E_WM"] = "openbox"
                with WindowManager():
                    complete(program, tools, "demo-completed")
                print(f"Screenshot at completion: {os.path.join(demo, 'windows-demo-completed.png')}")
            else:
                program.start()
                code = program.process.wait()
                print(f"The updater ended with exit code {code}.")
    finally:
        tools.console(tools.trust, "--remove", ca_file)
        ca.cleanup()
    print(f"Zelvor.exe was started in {started_mark(program).decode()}")
    print("Files now in the program folder:")
    for name, data in sorted(program.files().items()):
        print(f"  {name:20} {len(data):>10} bytes")


if __name__ == "__main__":
    if sys.argv[1] in ("--windows", "--windows-unattended"):
        main_windows(*sys.argv[2:4])
    else:
        main(*sys.argv[1:5])
