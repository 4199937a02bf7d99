#!/usr/bin/env python3
"""The real program built with a key (build/demo-signed/ZelvorUpdate) under Xvfb, with https_proxy
pointing at a real proxy (tinyproxy, started here on loopback with a configuration and log of its
own) in front of nginx over https:

1. every file arrives right through the proxy, whose log shows the program's CONNECTs;
2. with no_proxy=127.0.0.1 the same run goes directly: the proxy sees nothing;
3. a proxy that asks for a user name and password is used with those of the proxy URL
   (percent-decoded), and without them the run stops with a box naming the proxy; the password
   appears nowhere in what the program shows or says."""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, answer_completion, shown, Display, Nginx, TestCa, wait_for, PROXY_VARIABLES  # noqa: E402
from test_signed import Release, window_of  # noqa: E402

USER, PASSWORD = "zelvor", "s3cr3tPw"
# The password with one letter percent-encoded: the program must decode it.
ENCODED_PASSWORD = "s3cr%33tPw"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    """tinyproxy on a loopback port of its own, logging every connection and request; with auth,
    it takes only clients that give USER and PASSWORD (BasicAuth)."""

    def __init__(self, auth=False):
        self.dir = tempfile.mkdtemp(prefix="zelvor-tinyproxy-")
        self.port = free_port()
        self.log = os.path.join(self.dir, "tinyproxy.log")
        self.conf = os.path.join(self.dir, "tinyproxy.conf")
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 60", f'LogFile "{self.log}"', "LogLevel Connect",
                 "MaxClients 20", "Allow 127.0.0.1", "DisableViaHeader Yes"]
        if auth:
            lines.append(f"BasicAuth {USER} {PASSWORD}")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", self.conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for(self._listening, 10, "tinyproxy to listen")
        return self

    def _listening(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"tinyproxy ended at once: {self.logged()}")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def logged(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def connects(self):
        """The CONNECT requests the proxy has logged, as "host:port"."""
        marker = "): CONNECT "
        return [line.split(marker, 1)[1].split(" ")[0] for line in self.logged().splitlines() if marker in line]

    def url(self, credentials=""):
        return f"http://{credentials}127.0.0.1:{self.port}"

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(10)


def environment(**variables):
    """The proxy variables for the program: these, and every other one set to nothing (not set; the
    harness clears them too, this says so where the test depends on it)."""
    env = {name: "" for name in PROXY_VARIABLES}
    env.update(variables)
    return env


def said(app):
    return app.stdout.read().decode(errors="replace")


def completes(exe, sign, key, ca, shots, display, what, env, proxy, through):
    release = Release(exe, sign, key)
    program = release.program
    with Nginx(release.server, tls=ca.server("good")) as nginx:
        app = program.start(display, ca, env=env)
        window = window_of(display, app, "Zelvor Update", 60)
        box = window_of(display, app, "Zelvor", 90)
        answer_completion(display, app, window, box, os.path.join(shots, f"proxy-{what}.png"))
        output = said(app)
        requests = nginx.requests()
        check([r[1] for r in requests] == [f"GET /update/{n} HTTP/1.1" for n in release.files], f"{what}: {requests}")
    for name, data in release.files.items():
        check(program.read(name) == data, f"{what}: {name} was not replaced")
    connects = proxy.connects()
    if through:
        check(connects and set(connects) == {"127.0.0.1:8787"}, f"{what}: the proxy's CONNECTs: {proxy.logged()}")
    else:
        check(connects == [], f"{what}: the proxy was asked: {proxy.logged()}")
    check(PASSWORD not in output and ENCODED_PASSWORD not in output, f"{what}: the program printed the password")
    # The run log names the proxy the requests took by its host and port, or says they went direct,
    # and never holds its credentials.
    log = program.log_lines()
    expected = f"proxy 127.0.0.1:{proxy.port}" if through else "proxy none, direct"
    check(any(line.endswith(" " + expected) for line in log), f"{what}: no line {expected!r} in the log: {log}")
    check(not any(PASSWORD in line or ENCODED_PASSWORD in line for line in log), f"{what}: the log holds the password")
    release.cleanup()
    return connects


def refused(exe, sign, key, ca, shots, display, what, env, proxy, message):
    release = Release(exe, sign, key)
    program = release.program
    before = program.files()
    with Nginx(release.server, tls=ca.server("good")) as nginx:
        app = program.start(display, ca, env=env)
        window = window_of(display, app, "Zelvor Update", 60)
        box = window_of(display, app, "Zelvorupdate", 60)
        time.sleep(0.5)
        display.screenshot(window, os.path.join(shots, f"proxy-{what}.png"))
        text = display.box_text(box)
        check(shown(message, text), f"{what}: {text!r}")
        check(PASSWORD not in text, f"{what}: the box shows the password")
        display.answer(box, "Return")
        time.sleep(0.5)
        check(app.poll() is None, "the window stays after a failed run")
        app.kill()
        app.wait(10)
        check(PASSWORD not in said(app), f"{what}: the program printed the password")
        check(nginx.requests() == [], f"{what}: nginx was reached: {nginx.requests()}")
    check(proxy.connects() == ["127.0.0.1:8787"], f"{what}: {proxy.logged()}")
    # Nothing of the release is touched; the folder keeps only the record of the release it verified,
    # which a run writes before its first request.
    after = program.files()
    after.pop(".zelvor-update.state", None)
    check(after == before, f"{what}: the folder changed")
    release.cleanup()


def main(exe, shots, sign, key):
    ca = TestCa()
    passed = 0
    try:
        # One X server for every case: each ends its program before the next starts.
        with Display() as display:
            with Tinyproxy() as proxy:
                connects = completes(exe, sign, key, ca, shots, display, "through",
                                     environment(https_proxy=proxy.url()), proxy, through=True)
                print(f"through the proxy: {len(connects)} CONNECT(s) to 127.0.0.1:8787")
                passed += 1
            with Tinyproxy() as proxy:
                completes(exe, sign, key, ca, shots, display, "no-proxy",
                          environment(https_proxy=proxy.url(), no_proxy="127.0.0.1"), proxy, through=False)
                passed += 1
            with Tinyproxy(auth=True) as proxy:
                completes(exe, sign, key, ca, shots, display, "credentials",
                          environment(https_proxy=proxy.url(f"{USER}:{ENCODED_PASSWORD}@")), proxy, through=True)
                passed += 1
            with Tinyproxy(auth=True) as proxy:
                refused(exe, sign, key, ca, shots, display, "no-credentials", environment(HTTPS_PROXY=proxy.url()),
                        proxy, f"Unable to download ZelvorApp: the proxy 127.0.0.1:{proxy.port} asks for a user name "
                        "and password: 407 Proxy Authentication Required.")
                passed += 1
    finally:
        ca.cleanup()
    print(f"e2e proxy: {passed} passed, 0 failed")


if __name__ == "__main__":
    main(*sys.argv[1:5])
