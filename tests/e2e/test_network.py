#!/usr/bin/env python3
"""The real program against nginx (which honours Range and If-Range) through a proxy of the tests'
own that cuts and stalls connections at chosen byte counts.

1. A 50 MiB file cut three times arrives right; every attempt after the first asks for the rest only,
   and nginx sends no byte twice beyond what was in flight.
2. A run killed in the middle of that file is resumed by the next run from the count its record
   gives, and the file is whole.
3. A server that cuts every attempt at once: after five attempts the run ends with the cause, the
   present copy intact.
4. A server that goes silent in the middle (the program built with a 2-second stall limit): the
   attempt fails after 2 s, the next goes on from there, and the file arrives."""
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, make_update, shown, PORT, Display, Nginx, ProgramFolder, wait_for  # noqa: E402
from proxy import Proxy, PASS, REFUSE, cut, stall  # noqa: E402

UPSTREAM = PORT + 1
MiB = 1024 * 1024


def finish(display, app, what):
    box = display.wait_window("Zelvor", timeout=120, pid=app.pid)
    display.answer(box, "Return")
    check(app.wait(20) == 0, what)


def cut_three_times(exe, display, data):
    server = make_update({"big.dat": data})
    program = ProgramFolder(exe)
    program.old_copies(["big.dat"])
    with Nginx(server, port=UPSTREAM) as nginx, Proxy(PORT, UPSTREAM, [cut(10 * MiB), cut(12 * MiB), cut(9 * MiB)]) as proxy:
        app = program.start(display)
        finish(display, app, "cut three times")
        logged = [r for r in nginx.logged() if "big.dat" in r["request"]]
    check(program.read("big.dat") == data, "the file arrived whole")
    check([r["status"] for r in logged] == [200, 206, 206, 206], logged)
    check(logged[0]["range"] == "" and all(r["range"].startswith("bytes=") for r in logged[1:]), logged)
    starts = [int(r["range"][6:-1]) for r in logged[1:]]
    check(starts == sorted(starts) and starts[0] > 0, starts)
    sent = sum(r["sent"] for r in logged)
    got = sum(proxy.to_client)
    print(f"e2e network: 50 MiB cut three times: the program received {got} bytes ({got / len(data):.5f} x the "
          f"file, headers included); nginx sent {sent}, the rest lost in flight in the proxy's buffers", flush=True)
    # Every byte that reached the program before a cut was kept: none came twice, only the headers on top.
    check(got <= len(data) + 4 * 1024, got)
    program.cleanup()


def killed_and_resumed(exe, display, data):
    server = make_update({"big.dat": data})
    program = ProgramFolder(exe)
    program.old_copies(["big.dat"])
    record = program.file(".big.dat.zelvor-resume")
    with Nginx(server, port=UPSTREAM, limit_rate="8m"), Proxy(PORT, UPSTREAM):
        app = program.start(display)
        # The record follows the background flush, every 16 MiB.
        wait_for(lambda: os.path.exists(record) and "ondisk=0\n" not in program.read(".big.dat.zelvor-resume").decode(),
                 60, "a record of bytes on disk")
        app.send_signal(signal.SIGKILL)
        app.wait(10)
    text = program.read(".big.dat.zelvor-resume").decode()
    on_disk = int(text.split("ondisk=")[1].split("\n")[0])
    check(on_disk >= 16 * MiB, text)
    partial = program.read(".big.dat.zelvor-part")
    check(len(partial) >= on_disk and data.startswith(partial[:on_disk]))
    check(program.read("big.dat") == b"old big.dat\n")
    with Nginx(server, port=UPSTREAM) as nginx, Proxy(PORT, UPSTREAM):
        app = program.start(display)
        finish(display, app, "the run after the kill")
        logged = [r for r in nginx.logged() if "big.dat" in r["request"]]
    check(len(logged) == 1 and logged[0]["range"] == f"bytes={on_disk}-" and logged[0]["status"] == 206, logged)
    check(program.read("big.dat") == data)
    check(not [n for n in os.listdir(program.path) if n.startswith(".")], os.listdir(program.path))
    print(f"e2e network: killed with {on_disk} bytes on disk; the next run asked for bytes={on_disk}-", flush=True)
    program.cleanup()


def cut_every_time(exe, display):
    server = make_update({"one.dat": os.urandom(100_000)})
    program = ProgramFolder(exe)
    program.old_copies(["one.dat"])
    with Nginx(server, port=UPSTREAM), Proxy(PORT, UPSTREAM, rest=REFUSE) as proxy:
        app = program.start(display)
        started = time.monotonic()
        box = display.wait_window("Zelvorupdate", timeout=60, pid=app.pid)
        waited = time.monotonic() - started
        time.sleep(0.3)
        text = display.box_text(box)
        check(shown("Unable to download one.dat:", text), text)
        # Five attempts, four waits between them. Qt's socket itself connects again at once, as often
        # as a reset meets a connection it is still making (strace shows the connect() calls that
        # end in ECONNRESET), so the proxy's count of connections is a floor; the run tests count the
        # attempts exactly.
        check(proxy.accepted >= 5, proxy.accepted)
        check(waited >= 1 + 2 + 4 + 8, waited)
        display.answer(box, "Return")
        app.kill()
        app.wait(10)
    check(program.read("one.dat") == b"old one.dat\n")
    check(sorted(os.listdir(program.path)) == ["Update.ini", "ZelvorUpdate", "one.dat"])
    print(f"e2e network: cut at once every time: {proxy.accepted} connections over {waited:.1f} s, then the box",
          flush=True)
    program.cleanup()


def silent_server(short_stall_exe, display, data):
    server = make_update({"big.dat": data[:8 * MiB]})
    program = ProgramFolder(short_stall_exe)
    program.old_copies(["big.dat"])
    with Nginx(server, port=UPSTREAM) as nginx, Proxy(PORT, UPSTREAM, [stall(3 * MiB)]):
        app = program.start(display)
        started = time.monotonic()
        finish(display, app, "a silent server")
        took = time.monotonic() - started
        logged = [r for r in nginx.logged() if "big.dat" in r["request"]]
    check(program.read("big.dat") == data[:8 * MiB])
    # nginx logs the stalled request only once its own send timeout ends it; the one that went on is there.
    resumed = [r for r in logged if r["status"] == 206]
    check(len(resumed) == 1 and int(resumed[0]["range"][6:-1]) > 2 * MiB, logged)
    check(took < 30, took)
    print(f"e2e network: silent after 3 MiB: given up after the 2-second limit, resumed, done in {took:.1f} s", flush=True)
    program.cleanup()


def main(exe, shots, short_stall_exe):
    data = os.urandom(50 * MiB)
    with Display() as display:
        cut_three_times(exe, display, data)
        killed_and_resumed(exe, display, data)
        cut_every_time(exe, display)
        silent_server(short_stall_exe, display, data)
    print("e2e network: 4 passed, 0 failed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
