#!/usr/bin/env python3
"""The real program under Xvfb, stopped by its user.

1. "Close" clicked while the second of three files is coming from a slow server, "Yes" answered: the
   first file stays replaced, the second keeps its previous copy, the third is untouched, nothing
   partial is left, and the process ends with exit code 0.
2. A server that accepts the request and never answers, and one that sends the header and then
   nothing: the window still answers and repaints, "No" leaves it waiting, "Yes" ends it at once
   with the folder unchanged."""
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, make_update, shown, PORT, Display, Nginx, ProgramFolder, wait_for  # noqa: E402

CLOSE_BUTTON = (320 + 48, 208 + 15)
QUESTION = "File not download Completed, Aborted?"


def stop_during_second_file(exe, shots, display):
    new = {"one.dat": b"new one\n", "two.dat": os.urandom(8 * 1024 * 1024), "three.dat": b"new three\n"}
    server = make_update(new)

    program = ProgramFolder(exe)
    program.old_copies(new)
    before = {name: program.read(name) for name in new}

    with Nginx(server, limit_rate="1m") as nginx:
        app = program.start(display)
        window = display.wait_window("Zelvor Update", pid=app.pid)
        wait_for(lambda: len(nginx.requests()) >= 1 and os.path.exists(program.file(".two.dat.zelvor-part"))
                 and os.path.getsize(program.file(".two.dat.zelvor-part")) > 100_000, 30,
                 "the second file to be on its way")
        display.click(window, *CLOSE_BUTTON)
        box = display.wait_window("Zelvor", timeout=10, pid=app.pid)
        # The question ends in a full-width question mark: read off the screen it is a question mark,
        # where a font without it would show an empty box.
        text = ""
        for _ in range(10):
            text = display.box_text(box)
            if shown(QUESTION, text):
                break
            time.sleep(0.3)
        display.screenshot(window, os.path.join(shots, "stop-question.png"))
        check(shown(QUESTION, text), f"the question reads {text!r}")
        display.answer(box, "Return")  # Yes is the box's default button
        code = app.wait(20)
        check(code == 0, f"exit code {code}")
        check(len(nginx.requests()) == 2, nginx.requests())

    check(program.read("one.dat") == new["one.dat"])
    check(program.read("one.BAK") == before["one.dat"])
    check(program.read("two.dat") == before["two.dat"], "the stopped file keeps its previous copy")
    check(program.read("three.dat") == before["three.dat"])
    names = sorted(os.listdir(program.path))
    check(names == sorted(["Update.ini", "ZelvorUpdate", "one.dat", "one.BAK", "two.dat", "three.dat"]), names)
    program.cleanup()


class SilentServer:
    """Accepts connections on the update port, reads what comes, and answers nothing or only
    `answer` (the header, say), then nothing more."""

    def __init__(self, answer=b""):
        self.answer = answer
        self.listener = wait_for(self._listen, 300, f"port {PORT} to be free")
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @staticmethod
    def _listen():
        try:
            return socket.create_server(("127.0.0.1", PORT))
        except OSError:
            return None  # another test run on this machine holds the port for now

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            if self.answer:
                connection.recv(65536)
                connection.sendall(self.answer)
            self.connections.append(connection)

    def close(self):
        # A thread blocked in accept keeps the port bound past close(); shutdown wakes it.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)
        for c in self.connections:
            c.close()


def stop_while_server_is_silent(exe, shots, display, answer=b""):
    program = ProgramFolder(exe)
    program.write("Main.exe", "old\n")
    program.manifest(["Main.exe"])
    server = SilentServer(answer)
    try:
        app = program.start(display)
        window = display.wait_window("Zelvor Update", pid=app.pid)
        wait_for(lambda: server.connections, 10, "the request")
        shots_taken = []
        for attempt in range(2):
            display.click(window, *CLOSE_BUTTON)
            box = display.wait_window("Zelvor", timeout=5, pid=app.pid)
            display.answer(box, "Escape")  # No
            wait_for(lambda: not display.windows("Zelvor", app.pid), 5, "the question to close")
            time.sleep(0.5)
            shots_taken.append(display.screenshot(window, os.path.join(shots, f"silent-{attempt}.png")))
        check(app.poll() is None, "No keeps the updater running")
        check(same_image(*shots_taken), "the window repainted where the question had been")
        display.click(window, *CLOSE_BUTTON)
        box = display.wait_window("Zelvor", timeout=5, pid=app.pid)
        started = time.monotonic()
        display.answer(box, "Return")  # Yes
        check(app.wait(10) == 0)
        check(time.monotonic() - started < 3, "the stop did not wait for the silent server")
    finally:
        server.close()
    check(sorted(os.listdir(program.path)) == ["Main.exe", "Update.ini", "ZelvorUpdate"])
    check(program.read("Main.exe") == b"old\n")
    program.cleanup()


def same_image(a, b):
    import subprocess
    result = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    return result.stderr.strip().split()[0] == "0"


def main(exe, shots):
    # One X server for every case: each ends its program before the next starts.
    with Display() as display:
        stop_during_second_file(exe, shots, display)
        stop_while_server_is_silent(exe, shots, display)
        stop_while_server_is_silent(exe, shots, display, b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
    print("e2e stop: 3 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir())
