#!/usr/bin/env python3
"""Many small files over a link with a round trip of 20 ms, through a proxy of the tests' own that
delays every byte 10 ms each way. The manifest gives every file's digest: only such files are asked
for ahead, since only a digest shows that an answer is the file's own.

1. In front of nginx, 300 files of 4 KB arrive right on one connection, their requests sent ahead
   of the answers: the proxy sees ten requests at once that it passed on before any byte of their
   answers came back, never more.
2. In front of Python's http.server, which speaks HTTP/1.0 and closes after every answer, 100
   files still arrive right, one request per connection, none sent ahead.

How much faster the first is than one request at a time is measured by the benchmark (bench/)."""
import hashlib
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, make_update, PORT, Display, Nginx, ProgramFolder, wait_for  # noqa: E402
from proxy import Proxy  # noqa: E402

UPSTREAM = PORT + 1
DELAY = 0.010  # each way


def small_files(count):
    """count files of 4 KB, each of bytes of its own; none carries the proxy's marks ("GET ", "HTTP/1.")."""
    files = {}
    for i in range(count):
        data = os.urandom(4096).replace(b"GET ", b"get ").replace(b"HTTP/1.", b"http/1.")
        files[f"lib/part{i:03}.so"] = data
    return files


def run(exe, display, files):
    """Runs the updater over files (through whatever listens on PORT); returns the run's seconds."""
    program = ProgramFolder(exe)
    program.old_copies(list(files))
    program.manifest(list(files), digests=[hashlib.sha256(data).hexdigest() for data in files.values()])
    app = program.start(display)
    started = time.monotonic()
    box = display.wait_window("Zelvor", timeout=120, pid=app.pid)
    took = time.monotonic() - started
    display.answer(box, "Return")
    check(app.wait(20) == 0)
    for name, data in files.items():
        check(program.read(name) == data, f"{name} arrived wrong")
        check(program.read(name[:-3] + ".BAK") == f"old {name}\n".encode(), f"{name}'s backup")
    program.cleanup()
    return took


def ours(proxy):
    """The proxy's connections that carried this test's requests: on a machine shared with other
    test runs, another updater may reach the port between their runs."""
    return [i for i in range(proxy.accepted) if proxy.first_line[i].startswith(b"GET /update/lib/part")]


def through_nginx(exe, display):
    files = small_files(300)
    with Nginx(make_update(files), port=UPSTREAM) as nginx, Proxy(PORT, UPSTREAM, delay=DELAY) as proxy:
        took = run(exe, display, files)
        logged = nginx.logged()
    mine = ours(proxy)
    check(len(mine) == 1, f"{len(mine)} connections")
    logged = [r for r in logged if "/update/lib/part" in r["request"]]
    check(len(logged) == 300 and all(r["status"] == 200 for r in logged), logged)
    check(len({r["connection"] for r in logged}) == 1)
    # nginx's own word: the first request came alone, later ones behind others not yet answered.
    check(not logged[0]["pipelined"] and any(r["pipelined"] for r in logged), logged[:12])
    one = mine[0]
    check(proxy.requests[one] == 300 and proxy.answers[one] == 300, (proxy.requests, proxy.answers))
    check(proxy.most_ahead[one] == 10, f"at most {proxy.most_ahead[one]} requests ahead of their answers")
    print(f"e2e pipeline: nginx: 300 files of 4 KB on 1 connection, up to {proxy.most_ahead[one]} requests ahead "
          f"of their answers, {took:.2f} s at a 20 ms round trip", flush=True)


def http_server_up():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", UPSTREAM)) == 0


def through_http10(exe, display):
    files = small_files(100)
    root = make_update(files)
    wait_for(lambda: not http_server_up(), 300, f"port {UPSTREAM} to be free")
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", root,
                               str(UPSTREAM)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(http_server_up, 10, "http.server")
        with Proxy(PORT, UPSTREAM, delay=DELAY) as proxy:
            took = run(exe, display, files)
    finally:
        server.terminate()
        server.wait(10)
    mine = ours(proxy)
    check(len(mine) == 100, f"{len(mine)} connections")
    check([proxy.requests[i] for i in mine] == [1] * 100, proxy.requests)
    check(max(proxy.most_ahead[i] for i in mine) == 1, proxy.most_ahead)
    print(f"e2e pipeline: http.server (HTTP/1.0): 100 files on 100 connections, one request each, {took:.2f} s",
          flush=True)


def main(exe, shots):
    with Display() as display:
        through_nginx(exe, display)
        through_http10(exe, display)
    print("e2e pipeline: 2 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
