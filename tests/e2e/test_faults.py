#!/usr/bin/env python3
"""The real program under Xvfb when things go wrong around it.

1. The server killed mid-body (nginx's master and worker, SIGKILL): the run tries again and then
   stops with the cause, the file in flight keeps its previous copy, its partial copy stays with its
   record; with the server back, a rerun asks only for the rest and completes.
2. A manifest with a name of 10 MB: the window keeps answering and the error box comes up (laid out
   whole, such a name froze the window in every paint).
3. No Update.ini beside the program: a box says so, and answering it ends the program with code 0.
4. A second updater started in the folder while one runs: its box says so, answering it ends it with
   code 0, it touched nothing, and the first one completes.
5. A manifest whose second URL carries a password: refused before the first request with one box that
   names the entry without the password; nothing in the folder touched, not even a partial copy.
6. A manifest saved as UTF-16: the box says so, and nothing is fetched.
7. Names that nginx decodes: "my%20file.txt", "q.txt?v=2" and "f.txt#frag" are saved as "my file.txt",
   "q.txt" and "f.txt", and nginx sees the URLs as written, without their fragment."""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import answer_completion, check, make_update, shown, BASE_URL, Display, Nginx, ProgramFolder, wait_for  # noqa: E402


def assert_box_shows(display, box, shots, name, message):
    """The box, once painted, shows message (read off the screen); a screenshot is kept."""
    time.sleep(0.3)
    display.screenshot(box, os.path.join(shots, name))
    text = wait_for(lambda: (lambda t: t if shown(message, t) else None)(display.box_text(box)), 5,
                    f'the box to show "{message}"')
    return text


def server_killed_mid_body(exe, shots, display):
    new = {"one.dat": b"new one\n", "two.dat": os.urandom(3 * 1024 * 1024), "three.dat": b"new three\n"}
    server = make_update(new)
    program = ProgramFolder(exe)
    program.old_copies(new)

    with Nginx(server, limit_rate="500k") as nginx:
        app = program.start(display)
        partial = program.file(".two.dat.zelvor-part")
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 600_000, 30,
                 "the second file to be on its way")
        workers = subprocess.run(["pgrep", "-P", str(nginx.process.pid)], capture_output=True,
                                 text=True).stdout.split()
        nginx.process.send_signal(signal.SIGKILL)
        for pid in workers:
            os.kill(int(pid), signal.SIGKILL)
        nginx.process.wait()
        nginx.process = None
        # Tried again five times, after waits of 1, 2, 4, 8 and 8 seconds, then given up.
        box = display.wait_window("Zelvorupdate", timeout=60, pid=app.pid)
        assert_box_shows(display, box, shots, "server-killed.png", "Unable to download two.dat: Connection refused.")
        check(app.poll() is None)
        check(program.read("one.dat") == new["one.dat"])
        check(program.read("one.BAK") == b"old one.dat\n")
        check(program.read("two.dat") == b"old two.dat\n", "the file in flight keeps its previous copy")
        check(program.read("three.dat") == b"old three.dat\n")
        # The copy stays for the next run, with its record: a true beginning of the file.
        kept = program.read(".two.dat.zelvor-part")
        check(len(kept) > 600_000 and new["two.dat"].startswith(kept), len(kept))
        record = program.read(".two.dat.zelvor-resume").decode()
        check(f"ondisk={len(kept)}\n" in record, record)
        display.answer(box, "Return")
        app.kill()
        app.wait(10)

    with Nginx(server) as nginx:
        app = program.start(display)
        box = display.wait_window("Zelvor", timeout=60, pid=app.pid)
        display.answer(box, "Return")
        check(app.wait(20) == 0)
        two = [r for r in nginx.logged() if "two.dat" in r["request"]]
        check(len(two) == 1 and two[0]["range"] == f"bytes={len(kept)}-" and two[0]["status"] == 206, two)
        check(two[0]["sent"] == len(new["two.dat"]) - len(kept), two)
    for name, data in new.items():
        check(program.read(name) == data, f"{name} after the rerun")
    check(sorted(n for n in os.listdir(program.path) if n.startswith(".")) == [])
    program.cleanup()


def ten_megabyte_name(exe, shots, display):
    program = ProgramFolder(exe)
    program.write("Update.ini", "[HTTP]\nBig=" + BASE_URL + "n" * (10 << 20) + "\nOne=" + BASE_URL + "one.txt\n")
    program.write("one.txt", "old one\n")
    app = program.start(display)
    window = display.wait_window("Zelvor Update", pid=app.pid)
    box = display.wait_window("Zelvorupdate", timeout=60, pid=app.pid)
    display.screenshot(window, os.path.join(shots, "ten-megabyte-name.png"))
    assert_box_shows(display, box, shots, "ten-megabyte-name-box.png", "File name too long.")
    display.answer(box, "Return")
    # The window answers: closing it asks the question, and Yes ends the program.
    display.click(window, 320 + 48, 208 + 15)
    question = display.wait_window("Zelvor", timeout=20, pid=app.pid)
    display.answer(question, "Return")
    check(app.wait(20) == 0)
    check(program.read("one.txt") == b"old one\n")
    check(sorted(os.listdir(program.path)) == ["Update.ini", "ZelvorUpdate", "one.txt"])
    program.cleanup()


