"""Runs the real updater as a user would: an X server (Xvfb), nginx on loopback serving an update,
the program started in a program folder of its own, and xdotool to read its windows and answer its
boxes. Used by the end-to-end tests, the demo and the benchmark."""
import atexit
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PORT = 8787  # the port of the build's default base URL
BASE_URL = f"http://127.0.0.1:{PORT}/update/"
# The demo's program (build/demo-signed/ZelvorUpdate) fetches from here.
HTTPS_BASE_URL = f"https://127.0.0.1:{PORT}/update/"
# The variables that choose a proxy for the program (set to nothing: not set).
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")
TLS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def check(condition, message=None):
    """A test's check, which runs however Python is started (unlike `assert`, which -O and
    PYTHONOPTIMIZE take out)."""
    if not condition:
        raise AssertionError(message if message is not None else "check failed")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(f"timed out after {timeout} s waiting for {what}")


def shown(message, text):
    """Whether text read off the screen shows message; spaces are what reading gets wrong most."""
    return "".join(message.split()) in "".join(text.split())


def make_update(files):
    """A server root whose update/ folder holds files (name: bytes); returns the root."""
    server = tempfile.mkdtemp(prefix="zelvor-server-")
    for name, data in files.items():
        path = os.path.join(server, "update", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return server


class Nginx:
    """nginx serving `root` on 127.0.0.1:port; `limit_rate` (e.g. "200k") slows every response;
    `tls` = (certificate file, key file) serves https instead of http; `locations` maps an exact path
    to directives of its own (e.g. {"/update/big": "limit_rate_after 16m;"}), which it takes besides
    limit_rate."""

    def __init__(self, root, port=PORT, limit_rate=None, tls=None, locations=None):
        self.root, self.port, self.limit_rate, self.tls = os.path.abspath(root), port, limit_rate, tls
        self.locations = locations or {}
        self.dir = tempfile.mkdtemp(prefix="zelvor-nginx-")
        self.process = None

    def __enter__(self):
        rate = f"limit_rate {self.limit_rate};" if self.limit_rate else ""
        ssl = ""
        if self.tls:
            ssl = f"ssl_certificate {os.path.abspath(self.tls[0])}; ssl_certificate_key {os.path.abspath(self.tls[1])};"
        user = "user root;" if os.geteuid() == 0 else ""
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""{user}
worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format zelvor '$connection "$request" $status "$http_range" $body_bytes_sent $pipe';
    access_log {self.dir}/access.log zelvor;
    client_body_temp_path {self.dir}/body;
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{self.port}{" ssl" if self.tls else ""};
        {ssl}
        root {self.root};
        location / {{ {rate} }}
        {"".join(f"location = {path} {{ {rate} {directives} }}" for path, directives in self.locations.items())}
    }}
}}
""")
        # Another test run on this machine may hold the port for a while: wait for it, within reason.
        try:
            wait_for(lambda: not self._port_open(), 300, f"port {self.port} to be free")
        except TimeoutError:
            raise RuntimeError(f"port {self.port} is already in use; stop whatever listens there")
        self.process = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-e", f"{self.dir}/error.log"])
        # nginx writes its pid file once it listens on every port of its configuration; one that
        # cannot listen (the port someone else's after all) ends without writing it.
        wait_for(lambda: self._listening() or self.process.poll() is not None, 10, f"nginx on port {self.port}")
        if self.process.poll() is not None:
            raise RuntimeError(f"nginx ended at once (port {self.port} taken?): see {self.dir}/error.log")
        return self

    def _listening(self):
        try:
            with open(os.path.join(self.dir, "nginx.pid")) as f:
                return f.read().strip() == str(self.process.pid)
        except FileNotFoundError:
            return False

    def _port_open(self):
        with socket.socket() as s:
            s.settimeout(0.2)
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def logged(self):
        """Every request nginx has logged so far: connection number, request line, status, the Range
        header asked for ("" for none), the body bytes sent, and whether nginx found the request
        pipelined (read behind the one before it, before that one had been answered)."""
        path = os.path.join(self.dir, "access.log")
        if not os.path.exists(path):
            return []
        result = []
        with open(path) as f:
            for line in f:
                connection, rest = line.split(" ", 1)
                request, rest = rest.strip()[1:].split('" ', 1)
                status, rest = rest.split(" ", 1)
                asked, rest = rest[1:].rsplit('" ', 1)
                sent, pipe = rest.split()
                result.append({"connection": int(connection), "request": request, "status": int(status),
                               "range": "" if asked == "-" else asked, "sent": int(sent), "pipelined": pipe == "p"})
        return result

    def requests(self):
        """(connection number, request line, status) of every request nginx has logged so far."""
        return [(r["connection"], r["request"], r["status"]) for r in self.logged()]

    def __exit__(self, *exc):
        if self.process:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class TestCa:
    """A test CA and server certificates made with the openssl command line (tests/tls/make-test-certs.sh),
    and a way to run a program that trusts that CA as one of the system's.

    The updater trusts the system's CAs and offers no way to add others. Qt reads them from the
    system's certificate folder (/etc/ssl/certs) and heeds neither SSL_CERT_FILE nor SSL_CERT_DIR, so
    the program is run in a mount namespace of its own in which that folder holds the system's
    certificates plus the test CA. The machine's own store is never touched."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zelvor-tls-")
        subprocess.run(["bash", os.path.join(TLS_DIR, "make-test-certs.sh"), os.path.join(self.dir, "certs")],
                       check=True, stdout=subprocess.DEVNULL)
        self.store = os.path.join(self.dir, "store")
        shutil.copytree("/etc/ssl/certs", self.store, symlinks=True)
        ca = self.file("ca.pem")
        shutil.copy(ca, os.path.join(self.store, "zelvor-test-ca.pem"))
        name = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True, capture_output=True,
                              text=True).stdout.strip()
        os.symlink("zelvor-test-ca.pem", os.path.join(self.store, f"{name}.0"))

    def file(self, name):
        return os.path.join(self.dir, "certs", name)

    def server(self, name="good"):
        """(certificate, key) for Nginx(tls=...): good, wrong-name, expired or untrusted."""
        return self.file(f"{name}.pem"), self.file("server.key")

    def trusting(self, command):
        """command, run so that it sees the test CA among the system's CAs."""
        unshare = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare.append("--map-root-user")
        return unshare + ["sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$@"', self.store, *command]

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Display:
    """A private X server, with a window manager (openbox) when wm says so, as on a person's desktop,
    or bare, where windows sit exactly where they ask to be. wm defaults to ZELVOR_E2E_WM ("openbox"
    or empty), so that CTest runs each end-to-end test both ways."""

    def __init__(self, size="1280x1024", wm=None):
        self.size = size
        self.wm = os.environ.get("ZELVOR_E2E_WM", "") if wm is None else wm
        self.process = None
        self.wm_process = None
        self.name = None

    def __enter__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            # -noreset: without it the server resets when its last client goes (a program killed on a
            # bare server), and a program started during the reset cannot connect.
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{self.size}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        if self.wm:
            if self.wm != "openbox":
                raise RuntimeError(f"unknown window manager {self.wm!r}")
            self.wm_process = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(self._managed, 10, "openbox to manage the screen")
        return self

    def _managed(self):
        """The window manager has announced itself on the root window (EWMH)."""
        if self.wm_process.poll() is not None:
            raise RuntimeError("openbox ended at once")
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                             capture_output=True, text=True).stdout
        return "window id" in out

    def env(self):
        env = dict(os.environ, DISPLAY=self.name)
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *map(str, args)], env=self.env(), capture_output=True, text=True)
        if check and result.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(map(str, args))}: {result.stderr.strip()}")
        return result.stdout

    def windows(self, title, pid=None):
        """Visible windows whose title is exactly `title`."""
        args = ["search", "--onlyvisible"]
        if pid:
            args += ["--all", "--pid", pid]
        out = self.xdotool(*args, "--name", f"^{title}$", check=False)
        return [w for w in out.split()]

    def wait_window(self, title, timeout=20, pid=None):
        return wait_for(lambda: (self.windows(title, pid) or [None])[0], timeout, f'a window "{title}"')

    def geometry(self, window):
        """(x, y, width, height) of the window's client area on the screen. Under a window manager
        xdotool adds the frame's offset once too often; xwininfo's absolute corner is the client's."""
        out = subprocess.run(["xwininfo", "-id", str(window)], env=self.env(), capture_output=True, text=True,
                             check=True).stdout
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return tuple(int(values[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def press(self, window, key):
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", key)
        # The window that took the key may close on its press: without a release of its own, the
        # key would stay down in Xvfb and auto-repeat into whatever box comes next.
        self.xdotool("keyup", key)

    def answer(self, box, key, attempts=5):
        """Presses key in a message box until the box has gone: a box that has just been mapped
        may not take keys yet."""
        for _ in range(attempts):
            self.press(box, key)
            gone = time.monotonic() + 1
            while time.monotonic() < gone:
                if box not in self.xdotool("search", "--onlyvisible", "--name", ".", check=False).split():
                    return
                time.sleep(0.05)
        raise TimeoutError(f"the box did not take {key}")

    def box_text(self, box):
        """The text a message box shows, read off the screen (tesseract), on one line. Boxes copy
        their text to the clipboard only on Windows; here what the user sees is what counts."""
        with tempfile.TemporaryDirectory() as folder:
            shot = self.screenshot(box, os.path.join(folder, "box.png"))
            big = os.path.join(folder, "big.png")
            subprocess.run(["convert", shot, "-colorspace", "Gray", "-resize", "400%", big], check=True)
            # On one thread: tesseract's OpenMP threads wait for each other by spinning, and with the
            # program, the X server and nginx on the same cores one reading took minutes, not a second.
            text = subprocess.run(["tesseract", big, "-", "--psm", "6"], capture_output=True, text=True,
                                  env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
        return " ".join(text.split())

    def click(self, window, x, y):
        self.xdotool("mousemove", "--window", window, x, y)
        self.xdotool("click", 1)

    def screenshot(self, window, path):
        """What the screen shows where window is, boxes over it included."""
        x, y, width, height = self.geometry(window)
        subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", path],
                       env=self.env(), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def __exit__(self, *exc):
        if self.wm_process:
            self.wm_process.terminate()
            self.wm_process.wait()
        if self.process:
            self.process.terminate()
            self.process.wait()


def answer_completion(display, app, window, box, shot):
    """The completion box reads as it should (a picture of the window with it is kept at shot), is
    answered, and the program ends with exit code 0."""
    time.sleep(0.5)
    display.screenshot(window, shot)
    text = display.box_text(box)
    check(shown("OK, Update Completed!", text), text)
    display.answer(box, "Return")
    code = app.wait(20)
    check(code == 0, f"exit code {code}: {app.stdout.read().decode(errors='replace')}")


_opener = None


def opener_folder():
    """A folder holding an xdg-open of the tests' own, which the program finds first on its PATH:
    the test X servers have no desktop, and the real one would find nothing to open a file with. It
    notes what it was asked to open in the file $ZELVOR_TEST_OPENED (when set) and ends with the exit
    status $ZELVOR_TEST_OPENER_STATUS (0 when unset)."""
    global _opener
    if _opener is None:
        _opener = tempfile.mkdtemp(prefix="zelvor-opener-")
        path = os.path.join(_opener, "xdg-open")
        with open(path, "w") as f:
            f.write('#!/bin/sh\n[ -n "$ZELVOR_TEST_OPENED" ] && printf \'%s\\n\' "$1" >> "$ZELVOR_TEST_OPENED"\n'
                    'exit "${ZELVOR_TEST_OPENER_STATUS:-0}"\n')
        os.chmod(path, 0o755)
        atexit.register(shutil.rmtree, _opener, True)
    return _opener


class ProgramFolder:
    """A program folder with the updater's executable copied in, so it reads its own Update.ini."""

    def __init__(self, exe, path=None):
        self.path = path or tempfile.mkdtemp(prefix="zelvor-program-")
        os.makedirs(self.path, exist_ok=True)
        self.exe = os.path.join(self.path, "ZelvorUpdate")
        shutil.copy2(exe, self.exe)
        # The user's state folder of the program's runs, which holds its run log: the test's own.
        self.state = tempfile.mkdtemp(prefix="zelvor-state-")

    def log_lines(self):
        """The run log's lines, [] when there is none."""
        try:
            with open(os.path.join(self.state, "ZelvorUpdate", "update.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, data, mode=None):
        path = self.file(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(path, mode)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def files(self):
        """Every file below the folder, by relative name, with its bytes."""
        result = {}
        for folder, _, names in os.walk(self.path):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    result[os.path.relpath(path, self.path)] = f.read()
        return result

    def old_copies(self, names):
        """An older copy ("old NAME") of each file, and a manifest that updates them in this order."""
        for name in names:
            self.write(name, f"old {name}\n")
        self.manifest(list(names))

    def manifest(self, names, base=BASE_URL, digests=None):
        """Update.ini for names in this order; with digests (SHA-256 in hex, one per name), a [SHA256]
        section."""
        lines = ["[Version]", "Ver=2.0", "[HTTP]"]
        lines += [f"File{i}={base}{name}" for i, name in enumerate(names)]
        if digests:
            lines += ["[SHA256]"] + [f"File{i}={digest}" for i, digest in enumerate(digests)]
        self.write("Update.ini", "\r\n".join(lines) + "\r\n")

    def start(self, display, ca=None, env=None):
        """Starts the updater; with ca (a TestCa), trusting that CA as one of the system's; env adds
        to its environment. The desktop's "open" action is the tests' own (see opener_folder)."""
        command = ca.trusting([self.exe]) if ca else [self.exe]
        # The machine's proxy settings do not steer a test: the program goes directly unless env says.
        environment = dict(display.env(), XDG_STATE_HOME=self.state, **{name: "" for name in PROXY_VARIABLES})
        environment.update(env or {})
        environment["PATH"] = opener_folder() + os.pathsep + environment.get("PATH", "/usr/bin:/bin")
        return subprocess.Popen(command, cwd=self.path, env=environment,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)
        shutil.rmtree(self.state, ignore_errors=True)
