"""A 1 GiB file through the tests' own cutting proxy, its connection reset after every 100 MiB of
answer, against the same file through the same proxy uncut, and curl uncut beside them, in the
same run. The updater must complete the cut run by resuming, with nginx sending at most 1.01 times
the file, in at most 1.3 times the uncut run's wall time plus the waits its retry policy adds
(1 second after each cut attempt, since each one brought new bytes).

What nginx counts as sent includes what its socket's send buffer held when the cut came: on loopback
the system lets that buffer grow to 4 MiB (net.ipv4.tcp_wmem), and all of it is lost with the
connection, as what is in flight on a real link is. So the bytes that reached the updater are counted
too (at the proxy, whose own buffers are kept small, as a link's would be): beyond the file, they are
what the updater was sent twice."""
import os
import statistics
import subprocess
import time

from figures import spread, verdict  # noqa: E402
from harness import PORT, Nginx  # noqa: E402
from proxy import Proxy, cut  # noqa: E402

MiB = 1024 * 1024
CUT_EVERY = 100 * MiB
FIRST_WAIT_S = 1.0  # the retry policy's wait after an attempt that brought new bytes
UPSTREAM = PORT + 1
PROXY_BUFFER = 256 * 1024


def _answers(nginx, name):
    return [r for r in nginx.logged() if r["request"] == f"GET /update/{name} HTTP/1.1"]


def measure(served, work, case, runs, run_updater, run_curl):
    """Rows for the main table: (figure, value, target)."""
    (name, size), = case.files
    cuts = -(-size // CUT_EVERY) - 1  # the last connection carries the end of the file uncut
    uncut, cut_runs, curl, sent, reached, retries = [], [], [], [], [], []
    with Nginx(served, port=UPSTREAM) as nginx:
        for i in range(runs):
            print(f"  {case.name} cut every 100 MiB: run {i + 1}/{runs}", flush=True)
            os.sync()
            with Proxy(PORT, UPSTREAM, buffer=PROXY_BUFFER):
                uncut.append(run_updater(case)["process_wall_s"])
            os.sync()
            with Proxy(PORT, UPSTREAM, buffer=PROXY_BUFFER):
                curl.append(run_curl(case)["process_wall_s"])
            os.sync()
            before = len(_answers(nginx, name))
            with Proxy(PORT, UPSTREAM, [cut(CUT_EVERY)] * cuts, buffer=PROXY_BUFFER) as proxy:
                cut_runs.append(run_updater(case)["process_wall_s"])  # raises unless complete and whole
                reached.append(sum(proxy.to_client) / size)
            time.sleep(0.1)  # nginx logs the last answer
            answers = _answers(nginx, name)[before:]
            retries.append(len(answers) - 1)
            sent.append(sum(r["sent"] for r in answers) / size)
    waits = [r * FIRST_WAIT_S for r in retries]
    allowed = [1.3 * statistics.median(uncut) + w for w in waits]
    over = [c / a for c, a in zip(cut_runs, allowed)]
    return [
        (f"{case.name}, cut every 100 MiB: completed", f"{len(cut_runs)} of {runs} runs, {statistics.median(retries):.0f} retries each", ""),
        (f"{case.name}, cut every 100 MiB: bytes nginx sent", spread(sent, unit="x file", digits=4),
         f"<= 1.01 x: {verdict(max(sent) <= 1.01)}"),
        (f"{case.name}, cut every 100 MiB: bytes that reached the updater", spread(reached, unit="x file", digits=4),
         f"<= 1.01 x: {verdict(max(reached) <= 1.01)}"),
        (f"{case.name} through the proxy, uncut: updater wall time", spread(uncut), ""),
        (f"{case.name} through the proxy, uncut: curl wall time", spread(curl), ""),
        (f"{case.name}, cut every 100 MiB: updater wall time", spread(cut_runs), ""),
        (f"{case.name}, cut: wall / (1.3 x uncut + {statistics.median(waits):.0f} s of waits)", spread(over, unit="x", digits=2),
         f"<= 1.0 x: {verdict(statistics.median(over) <= 1.0)}"),
    ]