def no_manifest(exe, shots, display):
    program = ProgramFolder(exe)
    program.write("Main.exe", "old\n")
    app = program.start(display)
    box = display.wait_window("Zelvorupdate", timeout=20, pid=app.pid)
    # The folder's random name is what reading gets wrong; the rest must be there as it stands.
    text = assert_box_shows(display, box, shots, "no-manifest.png", "Update.ini\". No such file or directory.")
    check(shown('Cannot open file "' + os.path.join(tempfile.gettempdir(), 'zelvor-program-'), text), text)
    display.answer(box, "Return")
    check(app.wait(20) == 0)
    check(sorted(os.listdir(program.path)) == ["Main.exe", "ZelvorUpdate"])
    program.cleanup()


def second_updater(exe, shots, display):
    new = {"one.dat": b"new one\n", "two.dat": os.urandom(8 * 1024 * 1024)}
    server = make_update(new)
    program = ProgramFolder(exe)
    program.old_copies(new)
    with Nginx(server, limit_rate="1m") as nginx:
        first = program.start(display)
        partial = program.file(".two.dat.zelvor-part")
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 100_000, 30,
                 "the first updater to be on its second file")
        second = program.start(display)
        box = display.wait_window("Zelvorupdate", timeout=20, pid=second.pid)
        check(os.path.exists(partial), "the second updater removed the first one's partial copy")
        check(program.read("two.dat") == b"old two.dat\n")
        assert_box_shows(display, box, shots, "second-updater.png", "An update is already running in this folder.")
        display.answer(box, "Return")
        check(second.wait(20) == 0)
        done = display.wait_window("Zelvor", timeout=60, pid=first.pid)
        display.answer(done, "Return")
        check(first.wait(20) == 0)
        check(len(nginx.requests()) == 2, nginx.requests())
    for name, data in new.items():
        check(program.read(name) == data)
    check(not os.path.exists(program.file(".zelvor-update.lock")), "the lock goes with the run")
    program.cleanup()


def close_after_refusal(display, app):
    """Closing the window after a refused run asks the question; Yes ends the program with code 0."""
    window = display.wait_window("Zelvor Update", pid=app.pid)
    display.click(window, 320 + 48, 208 + 15)
    question = display.wait_window("Zelvor", timeout=20, pid=app.pid)
    display.answer(question, "Return")
    check(app.wait(20) == 0)


def password_in_a_url(exe, shots, display):
    server = make_update({"one.txt": b"new one\n", "u.txt": b"new u\n"})
    program = ProgramFolder(exe)
    program.write("one.txt", "old one\n")
    program.write(".one.txt.zelvor-part", "left by a killed run")
    program.write("Update.ini", f"[HTTP]\r\nOne={BASE_URL}one.txt\r\n"
                                f"Two=http://user:secret@127.0.0.1:8787/update/u.txt\r\n")
    before = program.files()
    with Nginx(server) as nginx:
        app = program.start(display)
        box = display.wait_window("Zelvorupdate", timeout=20, pid=app.pid)
        text = assert_box_shows(display, box, shots, "password-in-a-url.png",
                                "holds a user name or password, which the updater does not send.")
        check(shown('the [HTTP] entry "Two=http://user:', text), text)
        check("secret" not in text, text)
        display.answer(box, "Return")
        close_after_refusal(display, app)
        check(nginx.requests() == [], nginx.requests())
    check(program.files() == before, "the folder was touched")
    program.cleanup()


def utf16_manifest(exe, shots, display):
    server = make_update({"one.txt": b"new one\n"})
    program = ProgramFolder(exe)
    program.write("one.txt", "old one\n")
    program.write("Update.ini", f"[HTTP]\r\nOne={BASE_URL}one.txt\r\n".encode("utf-16"))
    before = program.files()
    with Nginx(server) as nginx:
        app = program.start(display)
        box = display.wait_window("Zelvorupdate", timeout=20, pid=app.pid)
        assert_box_shows(display, box, shots, "utf16-manifest.png", "is UTF-16 text: it must be saved as UTF-8.")
        display.answer(box, "Return")
        close_after_refusal(display, app)
        check(nginx.requests() == [], nginx.requests())
    check(program.files() == before, "the folder was touched")
    program.cleanup()


def decoded_names(exe, shots, display):
    new = {"my file.txt": b"new spaced\n", "q.txt": b"new q\n", "f.txt": b"new f\n"}
    server = make_update(new)
    program = ProgramFolder(exe)
    program.write("my file.txt", "old spaced\n")
    program.write("Update.ini", f"[HTTP]\r\nA={BASE_URL}my%20file.txt\r\nB={BASE_URL}q.txt?v=2\r\n"
                                f"C={BASE_URL}f.txt#frag\r\n")
    with Nginx(server) as nginx:
        app = program.start(display)
        window = display.wait_window("Zelvor Update", pid=app.pid)
        box = display.wait_window("Zelvor", timeout=30, pid=app.pid)
        answer_completion(display, app, window, box, os.path.join(shots, "decoded-names.png"))
        asked = [r["request"] for r in nginx.logged()]
        check(asked == ["GET /update/my%20file.txt HTTP/1.1", "GET /update/q.txt?v=2 HTTP/1.1",
                        "GET /update/f.txt HTTP/1.1"], asked)
    for name, data in new.items():
        check(program.read(name) == data, name)
    check(program.read("my file.BAK") == b"old spaced\n")
    check(sorted(program.files()) == sorted(["Update.ini", "ZelvorUpdate", "my file.BAK"] + list(new)),
          sorted(program.files()))
    program.cleanup()


def main(exe, shots):
    # One X server for every case: each ends its program before the next starts.
    with Display() as display:
        for case in (server_killed_mid_body, ten_megabyte_name, no_manifest, second_updater, password_in_a_url,
                     utf16_manifest, decoded_names):
            case(exe, shots, display)
    print("e2e faults: 7 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir())
