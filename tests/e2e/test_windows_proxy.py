#!/usr/bin/env python3
"""The real Windows program (ZelvorUpdate.exe) under Wine choosing the proxy the current user's
settings name in the prefix's registry (no proxy variable set), with tinyproxy on loopback in front
of nginx (the program's own base URL, plain http: the proxy is named the whole URL):

1. a fixed proxy (ProxyEnable, ProxyServer, and the connection's settings as the Internet Options
   write them): every file arrives through the proxy, whose log shows the program's requests;
2. a PAC script served by nginx and named in the settings: the script's proxy is taken, the same way;
3. https through the fixed proxy: the signed build (demo-signed/ZelvorUpdate.exe, base URL
   https://localhost) with a manifest of zelvor-sign.exe, nginx with a certificate of the tests' CA
   (trusted in the prefix's Root store for the case): the program asks the proxy for a tunnel
   (CONNECT, in tinyproxy's log) and nothing else, and every file arrives through it.

The registry values are removed again afterwards, and the CA taken out of the store.

Usage: test_windows_proxy.py WINE_RUN ZELVORUPDATE_EXE SIGNED_EXE SIGN_EXE TRUST_CA_EXE PROBE_EXE MARK_FILE_EXE
       SCREENSHOTS

Runs on the caller's X display (the Wine server of the build's prefix is already running on it);
without one it reports itself skipped."""
import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BASE_URL, check, make_update, Nginx, PORT, PROXY_VARIABLES, TestCa  # noqa: E402
from test_proxy import Tinyproxy  # noqa: E402
from test_windows_reliability import HTTPS_BASE, Tools, complete, started_mark, windows_path  # noqa: E402
from test_windows_update import MachineLock, WindowManager  # noqa: E402

SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
CONNECTIONS = SETTINGS + r"\Connections"


def connection_settings(flags, proxy="", bypass="", script=""):
    """The connection's settings blob as the Internet Options write it: version 0x46, a counter,
    the flags (1 direct, 2 proxy, 4 script, 8 detect), then the proxy, the bypass list and the
    script's URL, each after its length; what follows them left zero."""
    blob = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy, bypass, script):
        blob += struct.pack("<I", len(text)) + text.encode("ascii")
    return (blob + bytes(32)).hex()


def reg_text(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


class UserProxySettings:
    """The current user's proxy settings in the prefix's registry while the block runs, written and
    removed as a .reg file that `reg import` takes in one Wine process (a `reg add` or `reg delete`
    a value would start one for each)."""

    def __init__(self, tools, flags, proxy="", bypass="", script=""):
        self.tools, self.flags, self.proxy, self.bypass, self.script = tools, flags, proxy, bypass, script

    def load(self, settings, connections):
        """Imports the values given as .reg lines for the two keys."""
        def key(name):
            return "[" + name.replace("HKCU\\", "HKEY_CURRENT_USER\\", 1) + "]"
        lines = ["REGEDIT4", "", key(SETTINGS), *settings, "", key(CONNECTIONS), *connections, ""]
        with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False, newline="\r\n") as f:
            f.write("\n".join(lines))
        try:
            self.tools.console("reg", "import", windows_path(f.name))
        finally:
            os.unlink(f.name)

    def __enter__(self):
        settings = [f'"ProxyEnable"=dword:{1 if self.flags & 2 else 0:08x}', f'"ProxyServer"={reg_text(self.proxy)}',
                    f'"ProxyOverride"={reg_text(self.bypass)}']
        if self.script:
            settings.append(f'"AutoConfigURL"={reg_text(self.script)}')
        blob = connection_settings(self.flags, self.proxy, self.bypass, self.script)
        self.load(settings, ['"DefaultConnectionSettings"=hex:' + ",".join(blob[i:i + 2] for i in range(0, len(blob), 2))])
        return self

    def __exit__(self, *exc):
        # "=-" removes a value, and is no error where the value is not there.
        self.load([f'"{name}"=-' for name in ("ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL")],
                  ['"DefaultConnectionSettings"=-'])


def proxied(proxy):
    """The requests the proxy has logged, as "METHOD URL"."""
    marker = "Request (file descriptor "
    return [" ".join(line.split("): ", 1)[1].split(" ")[:2]) for line in proxy.logged().splitlines() if marker in line]


def through_proxy(tools, case, settings_of):
    """An update of three files, with the user's settings that settings_of(proxy, server) gives:
    every file arrives, each request through the proxy."""
    release = {"ZelvorApp.exe": tools.app, "Zelvor.dat": os.urandom(700 * 1024 + 3), "readme.txt": b"readme\r\n" * 300}
    server = make_update(release)
    program = tools.program()
    try:
        program.write("ZelvorApp.exe", b"old app\r\n")
        lines = ["[Version]", "Ver=2.0", "[HTTP]"] + [f"File{i}={BASE_URL}{n}" for i, n in enumerate(release)]
        program.write("Update.ini", ("\r\n".join(lines) + "\r\n").encode())
        with MachineLock(), Tinyproxy() as proxy, Nginx(server) as nginx, \
                UserProxySettings(tools, **settings_of(proxy, server)):
            complete(program, tools, f"proxy-{case}")
            requests = nginx.requests()
            check([r[1].split(" ")[1] for r in requests if "/update/" in r[1]] == [f"/update/{n}" for n in release],
                  requests)
            check(proxied(proxy) == [f"GET {BASE_URL}{n}" for n in release],
                  f"the proxy's requests: {proxied(proxy)}; its log: {proxy.logged()}")
        for name, data in release.items():
            check(program.read(name) == data, f"{name} does not hold the new bytes")
        check(started_mark(program).decode() == program.windows_path())
    finally:
        program.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def https_through_proxy(tools, key):
    """The signed build over https, the fixed proxy of the user's settings in front of nginx: the
    program asks the proxy for a tunnel to the server (its own base URL's host and port) and sends
    no request through it in the clear; the requests reach nginx inside the tunnel, the signed
    manifest is taken, and every file arrives."""
    release = {"ZelvorApp.exe": tools.app, "Zelvor.dat": os.urandom(700 * 1024 + 3), "readme.txt": b"readme\r\n" * 300}
    server = make_update(release)
    ca = TestCa()
    ca_file = ca.file("ca.pem")
    tools.console(tools.trust, windows_path(ca_file))
    program = tools.program(tools.signed)
    try:
        manifest = os.path.join(server, "Update.ini")
        tools.console(tools.sign, "manifest", "--files", windows_path(os.path.join(server, "update")), "--base",
                      HTTPS_BASE, "--first", "ZelvorApp.exe", "--key", windows_path(key), windows_path(manifest))
        program.write("ZelvorApp.exe", b"old app\r\n")
        with open(manifest, "rb") as f:
            program.write("Update.ini", f.read())
        with MachineLock(), Tinyproxy() as proxy, Nginx(server, tls=ca.server("good")) as nginx, \
                UserProxySettings(tools, **fixed(proxy, server)):
            complete(program, tools, "proxy-https")
            requests = nginx.requests()
            check([r[1] for r in requests] == [f"GET /update/{n} HTTP/1.1" for n in release], requests)
            tunnels = proxy.connects()
            check(tunnels and set(tunnels) == {f"localhost:{PORT}"}, f"the proxy's CONNECTs: {proxy.logged()}")
            check(proxied(proxy) == [f"CONNECT localhost:{PORT}"] * len(tunnels),
                  f"a request went through the proxy outside a tunnel: {proxy.logged()}")
        for name, data in release.items():
            check(program.read(name) == data, f"{name} does not hold the new bytes")
        check(program.read("ZelvorApp.BAK") == b"old app\r\n")
        check(started_mark(program).decode() == program.windows_path())
    finally:
        program.cleanup()
        tools.console(tools.trust, "--remove", windows_path(ca_file))
        ca.cleanup()
        shutil.rmtree(server, ignore_errors=True)


def fixed(proxy, server):
    return {"flags": 1 | 2, "proxy": f"127.0.0.1:{proxy.port}", "bypass": "*.intra"}


def script(proxy, server):
    with open(os.path.join(server, "proxy.pac"), "w") as f:
        f.write("function FindProxyForURL(url, host) {\n"
                f'  if (host == "127.0.0.1") return "PROXY 127.0.0.1:{proxy.port}";\n'
                '  return "DIRECT";\n'
                "}\n")
    return {"flags": 1 | 4, "script": f"http://127.0.0.1:{PORT}/proxy.pac"}


def main(wine_run, exe, signed_exe, sign, trust, probe, mark, shots):
    if not os.environ.get("DISPLAY"):
        print("e2e windows proxy: needs an X display (xvfb-run, or DISPLAY)")
        return
    # The system's settings choose only when no variable does.
    for name in PROXY_VARIABLES:
        os.environ.pop(name, None)
    os.makedirs(shots, exist_ok=True)
    suffix = "-wm" if os.environ.get("ZELVOR_E2E_WM") else ""
    tools = Tools(wine_run, exe, signed_exe, sign, probe, mark, trust, shots, suffix)
    with WindowManager():
        through_proxy(tools, "fixed", fixed)
        through_proxy(tools, "script", script)
        https_through_proxy(tools, os.path.join(os.path.dirname(signed_exe), "demo-key.pem"))
    print("e2e windows proxy: 3 passed, 0 failed")


if __name__ == "__main__":
    if len(sys.argv) != 9:
        sys.exit(__doc__)
    main(*map(os.path.abspath, sys.argv[1:]))
